/*
 * Tests the command-line parser with tables of cases. Each case gets the program name put in front
 * of its arguments and is parsed against one shared definition from build_command. The test then
 * checks either the Commands record that comes back or the EarlyExit, meaning its kind, stream,
 * status and text. Usage errors must match an exact text made of a message, a usage line and a
 * hint. Help screens are checked by their first line, by lines that must be present and by
 * fragments that must be absent. The Definition tests read the built definition directly:
 * subcommand order, option names derived from ids, and exact help strings.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.h"

namespace vemo::launcher::cli {
namespace {

// Takes the list by value, so putting the program name in front never changes the caller's vector;
// parse then gets the same shape a process argv has, name first.
std::vector<std::string> argv_of(std::vector<std::string> args) {
  args.insert(args.begin(), "vemo-launcher");
  return args;
}

std::expected<Cli, EarlyExit> parse_args(const std::vector<std::string>& args) {
  // Built on the first call and reused by every later call, so all cases in the process parse
  // against one definition.
  static const Command command = build_command();
  const auto argv = argv_of(args);
  return parse(command, argv);
}

// Splits on each line feed and keeps empty lines in the middle, but gives no empty last line for a
// trailing line feed: "a\n\nb\n" gives {"a", "", "b"}, and an empty text gives no lines at all.
// HelpScreens depends on the kept empty lines and checks the final line feed separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // When no line feed is left, nl is npos, so nl - start wraps to a huge count, which substr
    // cuts down to the rest of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Sets only the two required paths; every other field keeps its default, so an expected record
// compares equal only if the parser leaves every unmentioned option at that same default.
Run run_with(const std::string& manifest, const std::string& payload_root) {
  Run r;
  r.manifest = manifest;
  r.payload_root = payload_root;
  return r;
}

// One success case: name labels the failure through SCOPED_TRACE, and expected is compared with ==
// against the command that was parsed.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Commands expected;
};

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases;
  cases.push_back({"run with the two required paths",
                   {"run", "--manifest", "m.toml", "--payload-root", "/p"},
                   run_with("m.toml", "/p")});
  {
    // Sets every Run field; the arguments below mix the "--opt=value" and "--opt value" forms, so
    // both forms must fill the same fields.
    Run r = run_with("m", "p");
    r.runtime = "/rt";
    r.no_services = true;
    r.minimal_libs = true;
    r.allow_missing_runtime = true;
    r.allow_unsigned_runtime = true;
    r.require_runtime_publisher = "ab12";
    r.wayland_socket = "/run/w";
    r.workspace_id = "room";
    r.capabilities = "/c.json";
    r.trusted_identities = "/t";
    r.app_id = "org.example.App";
    r.identity = "/id.json";
    r.render_node = "/dev/dri/renderD128";
    r.open = "/doc";
    cases.push_back({"run with every option, values joined and separate",
                     {"run",
                      "--manifest=m",
                      "--payload-root",
                      "p",
                      "--runtime=/rt",
                      "--no-services",
                      "--minimal-libs",
                      "--allow-missing-runtime",
                      "--allow-unsigned-runtime",
                      "--require-runtime-publisher",
                      "ab12",
                      "--wayland-socket=/run/w",
                      "--workspace-id",
                      "room",
                      "--capabilities",
                      "/c.json",
                      "--trusted-identities=/t",
                      "--app-id",
                      "org.example.App",
                      "--identity",
                      "/id.json",
                      "--render-node",
                      "/dev/dri/renderD128",
                      "--open",
                      "/doc"},
                     r});
  }
  {
    Run r = run_with("m", "p");
    r.open_uri = "https://example.org/?a=b";
    cases.push_back({"a joined value keeps every later \"=\"",
                     {"run", "--manifest", "m", "--payload-root", "p", "--open-uri=https://example.org/?a=b"},
                     r});
  }
  {
    Run r = run_with("m", "p");
    r.service = true;
    // "--service" before the separator is still a flag; "--" itself is dropped and everything
    // after it goes into rest word for word, "--first" included.
    r.rest = {"--first", "second"};
    cases.push_back({"\"--\" starts the list, values beginning with \"--\" included",
                     {"run", "--manifest", "m", "--payload-root", "p", "--service", "--", "--first", "second"},
                     r});
  }
  {
    Run r = run_with("m", "p");
    // The first plain value, "value", ends option parsing. The later "--minimal-libs", "-h",
    // "--help", a second "--" and even "--manifest" all land in rest, so the repeated --manifest
    // is neither an error nor a help request.
    r.rest = {"value", "--minimal-libs", "-h", "--help", "--", "--manifest", "x"};
    cases.push_back({"after the first plain value everything is a list value",
                     {"run", "--manifest", "m", "--payload-root", "p", "value", "--minimal-libs", "-h", "--help", "--",
                      "--manifest", "x"},
                     r});
  }
  {
    RunInstalled r;
    r.package = "org.example.Tool";
    r.command = "tool";
    r.rest = {"a", "b"};
    // The hidden alias --pkg fills the same package field as --package; HelpScreens checks that
    // the alias never appears in help.
    cases.push_back(
        {"the hidden alias --pkg", {"run-installed", "--pkg", "org.example.Tool", "--command", "tool", "a", "b"}, r});
  }
  {
    RunInstalled r;
    r.package = "p";
    r.command = "c";
    r.no_services = true;
    r.rest = {"plain", "--minimal-libs"};
    cases.push_back({"a flag after a plain value is a list value",
                     {"run-installed", "--package", "p", "--command", "c", "--no-services", "plain", "--minimal-libs"},
                     r});
  }
  {
    RunInstalled r;
    r.package = "p";
    r.command = "c";
    // Only the first "--" is consumed as the separator; the second one becomes the single rest
    // value.
    r.rest = {"--"};
    cases.push_back(
        {"only the first \"--\" is the separator", {"run-installed", "--package=p", "--command=c", "--", "--"}, r});
  }
  {
    RunInstalled r;
    r.package = "p";
    r.command = "c";
    r.minimal_libs = true;
    // A lone "-" is not read as an option, so it starts the list just as any plain value would.
    r.rest = {"-", "x"};
    cases.push_back({"a lone \"-\" is a plain value",
                     {"run-installed", "--package", "p", "--command", "c", "--minimal-libs", "-", "x"},
                     r});
  }
  {
    // Path values keep any bytes without a UTF-8 check; text options such as --app-id reject the
    // same kind of bytes in UsageErrors.
    Run r = run_with("\xff\xfe/m", "p\x01");
    r.open = "-";
    cases.push_back({"path values keep any bytes, and \"-\" is a value",
                     {"run", "--manifest", "\xff\xfe/m", "--payload-root", "p\x01", "--open", "-"},
                     r});
  }
  {
    // "--manifest=" gives an empty value, not an absent one; app_id is set to "" so that the
    // expected optional is engaged but empty.
    Run r = run_with("", "p");
    r.app_id = "";
    r.workspace_id = "r\xc3\xa9union";
    cases.push_back({"empty values and non-ASCII text",
                     {"run", "--manifest=", "--payload-root", "p", "--app-id=", "--workspace-id", "r\xc3\xa9union"},
                     r});
  }
  {
    // exec takes no rest list; its optional flags and paths are given in the separate form.
    Exec e;
    e.package = "org.example.App";
    e.no_services = true;
    e.wayland_socket = "/w";
    e.workspace_id = "ws";
    e.open_uri = "mailto:x@example.org";
    e.allow_missing_runtime = true;
    e.allow_unsigned_runtime = true;
    cases.push_back(
        {"exec",
         {"exec", "--package", "org.example.App", "--no-services", "--wayland-socket", "/w", "--workspace-id", "ws",
          "--open-uri", "mailto:x@example.org", "--allow-missing-runtime", "--allow-unsigned-runtime"},
         e});
  }
  // admit-share with no options must give a default-built AdmitShare.
  cases.push_back({"admit-share without options", {"admit-share"}, AdmitShare{}});
  {
    AdmitShare a;
    a.wayland_socket = "/w";
    a.allow_unsigned_runtime = true;
    // A trailing "--" with nothing after it is accepted, although admit-share has no list; in
    // UsageErrors, "--" followed by a value is rejected.
    cases.push_back({"admit-share ends with a lone \"--\"",
                     {"admit-share", "--wayland-socket", "/w", "--allow-unsigned-runtime", "--"},
                     a});
  }
  {
    RunHostArgs h;
    h.desktop_id = "org.gnome.TextEditor";
    h.wayland_socket = "/run/user/1000/wayland-0";
    h.x11_display = ":1";
    h.x11_authority = "/xauth";
    h.open = "/f";
    h.open_url = "https://example.org";
    h.dry_run = true;
    // --x11-display and --x11-authority are accepted only together; UsageErrors checks that each
    // one alone is refused.
    cases.push_back({"run-host with the X11 pair",
                     {"run-host", "--desktop-id", "org.gnome.TextEditor", "--wayland-socket",
                      "/run/user/1000/wayland-0", "--x11-display", ":1", "--x11-authority", "/xauth", "--open", "/f",
                      "--open-url", "https://example.org", "--dry-run"},
                     h});
  }
  return cases;
}

TEST(Parse, ProducesTheRecord) {
  for (const auto& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    const auto result = parse_args(c.args);
    // gtest builds the streamed message only when the assertion fails, so result.error() is read
    // only when there is no value to compare.
    ASSERT_TRUE(result.has_value()) << result.error().text;
    // A mismatch reports only the case name from SCOPED_TRACE, not the two records.
    EXPECT_TRUE(result->command == c.expected);
  }
}

// One failure case; usage is the whole usage line, which the loop places after a blank line.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // the first line, after "vemo-launcher: "
  std::string usage;
};

// Required options are listed after [OPTIONS], and [REST]... appears only for the subcommands that
// take a list.
const std::string kRunUsage =
    "Usage: vemo-launcher run [OPTIONS] --manifest <MANIFEST> --payload-root <PAYLOAD_ROOT> [REST]...";
const std::string kRunInstalledUsage =
    "Usage: vemo-launcher run-installed [OPTIONS] --package <PACKAGE> --command <COMMAND> [REST]...";
const std::string kExecUsage = "Usage: vemo-launcher exec [OPTIONS] --package <PACKAGE>";
const std::string kRunHostUsage = "Usage: vemo-launcher run-host [OPTIONS] --desktop-id <DESKTOP_ID>";
const std::string kTopUsage = "Usage: vemo-launcher <COMMAND>";

// Supplies both required run options in front, so any error the case produces comes only from the
// extra arguments.
std::vector<std::string> run_args(std::vector<std::string> extra) {
  std::vector<std::string> a = {"run", "--manifest", "m", "--payload-root", "p"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(Parse, UsageErrors) {
  const std::vector<ErrorCase> cases = {
      {"unknown subcommand", {"launch"}, "unrecognized subcommand 'launch'", kTopUsage},
      {"unknown top-level option", {"--version"}, "unexpected argument '--version' found", kTopUsage},
      {"\"--\" before the subcommand", {"--", "run"}, "unexpected argument '--' found", kTopUsage},
      {"a subcommand name that is not UTF-8 is shown escaped",
       {"r\xffn"},
       "unrecognized subcommand 'r\\xFFn'",
       kTopUsage},
      {"control characters in an argument are escaped",
       {"run", "--\x1b[31mred"},
       "unexpected argument '--\\u{1b}[31mred' found",
       kRunUsage},
      {"unknown option", {"run", "--manifests", "m"}, "unexpected argument '--manifests' found", kRunUsage},
      {"unknown option with a joined value", {"exec", "--pack=x"}, "unexpected argument '--pack=x' found", kExecUsage},
      {"short options do not exist", {"exec", "-p", "x"}, "unexpected argument '-p' found", kExecUsage},
      {"an abbreviated option is not matched",
       {"exec", "--pack", "x"},
       "unexpected argument '--pack' found",
       kExecUsage},
      {"--pkg belongs to run-installed only", {"exec", "--pkg", "x"}, "unexpected argument '--pkg' found", kExecUsage},
      {"a missing required option",
       {"run", "--manifest", "m"},
       "the following required arguments were not provided: '--payload-root <PAYLOAD_ROOT>'",
       kRunUsage},
      {"every missing required option is named",
       {"run-installed"},
       "the following required arguments were not provided: '--package <PACKAGE>', '--command <COMMAND>'",
       kRunInstalledUsage},
      {"a missing value at the end",
       {"run", "--payload-root", "p", "--manifest"},
       "a value is required for '--manifest <MANIFEST>' but none was supplied",
       kRunUsage},
      {"an option is not taken as a value",
       {"run", "--manifest", "--payload-root", "p"},
       "a value is required for '--manifest <MANIFEST>' but none was supplied",
       kRunUsage},
      {"\"--\" is not taken as a value",
       {"exec", "--package", "--"},
       "a value is required for '--package <PACKAGE>' but none was supplied",
       kExecUsage},
      {"a text option given twice",
       {"run-installed", "--package", "a", "--package", "b", "--command", "c"},
       "the argument '--package <PACKAGE>' cannot be used multiple times",
       kRunInstalledUsage},
      {"--pkg and --package are one option",
       {"run-installed", "--pkg", "a", "--command", "c", "--package", "b"},
       "the argument '--package <PACKAGE>' cannot be used multiple times",
       kRunInstalledUsage},
      {"a path option given twice", run_args({"--open", "a", "--open=b"}),
       "the argument '--open <OPEN>' cannot be used multiple times", kRunUsage},
      {"a flag given twice", run_args({"--no-services", "--no-services"}),
       "the argument '--no-services' cannot be used multiple times", kRunUsage},
      {"a flag with a value", run_args({"--service=true"}), "unexpected value 'true' for '--service' found", kRunUsage},
      {"--help with a value", {"exec", "--help=x"}, "unexpected value 'x' for '--help' found", kExecUsage},
      {"a text value that is not UTF-8", run_args({"--app-id", "org.\xff"}),
       "invalid UTF-8 was detected in the value of '--app-id <APP_ID>'", kRunUsage},
      {"a joined text value that is not UTF-8",
       {"run-installed", "--pkg=\xc3", "--command", "c"},
       "invalid UTF-8 was detected in the value of '--package <PACKAGE>'",
       kRunInstalledUsage},
      {"an overlong encoding is not UTF-8",
       {"run-host", "--desktop-id", "\xc0\xaf"},
       "invalid UTF-8 was detected in the value of '--desktop-id <DESKTOP_ID>'",
       kRunHostUsage},
      {"--service conflicts with --open", run_args({"--service", "--open", "/d"}),
       "the argument '--service' cannot be used with '--open <OPEN>'", kRunUsage},
      {"--service conflicts with --wayland-socket", run_args({"--wayland-socket", "/w", "--service"}),
       "the argument '--service' cannot be used with '--wayland-socket <WAYLAND_SOCKET>'", kRunUsage},
      {"--service conflicts with --open-uri", run_args({"--service", "--open-uri", "x:y"}),
       "the argument '--service' cannot be used with '--open-uri <OPEN_URI>'", kRunUsage},
      {"run: --open-uri conflicts with --open", run_args({"--open", "/d", "--open-uri", "x:y"}),
       "the argument '--open-uri <OPEN_URI>' cannot be used with '--open <OPEN>'", kRunUsage},
      {"exec: --open-uri conflicts with --open",
       {"exec", "--package", "p", "--open-uri", "x:y", "--open", "/d"},
       "the argument '--open-uri <OPEN_URI>' cannot be used with '--open <OPEN>'",
       kExecUsage},
      {"--x11-display without --x11-authority",
       {"run-host", "--desktop-id", "d", "--x11-display", ":1"},
       "the argument '--x11-display <X11_DISPLAY>' requires '--x11-authority <X11_AUTHORITY>'",
       kRunHostUsage},
      {"--x11-authority without --x11-display",
       {"run-host", "--desktop-id", "d", "--x11-authority", "/a"},
       "the argument '--x11-authority <X11_AUTHORITY>' requires '--x11-display <X11_DISPLAY>'",
       kRunHostUsage},
      {"a plain value where there is no list",
       {"exec", "--package", "p", "extra"},
       "unexpected argument 'extra' found",
       kExecUsage},
      {"a value after \"--\" where there is no list",
       {"admit-share", "--", "x"},
       "unexpected argument 'x' found",
       "Usage: vemo-launcher admit-share [OPTIONS]"},
      {"an error before --help wins", {"run", "--bogus", "--help"}, "unexpected argument '--bogus' found", kRunUsage},
      {"help for an unknown subcommand",
       {"help", "launch"},
       "unrecognized subcommand 'launch'",
       "Usage: vemo-launcher help [COMMAND]"},
      {"help takes one subcommand",
       {"help", "run", "exec"},
       "unexpected argument 'exec' found",
       "Usage: vemo-launcher help [COMMAND]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_args(c.args);
    ASSERT_FALSE(result.has_value());
    const EarlyExit& e = result.error();
    EXPECT_EQ(e.kind, EarlyExit::Kind::UsageError);
    EXPECT_EQ(e.stream, Stream::Stderr);
    // Every usage error exits with status 2 on standard error, whichever check failed.
    EXPECT_EQ(e.status, 2);
    // For "launch" the full text is "vemo-launcher: unrecognized subcommand 'launch'", a blank
    // line, the top usage line, a blank line, then the '--help' hint and a final line feed.
    EXPECT_EQ(e.text, "vemo-launcher: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

// One help case: stream and status differ between explicit help and the bare invocation, and
// never_contains is searched as a substring of the whole text, not as whole lines.
struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  Stream stream;
  int status;
  std::string begins;                       // the screen's first line
  std::vector<std::string> contains;        // lines that must be there
  std::vector<std::string> never_contains;  // fragments that must not
};

const std::string kTopAbout = "Launch a Vemo application package in a sandbox.";
const std::string kRunHostShort =
    "Launch an application Vemo did **not** package: a `.desktop` entry already installed on the host, Flatpak or "
    "otherwise";
// The short style puts the help text on the option's own line after two spaces.
const std::string kShortHelpLine = "  -h, --help  Print help (see more with '--help')";
// The long style puts the help text alone on the next line, indented ten spaces.
const std::string kLongHelpText = "          Print help (see a summary with '-h')";

// No arguments at all prints help to standard error with status 2, while -h, --help and "help"
// print to standard output with status 0. "-h" must not show the long help text. Asking for help
// skips the required-option check, even after some options were given. run-host's long description
// adds a period and a further paragraph after an empty line.
TEST(Parse, HelpScreens) {
  const std::vector<HelpCase> cases = {
      {"no arguments: the help, on standard error, as a failure",
       {},
       Stream::Stderr,
       2,
       kTopAbout,
       {kTopUsage, "Commands:"},
       {}},
      {"-h: the short help",
       {"-h"},
       Stream::Stdout,
       0,
       kTopAbout,
       {kTopUsage, "Commands:", "Options:"},
       {"see a summary"}},
      {"--help: the long help", {"--help"}, Stream::Stdout, 0, kTopAbout, {"  -h, --help", kLongHelpText}, {}},
      {"help: the long help", {"help"}, Stream::Stdout, 0, kTopAbout, {kLongHelpText}, {}},
      {"help run",
       {"help", "run"},
       Stream::Stdout,
       0,
       "Run a package directly from an unpacked payload + manifest",
       {kRunUsage, "  --manifest <MANIFEST>", "          Path to the package manifest (TOML)"},
       {}},
      {"help help",
       {"help", "help"},
       Stream::Stdout,
       0,
       "Print this message or the help of the given subcommand(s)",
       {"Usage: vemo-launcher help [COMMAND]"},
       {}},
      {"help -h",
       {"help", "-h"},
       Stream::Stdout,
       0,
       "Print this message or the help of the given subcommand(s)",
       {"Usage: vemo-launcher help [COMMAND]"},
       {}},
      {"run -h needs no required option",
       {"run", "-h"},
       Stream::Stdout,
       0,
       "Run a package directly from an unpacked payload + manifest",
       {kRunUsage},
       {}},
      {"--help after some options",
       {"run", "--manifest", "m", "--help"},
       Stream::Stdout,
       0,
       "Run a package directly from an unpacked payload + manifest",
       {kRunUsage, kLongHelpText},
       {}},
      {"run-host -h shows the short description",
       {"run-host", "-h"},
       Stream::Stdout,
       0,
       kRunHostShort,
       {kRunHostUsage},
       {"UNCONFINED"}},
      {"run-host --help shows the long description",
       {"run-host", "--help"},
       Stream::Stdout,
       0,
       kRunHostShort + ".",
       {"",
        "Runs the entry's own command line UNCONFINED — no Vemo sandbox, no room. A Flatpak brings its own "
        "sandbox; a distribution binary has no manifest to build one from. See the `launcher::host` module docs."},
       {}},
      {"the hidden alias stays hidden",
       {"run-installed", "--help"},
       Stream::Stdout,
       0,
       "Launch a CLI command from an already-installed package. Used by the PATH shim (`vemo-cli-shim`)",
       {"  --package <PACKAGE>", "  [REST]..."},
       {"--pkg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_args(c.args);
    ASSERT_FALSE(result.has_value());
    const EarlyExit& e = result.error();
    EXPECT_EQ(e.kind, EarlyExit::Kind::Help);
    EXPECT_EQ(e.stream, c.stream);
    EXPECT_EQ(e.status, c.status);
    const auto lines = lines_of(e.text);
    // Guards lines.front() against an empty text before the first line is compared.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.begins);
    // lines_of drops a trailing empty line, so the final line feed can only be checked on the raw
    // text.
    EXPECT_TRUE(e.text.ends_with("\n"));
    for (const auto& want : c.contains) {
      // Required lines must equal a whole line exactly; a substring is not enough.
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing line: " << want << "\n" << e.text;
    }
    for (const auto& never : c.never_contains) EXPECT_EQ(e.text.find(never), std::string::npos) << never;
  }
}

// Every option of every subcommand shows with its value name and its help
// text, in both help styles, and -h/--help carry their own texts.
TEST(Parse, HelpListsEveryOption) {
  // Walks every option of every subcommand in both styles. In the long style the option's display
  // stands alone on its line and its help is on the next line; in the short style the help follows
  // on the same line. Options without help show nothing but spaces there.
  const Command command = build_command();
  for (const auto& sub : command.subcommands) {
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(sub.name + " " + flag);
      const auto result = parse_args({sub.name, flag});
      ASSERT_FALSE(result.has_value());
      const auto lines = lines_of(result.error().text);
      const bool is_long = std::string(flag) == "--help";
      for (const auto& arg : sub.args) {
        const std::string left = "  " + arg.display();
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l == left || l.starts_with(left + "  "); });
        ASSERT_NE(at, lines.end()) << arg.id;
        std::string shown;
        if (is_long) {
          ASSERT_EQ(*at, left);
          ASSERT_NE(at + 1, lines.end());
          // An empty next line leaves shown empty, which the no-help check below accepts.
          if (!(at + 1)->empty()) shown = *(at + 1);
          if (arg.help) {
            EXPECT_EQ(shown, "          " + std::string(*arg.help)) << arg.id;
          }
        } else {
          // In the short style the rest after the display is padding plus help, for example "
          // Path to ..."; ends_with allows padding of any width.
          shown = at->substr(left.size());
          if (arg.help) {
            EXPECT_TRUE(shown.ends_with("  " + std::string(*arg.help))) << arg.id;
          }
        }
        if (!arg.help) {
          // For an option without help, shown must be empty or all spaces; find_first_not_of gives
          // npos in both cases.
          EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << arg.id << ": " << shown;
        }
      }
      // The short line is compared from "Print" on, because the padding in front of it depends on
      // the widest option of each subcommand.
      const std::string help_line = is_long ? kLongHelpText : kShortHelpLine.substr(kShortHelpLine.find("Print"));
      EXPECT_NE(result.error().text.find(help_line), std::string::npos);
    }
  }
}

// In exec, exactly no_services and open_uri have no help text; every other exec option must have
// one.
TEST(Definition, ExecOptionsWithoutHelpText) {
  const Command command = build_command();
  const Subcommand* exec = command.find_subcommand("exec");
  ASSERT_NE(exec, nullptr);
  for (const auto& arg : exec->args) {
    const bool silent = arg.id == "no_services" || arg.id == "open_uri";
    EXPECT_EQ(arg.help.has_value(), !silent) << arg.id;
  }
}

TEST(Definition, SubcommandsInOrder) {
  const Command command = build_command();
  std::vector<std::string> names;
  for (const auto& s : command.subcommands) names.push_back(s.name);
  // The subcommands must keep this exact order.
  EXPECT_EQ(names, (std::vector<std::string>{"run", "run-installed", "exec", "admit-share", "run-host"}));
  EXPECT_EQ(command.name, "vemo-launcher");
  EXPECT_EQ(command.about, kTopAbout);
}

// long_name turns each underscore of the id into a hyphen and puts "--" in front; value_name is
// the id in upper case; display joins the two, but a Flag shows only its long name.
TEST(Definition, NamesFollowTheId) {
  Arg a;
  a.id = "require_runtime_publisher";
  a.kind = ValueKind::Utf8Text;
  EXPECT_EQ(a.long_name(), "--require-runtime-publisher");
  EXPECT_EQ(a.value_name(), "REQUIRE_RUNTIME_PUBLISHER");
  EXPECT_EQ(a.display(), "--require-runtime-publisher <REQUIRE_RUNTIME_PUBLISHER>");
  a.kind = ValueKind::Flag;
  EXPECT_EQ(a.display(), "--require-runtime-publisher");
}

// Help texts that carry characters easy to get wrong: quotes, backticks, the
// em dash, angle brackets.
TEST(Definition, HelpTextsAsWritten) {
  struct Row {
    const char* sub;
    const char* id;
    const char* help;
  };
  const Row rows[] = {
      {"run", "runtime",
       "Explicit runtime bundle path. Wins over the manifest's `runtime = \"...\"` lookup; mostly for debugging"},
      {"run", "minimal_libs",
       "Bind the minimum host libs a dynamically-linked ELF needs. Deprecated \xe2\x80\x94 prefer a manifest `runtime "
       "= \"vemo-runtime/<v>\"` declaration; silently overridden when a runtime bundle is mounted"},
      {"run", "service",
       "Launch this package's headless entrypoint as a desktop-managed service. Valid only for `kind = \"service\"`; "
       "no display or open resource is handed into the sandbox"},
      {"run", "capabilities",
       "JSON file holding the capabilities (`Vec<CapOverride>`) the user granted, written by the compositor before "
       "spawning. Omitted, missing or malformed all mean the same: exactly the manifest's sandbox, nothing widened"},
      {"run-installed", "command", "Which command from `[cli].commands` was invoked, forwarded as `VEMO_CLI_COMMAND`"},
      {"run-host", "open",
       "A file to open. Expands the entry's `%f`/`%F` field codes (and `%u`/`%U` as a `file://` URL)"},
  };
  const Command command = build_command();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.sub) + " " + row.id);
    const Subcommand* sub = command.find_subcommand(row.sub);
    ASSERT_NE(sub, nullptr);
    const Arg* arg = sub->find_arg(row.id);
    ASSERT_NE(arg, nullptr);
    // Compared as optionals, so a missing help text fails as well as a different one.
    EXPECT_EQ(arg->help, std::optional<std::string>(row.help));
  }
}

}  // namespace
}  // namespace vemo::launcher::cli

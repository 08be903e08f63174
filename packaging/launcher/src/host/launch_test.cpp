/*
 * Tests the host launch path from entry to running process. launch_plan turns a DesktopEntry and a
 * HostLaunchRequest into a plan: an environment built from the allowlist plus session values, Exec
 * arguments with files and URLs substituted, or a typed error. plan_for_desktop_id adds an exact
 * id lookup, dry_run_text and unconfined_notice render a plan, and run_application spawns it.
 * Planning tests are tables, each case passing its own env::Env so nothing from the test process
 * leaks in. The RunApplication tests fork through run_in_child, which reports the outcome through
 * a result file, and compare what the application printed.
 */
#include "host/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/fd.h"
#include "base/log.h"
#include "base/process.h"
#include "harness.h"

namespace vemo::launcher::host {
namespace {

using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using vemo::testing::TempDir;

// Every case starts from this Application entry. Its id, name and path reappear in expected error
// texts, in the %c and %k expansions and in the window list, so changing them changes many
// expectations.
DesktopEntry entry(const std::string& exec) {
  DesktopEntry e;
  e.id = "org.example.Editor";
  e.path = "/usr/share/applications/org.example.Editor.desktop";
  e.name = "Editor";
  e.kind = DesktopEntryType::Application;
  e.exec = exec;
  return e;
}

// The values every host application gets.
Env with_session(Env env) {
  // Uses operator[], so these values overwrite any launcher value of the same name rather than
  // being skipped.
  env["XDG_CURRENT_DESKTOP"] = "vemo";
  env["XDG_SESSION_DESKTOP"] = "vemo";
  env["XDG_SESSION_TYPE"] = "wayland";
  env["ELECTRON_OZONE_PLATFORM_HINT"] = "auto";
  env["VEMO_HOST_APP"] = "1";
  return env;
}

// Each case compares the plan's whole environment map, so any extra or missing variable fails it,
// not only a wrong value.
TEST(LaunchPlan, Environment) {
  struct Case {
    const char* name;
    env::Env env;
    HostLaunchRequest request;
    Env want;
  };
  // Mixes allowlisted names with others. The first case expects only HOME, PATH, TERM and
  // XDG_RUNTIME_DIR to survive. DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, the VEMO_ variables,
  // LD_PRELOAD and SECRET are dropped, and so is LANG because its value is empty.
  const env::Env launcher = {
      {"HOME", "/home/u"},
      {"PATH", "/usr/bin:/bin"},
      {"LANG", ""},
      {"TERM", "xterm"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"DISPLAY", ":0"},
      {"XAUTHORITY", "/home/u/.Xauthority"},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"VEMO_WORKSPACE_ID", "room"},
      {"VEMO_APP_DIR", "/run/vemo/app"},
      {"VEMO_HOST_ACTIVATION_TOKEN", "token-1"},
      {"LD_PRELOAD", "/tmp/evil.so"},
      {"SECRET", "x"},
  };
  // XDG_RUNTIME_DIR is not on the allowlist yet is expected here, so it is carried over separately
  // from the allowlisted names.
  const Env base = with_session(
      {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  // Later values win, which is how the Wayland cases replace the runtime directory taken from the
  // launcher.
  auto plus = [](Env env, const Env& more) {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
  };
  // Generic so it works on both env::Env and the plain Env map.
  auto minus = [](auto env, const std::string& name) {
    env.erase(name);
    return env;
  };
  HostLaunchRequest wayland;
  // A socket given as a path splits in two: /run/user/1000/wayland-1 gives
  // XDG_RUNTIME_DIR=/run/user/1000 and WAYLAND_DISPLAY=wayland-1, overriding a launcher value such
  // as /elsewhere.
  wayland.wayland_socket = "/run/user/1000/wayland-1";
  HostLaunchRequest bare_socket;
  // With no directory part the plan still sets XDG_RUNTIME_DIR, to the empty string.
  bare_socket.wayland_socket = "wayland-1";
  HostLaunchRequest x11;
  x11.x11_display = ":1";
  x11.x11_authority = "/tmp/xauth";
  // With X11 the token is set both as XDG_ACTIVATION_TOKEN and as DESKTOP_STARTUP_ID. Without X11,
  // as in the token case, only the first is set.
  HostLaunchRequest x11_token = x11;
  x11_token.activation_token = "tok";
  HostLaunchRequest token;
  token.activation_token = "tok";
  // An empty token counts as none: neither token variable appears.
  HostLaunchRequest empty_token = x11;
  empty_token.activation_token = "";
  // A display without an authority sets no X11 variable at all, not even DISPLAY.
  HostLaunchRequest display_only;
  display_only.x11_display = ":1";

  // Empty LANG is dropped while an empty XDG_RUNTIME_DIR is copied. Invalid UTF-8 in a value is
  // replaced by U+FFFD rather than refusing the launch.
  const Case cases[] = {
      {"allowlist only, no sandbox or X11 variables", launcher, {}, base},
      {"LANG with a value passes", {{"LANG", "de_DE.UTF-8"}}, {}, with_session({{"LANG", "de_DE.UTF-8"}})},
      {"empty runtime directory is copied", {{"XDG_RUNTIME_DIR", ""}}, {}, with_session({{"XDG_RUNTIME_DIR", ""}})},
      {"every allowlisted variable",
       [] {
         env::Env e;
         // Gives every allowlisted name the value v and expects all of them back unchanged.
         for (const auto name : kHostEnvAllowlist) e[std::string(name)] = "v";
         return e;
       }(),
       {},
       [] {
         Env e;
         for (const auto name : kHostEnvAllowlist) e[std::string(name)] = "v";
         return with_session(e);
       }()},
      {"invalid UTF-8 is replaced", {{"HOME", "/home/\xFF"}}, {}, with_session({{"HOME", "/home/\uFFFD"}})},
      {"Wayland socket", launcher, wayland,
       plus(base, {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}})},
      {"Wayland socket wins over the runtime directory",
       {{"XDG_RUNTIME_DIR", "/elsewhere"}},
       wayland,
       with_session({{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}})},
      {"bare socket name", launcher, bare_socket,
       plus(base, {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", ""}})},
      {"X11 display and authority", launcher, x11,
       plus(base, {{"DISPLAY", ":1"}, {"XAUTHORITY", "/tmp/xauth"}, {"_JAVA_AWT_WM_NONREPARENTING", "1"}})},
      {"X11 with a token", launcher, x11_token,
       plus(base, {{"DISPLAY", ":1"},
                   {"XAUTHORITY", "/tmp/xauth"},
                   {"_JAVA_AWT_WM_NONREPARENTING", "1"},
                   {"XDG_ACTIVATION_TOKEN", "tok"},
                   {"DESKTOP_STARTUP_ID", "tok"}})},
      {"token without X11", launcher, token, plus(base, {{"XDG_ACTIVATION_TOKEN", "tok"}})},
      {"empty token sets nothing", launcher, empty_token,
       plus(base, {{"DISPLAY", ":1"}, {"XAUTHORITY", "/tmp/xauth"}, {"_JAVA_AWT_WM_NONREPARENTING", "1"}})},
      {"display alone sets nothing", launcher, display_only, base},
      {"nothing at all", {}, {}, with_session({})},
      {"no HOME and no runtime directory",
       minus(minus(launcher, "HOME"), "XDG_RUNTIME_DIR"),
       {},
       minus(minus(base, "HOME"), "XDG_RUNTIME_DIR")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exec is just editor, so planning cannot fail and only the environment differs between cases.
    const auto plan = launch_plan(entry("editor"), c.request, c.env);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->env, c.want);
  }
}

TEST(LaunchPlan, Arguments) {
  struct Case {
    const char* name;
    std::string exec;
    HostLaunchRequest request;
    std::string program;
    Strings args;
  };
  HostLaunchRequest file;
  file.files = {"/tmp/a b"};
  HostLaunchRequest both;
  both.files = {"/tmp/a"};
  both.urls = {"https://example.org/"};
  const Case cases[] = {
      {"%F without --open", "app %F", {}, "app", {}},
      {"%U of a file", "app %U", file, "app", {"file:///tmp/a%20b"}},
      {"file and URL", "app %f %u", both, "app", {"/tmp/a", "https://example.org/"}},
      {"quoted program", "\"/opt/My App/app\" --x", {}, "/opt/My App/app", {"--x"}},
      {"%c and %k",
       "app --title=%c %k",
       {},
       "app",
       {"--title=Editor", "/usr/share/applications/org.example.Editor.desktop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty environment the plan is still made, so planning does not require the program
    // to be found on a PATH.
    const auto plan = launch_plan(entry(c.exec), c.request, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->program, c.program);
    EXPECT_EQ(plan->args, c.args);
  }
}

// The window list puts StartupWMClass first and then the desktop id.
TEST(LaunchPlan, CopiesTheEntry) {
  DesktopEntry e = entry("/usr/bin/flatpak run org.example.Editor");
  e.flatpak = "org.example.Editor";
  e.startup_wm_class = "editor";
  const auto plan = launch_plan(e, {}, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->desktop_id, "org.example.Editor");
  EXPECT_EQ(plan->name, "Editor");
  EXPECT_EQ(plan->flatpak, std::optional<std::string>("org.example.Editor"));
  EXPECT_EQ(plan->windows, (Strings{"editor", "org.example.Editor"}));
}

// The cases fix the order of the checks. The entry type comes first, so Other plus Terminal
// reports not-an-application. Terminal comes before Exec, so a terminal entry with no Exec reports
// the terminal. An Exec that expands to nothing, such as a lone %F without files, is reported as
// no Exec.
TEST(LaunchPlan, Errors) {
  struct Case {
    const char* name;
    std::function<void(DesktopEntry&)> change;
    std::string want;
  };
  const std::string terminal =
      "org.example.Editor asks to be run inside a terminal window (Terminal=true). Vemo does not yet host a terminal "
      "for applications it did not package — run it from the Vemo terminal instead.";
  const Case cases[] = {
      {"a link", [](DesktopEntry& e) { e.kind = DesktopEntryType::Link; },
       "org.example.Editor is a Link entry, not an application, so there is nothing to run"},
      {"another type with a terminal",
       [](DesktopEntry& e) {
         e.kind = DesktopEntryType::Other;
         e.terminal = true;
       },
       "org.example.Editor is a Other entry, not an application, so there is nothing to run"},
      {"a terminal", [](DesktopEntry& e) { e.terminal = true; }, terminal},
      {"a terminal and no Exec",
       [](DesktopEntry& e) {
         e.terminal = true;
         e.exec.reset();
       },
       terminal},
      {"no Exec", [](DesktopEntry& e) { e.exec.reset(); },
       "org.example.Editor declares no Exec=, so there is nothing to run"},
      {"unterminated quote", [](DesktopEntry& e) { e.exec = "app \"x"; },
       "org.example.Editor has an unusable Exec= line: Exec value has an unterminated quote"},
      {"nothing left after expansion", [](DesktopEntry& e) { e.exec = "%F"; },
       "org.example.Editor declares no Exec=, so there is nothing to run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case applies exactly one change to an otherwise valid entry.
    DesktopEntry e = entry("app");
    c.change(e);
    const auto plan = launch_plan(e, {}, {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.want);
  }
}

// The expected absolute paths are built from this value, so the test aborts rather than compare
// against a wrong prefix.
std::string working_dir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) std::abort();
  return buf;
}

// No file or URL of a launch reaches the program as an option: a relative
// file is made absolute against the working directory, and a URL without a
// scheme is refused before anything runs.
TEST(LaunchPlan, ValuesNeverBecomeOptions) {
  struct Case {
    const char* name;
    std::string exec;
    Strings files;
    Strings urls;
    Strings args;       // when the plan is made
    std::string error;  // otherwise
  };
  // For example, a working directory of /src and a relative file -n expect the argument /src/-n.
  const std::string cwd = working_dir();
  const auto in_cwd = [&cwd](const std::string& rel) { return cwd + "/" + rel; };
  const auto no_scheme = [](const std::string& url) {
    return "org.example.Editor was not run: " + url + " is not a URL with a scheme (such as https:)";
  };
  // A value that starts with a dash is still made absolute, so it cannot read as an option. With
  // sh -c the value is passed as positional parameter 1, with $0 set to the program name as
  // written, instead of being spliced into the script. A file that is already a URL stays as
  // given. URLs are checked even when Exec has no URL code at all, and even when Exec only uses
  // %f.
  const Case cases[] = {
      {"%f of --version", "cat %f", {"--version"}, {}, {in_cwd("--version")}, ""},
      {"%f of -", "cat %f", {"-"}, {}, {in_cwd("-")}, ""},
      {"%f of a relative path", "cat --number %f", {"a/b c"}, {}, {"--number", in_cwd("a/b c")}, ""},
      {"%f inside an argument", "cat --file=%f", {"-n"}, {}, {"--file=" + in_cwd("-n")}, ""},
      {"%F of options and paths",
       "cat %F",
       {"-n", "--version", "x", "/abs/-y"},
       {},
       {in_cwd("-n"), in_cwd("--version"), in_cwd("x"), "/abs/-y"},
       ""},
      {"%u of a file", "open %u", {"-x"}, {}, {file_url(in_cwd("-x"))}, ""},
      {"%U of files",
       "open %U",
       {"--version", "rel"},
       {},
       {file_url(in_cwd("--version")), file_url(in_cwd("rel"))},
       ""},
      {"a shell parameter", "sh -c \"cat %f\"", {"-n"}, {}, {"-c", "cat \"${1}\"", "sh", in_cwd("-n")}, ""},
      {"a URL given as a file stays", "open %f", {"https://e.org/x"}, {}, {"https://e.org/x"}, ""},
      {"%u of a URL with a scheme", "open %u", {}, {"mailto:a@e.org"}, {"mailto:a@e.org"}, ""},
      {"%U of a URL with a scheme", "open %U", {}, {"https://e.org/-x"}, {"https://e.org/-x"}, ""},
      {"%u of --version", "open %u", {}, {"--version"}, {}, no_scheme("--version")},
      {"%U of -x", "open %U", {}, {"-x"}, {}, no_scheme("-x")},
      {"%u of a URL without a scheme", "open %u", {}, {"e.org/page"}, {}, no_scheme("e.org/page")},
      {"%U of a scheme that is not one", "open %U", {}, {"1http://e.org"}, {}, no_scheme("1http://e.org")},
      {"%f with a URL without a scheme", "open %f", {"/a"}, {"-x"}, {}, no_scheme("-x")},
      {"an entry without a URL code", "open", {}, {"--version"}, {}, no_scheme("--version")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLaunchRequest request;
    request.files = c.files;
    request.urls = c.urls;
    // A PATH is given so the plan can resolve sh and cat when deciding how to treat the script
    // argument.
    const auto plan = launch_plan(entry(c.exec), request, {{"PATH", "/usr/bin:/bin"}});
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      EXPECT_EQ(plan->args, c.args);
    } else {
      // The streamed args are evaluated only when the assertion fails, that is when a plan was
      // made, so plan-> is valid at that point.
      ASSERT_FALSE(plan.has_value()) << ::testing::PrintToString(plan->args);
      EXPECT_EQ(plan.error().message(), c.error);
    }
  }
}

// A shell or an interpreter is known by the program that runs, found
// through the application's PATH and through symbolic links, and by the
// file it is (a hard link), not only by the name in the Exec line.
TEST(LaunchPlan, ProgramsAreKnownByWhatTheyAre) {
  TempDir bin;
  const auto link = [&bin](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), bin.sub(name).c_str()), 0) << name;
  };
  const auto fake = [&bin](const std::string& name) { vemo::testing::write_file(bin.sub(name), "#!/bin/sh\n", 0755); };
  // Both real interpreters are needed: the links point at them, so the cases exercise real bash
  // and perl behind other names.
  const std::optional<std::string> bash = find_program("bash", "/usr/bin:/bin");
  const std::optional<std::string> perl = find_program("perl", "/usr/bin:/bin");
  ASSERT_TRUE(bash && perl) << "bash and perl are part of every Debian system";
  link(*bash, "runner");
  link(bin.sub("runner"), "chained");
  link(*perl, "pl");
  fake("dash");
  ASSERT_EQ(::link(bin.sub("dash").c_str(), bin.sub("hard").c_str()), 0);
  fake("fish");
  link(bin.sub("fish"), "bash");
  fake("busybox");
  link(bin.sub("busybox"), "sh");
  link(bin.sub("busybox"), "awk");

  struct Case {
    const char* name;
    std::string exec;
    Strings args;
  };
  // The value holds a ; that would end the command if it were spliced into a shell script.
  const std::string value = "/tmp/x;id";
  // $0 is the name as written in the Exec line, not the resolved target. A link to bash called
  // runner keeps runner.
  const auto as_shell = [&value](const std::string& zero) { return Strings{"-c", "cat \"${1}\"", zero, value}; };
  // The bash on the test PATH is really fish, so its -c script is dropped and only -c remains.
  // perl's -e code is dropped the same way. Through busybox, sh is treated as a shell while awk
  // loses its program argument entirely. An ordinary program gets the value unchanged.
  const Case cases[] = {
      {"a link to bash on PATH", "runner -c \"cat %f\"", as_shell("runner")},
      {"a link to that link", "chained -c \"cat %f\"", as_shell("chained")},
      {"a link by its path", bin.sub("runner") + " -c \"cat %f\"", as_shell(bin.sub("runner"))},
      {"rbash of the system", "rbash -c \"cat %f\"", as_shell("rbash")},
      {"a hard link to a shell", "hard -c \"cat %f\"", as_shell("hard")},
      {"a link to perl", "pl -e \"print '%f'\"", {"-e"}},
      {"a shell's name on another shell", "bash -c \"cat %f\"", {"-c"}},
      {"a multi-call program by the name it is called", "sh -c \"cat %f\"", as_shell("sh")},
      {"its awk", "awk \"{ print \\\"%f\\\" }\"", {}},
      {"an ordinary program", "cat %f", {value}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLaunchRequest request;
    request.files = {value};
    // bin comes first on the PATH, so the fakes shadow the system's bash and sh.
    const auto plan = launch_plan(entry(c.exec), request, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->args, c.args);
  }
}

// When a file or URL is left out because the program would read it as code,
// the launch says so.
TEST(LaunchPlan, WarnsWhenAValueIsLeftOut) {
  struct Case {
    const char* name;
    std::string exec;
    Strings files;
    std::string program;  // empty: no warning
    std::string argument;
  };
  // The argument field names the left-out argument as written after unquoting: for env -S"sh -c"
  // it is -Ssh -c. perl -n warns only for a name it would open as a command, here one ending in |,
  // and not for /a. A here-document counts as being read past, so that sh script warns.
  const Case cases[] = {
      {"python -c", "python3 -c \"print('%f')\"", {"/a"}, "python3", "print('%f')"},
      {"another language's shell", "fish -c \"cat %f\"", {"/a"}, "fish", "-c"},
      {"env -S", "env -S\"sh -c\" \"cat %f\"", {"/a"}, "env", "-Ssh -c"},
      {"nothing to leave out", "python3 -c \"print('%f')\"", {}, "", ""},
      {"a value as data", "python3 /usr/share/a.py %f", {"/a"}, "", ""},
      {"a POSIX shell", "sh -c \"cat %f\"", {"/a"}, "", ""},
      {"a name perl opens as a command", "perl -ne print %f", {"/x;id|"}, "perl", "%f"},
      {"a name perl opens as a file", "perl -ne print %f", {"/a"}, "", ""},
      {"a script read past a here-document", "sh -c \"cat <<E\nx\nE\ncat %f\"", {"/a"}, "sh", "cat <<E\nx\nE\ncat %f"},
  };
  constexpr std::string_view kWarning = "a file or URL of the launch is left out: the program would read it as code";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink per case, so an event from one case cannot satisfy the next.
    log::CaptureSink sink;
    HostLaunchRequest request;
    request.files = c.files;
    const auto plan = launch_plan(entry(c.exec), request, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const auto ev = sink.find(log::Level::Warn, kWarning);
    // An empty expected program means the case asserts that no warning was logged at all.
    if (c.program.empty()) {
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(log::field(*ev, "desktop_id"), std::optional<std::string>("org.example.Editor"));
    EXPECT_EQ(log::field(*ev, "program"), std::optional<std::string>(c.program));
    EXPECT_EQ(log::field(*ev, "argument"), std::optional<std::string>(c.argument));
  }
}

TEST(PlanForDesktopId, MatchesTheIdExactly) {
  const DesktopIndex index({entry("app")});
  EXPECT_TRUE(plan_for_desktop_id(index, "org.example.Editor", {}, {}).has_value());
  // The lookup is byte-exact: a .desktop suffix, a different case, a prefix and the empty string
  // all fail.
  for (const char* id : {"org.example.Editor.desktop", "org.example.editor", "org.example", ""}) {
    SCOPED_TRACE(id);
    const auto plan = plan_for_desktop_id(index, id, {}, {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), std::string("no application on this system has the desktop-file id ") + id);
  }
}

// The Exec quoting is undone in the plan and re-escaped in the text. say \"hi\" becomes the
// argument say "hi" and prints as "say \"hi\"", and the tab and backslash of the file print as \t
// and \\. Env lines follow the map's byte order, so _JAVA_ sorts after the uppercase names. With
// no flatpak the source is System.
TEST(DryRun, Golden) {
  DesktopEntry e = entry("/usr/bin/editor --title \"say \\\"hi\\\"\" %F");
  e.startup_wm_class = "editor";
  HostLaunchRequest request;
  request.files = {"/tmp/a\tb\\c"};
  request.x11_display = ":1";
  request.x11_authority = "/tmp/xauth";
  request.activation_token = "secret-token";
  const auto plan = launch_plan(e, request, {{"HOME", "/home/u"}, {"PATH", "/usr/bin"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(dry_run_text(*plan),
            "desktop-id : org.example.Editor\n"
            "name       : Editor\n"
            "source     : System\n"
            "confined   : false\n"
            "program    : /usr/bin/editor\n"
            "args       : [\"--title\", \"say \\\"hi\\\"\", \"/tmp/a\\tb\\\\c\"]\n"
            "windows    : [\"editor\", \"org.example.Editor\"]\n"
            "env        : DISPLAY=:1\n"
            "env        : ELECTRON_OZONE_PLATFORM_HINT=auto\n"
            "env        : HOME=/home/u\n"
            "env        : PATH=/usr/bin\n"
            "env        : VEMO_HOST_APP=1\n"
            "env        : XAUTHORITY=/tmp/xauth\n"
            "env        : XDG_CURRENT_DESKTOP=vemo\n"
            "env        : XDG_SESSION_DESKTOP=vemo\n"
            "env        : XDG_SESSION_TYPE=wayland\n"
            "env        : _JAVA_AWT_WM_NONREPARENTING=1\n");
  // The token is in the plan, never in the text.
  EXPECT_EQ(plan->env.at("XDG_ACTIVATION_TOKEN"), "secret-token");
  EXPECT_EQ(plan->env.at("DESKTOP_STARTUP_ID"), "secret-token");
}

// With no env entries no env line is printed, and an empty window list prints as []. An empty
// argument shows as "", and NUL, LF and CR show as \0, \n and \r. The NUL stays in the string
// because it is built with an explicit length of 5.
TEST(DryRun, FlatpakSourceAndEmptyLists) {
  HostLaunchPlan plan;
  plan.desktop_id = "org.app";
  plan.name = "App";
  plan.program = "flatpak";
  plan.flatpak = "org.app";
  plan.args = {"", std::string("nul\0x", 5), "line\nfeed\r"};
  EXPECT_EQ(dry_run_text(plan),
            "desktop-id : org.app\n"
            "name       : App\n"
            "source     : Flatpak\n"
            "confined   : false\n"
            "program    : flatpak\n"
            "args       : [\"\", \"nul\\0x\", \"line\\nfeed\\r\"]\n"
            "windows    : []\n");
}

TEST(UnconfinedNotice, Text) {
  HostLaunchPlan plan;
  plan.desktop_id = "org.app";
  plan.program = "/usr/bin/app";
  // The program is followed by a space even with no arguments, hence the app \n ending. Arguments
  // are joined by spaces without quoting, so a b prints bare.
  EXPECT_EQ(unconfined_notice(plan),
            "vemo-launcher: running host application org.app (System) UNCONFINED — no Vemo sandbox, no workspace "
            "room, no per-room state. /usr/bin/app \n");
  plan.args = {"--new", "a b"};
  plan.flatpak = "org.app";
  EXPECT_EQ(unconfined_notice(plan),
            "vemo-launcher: running host application org.app (Flatpak) UNCONFINED — no Vemo sandbox, no workspace "
            "room, no per-room state. /usr/bin/app --new a b\n");
}

// Ids, names, programs and arguments come from outside: an ESC or a line
// feed in any of them reaches the terminal escaped, and every message stays
// one line.
TEST(HostMessages, ControlCharactersAreEscaped) {
  const std::string id = "evil\x1b[2J\nid";
  const std::string shown_id = "evil\\u{1b}[2J\\nid";
  DesktopEntry e = entry("/bin/a\x1b]0;x\x07 \"new\nline\" %f");
  e.id = id;
  e.name = "Na\x1bme\nX";
  HostLaunchRequest request;
  request.files = {"/f\x1b\n"};
  const auto plan = launch_plan(e, request, {{"LANG", "C\x1b\n"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Plans a copy with one change and returns its error text, or planned if a plan was made.
  auto plan_error = [&](const std::function<void(DesktopEntry&)>& change) {
    DesktopEntry bad = e;
    change(bad);
    const auto p = launch_plan(bad, {}, {});
    return p ? std::string("planned") : p.error().message();
  };
  // Cuts out the line that starts at the label. It returns an empty string when the label is
  // missing so the row fails visibly. When there is no newline, npos minus the offset makes substr
  // run to the end.
  auto line_of = [](const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string dry = dry_run_text(*plan);
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"not an application", plan_error([](DesktopEntry& d) { d.kind = DesktopEntryType::Link; }),
       shown_id + " is a Link entry, not an application, so there is nothing to run"},
      {"no Exec", plan_error([](DesktopEntry& d) { d.exec.reset(); }),
       shown_id + " declares no Exec=, so there is nothing to run"},
      {"bad Exec", plan_error([](DesktopEntry& d) { d.exec = "\""; }),
       shown_id + " has an unusable Exec= line: Exec value has an unterminated quote"},
      {"needs a terminal", plan_error([](DesktopEntry& d) { d.terminal = true; }).substr(0, shown_id.size() + 5),
       shown_id + " asks"},
      {"URL without a scheme",
       [&] {
         HostLaunchRequest url;
         url.urls = {"\x1b]0;x\x07"};
         return launch_plan(e, url, {}).error().message();
       }(),
       shown_id + " was not run: \\u{1b}]0;x\\u{7} is not a URL with a scheme (such as https:)"},
      {"unknown id", plan_for_desktop_id(DesktopIndex(std::vector<DesktopEntry>{}), id, {}, {}).error().message(),
       "no application on this system has the desktop-file id " + shown_id},
      {"spawn failure", HostRunError(HostRunError::Spawn{plan->program, IoError::from_errno(ENOENT)}).message(),
       "spawning /bin/a\\u{1b}]0;x\\u{7}: No such file or directory (os error 2)"},
      {"notice", unconfined_notice(*plan),
       "vemo-launcher: running host application " + shown_id +
           " (System) UNCONFINED — no Vemo sandbox, no workspace room, no per-room state. /bin/a\\u{1b}]0;x\\u{7} "
           "new\\nline /f\\u{1b}\\n\n"},
      {"dry-run id", line_of(dry, "desktop-id : "), "desktop-id : " + shown_id},
      {"dry-run name", line_of(dry, "name       : "), "name       : Na\\u{1b}me\\nX"},
      {"dry-run program", line_of(dry, "program    : "), "program    : /bin/a\\u{1b}]0;x\\u{7}"},
      {"dry-run environment", line_of(dry, "env        : LANG="), "env        : LANG=C\\u{1b}\\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }
}

// run_application for real, in a forked child that runs as the test uid with
// a pipe full of data on standard input. What the application prints lands
// in `out`, the launcher's messages in `err`, the result in `result`.
struct Ran {
  // wait_status is set only for a status line and error only for an error line. If the result file
  // held neither, both stay empty.
  std::string out;
  std::string err;
  std::optional<int> wait_status;
  std::string error;
};

// Forks once per plan. The child's own stdout and stderr become out and err.
Ran run_in_child(const HostLaunchPlan& plan) {
  TempDir io;
  const std::string result = io.sub("result");
  // Opened before the child drops to the test uid, which cannot write here;
  // close-on-exec, so the application never holds it.
  auto result_fd = vemo::open_fd(result, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!result_fd) std::abort();
  vemo::testing::ChildOptions opts;
  opts.stdin_data = "data\n";
  // Only a root test process drops the child to the test uid; otherwise the child keeps the
  // current uid.
  if (vemo::testing::is_root()) opts.uid = vemo::testing::test_uid();
  const auto child = vemo::testing::run_in_child(
      [&] {
        const auto status = run_application(plan);
        // Written as status N or error message and parsed back below. The child always exits 0, so
        // failures travel through this file.
        const std::string line = status ? "status " + std::to_string(*status) : "error " + status.error().message();
        (void)vemo::write_all(result_fd->get(), line);
        // Flushes so everything the launcher wrote through stdio reaches the captured streams
        // before the child returns.
        std::fflush(stdout);
        std::fflush(stderr);
        return 0;
      },
      opts);
  // A non-zero exit here means the fork helper itself failed, not the application.
  EXPECT_TRUE(child.exited_with(0)) << "fork helper failed: " << child.wait_status;
  Ran ran;
  ran.out = child.out;
  ran.err = child.err;
  const std::string line = vemo::testing::read_file(result);
  if (line.starts_with("status ")) {
    // Skips the seven characters of "status ".
    ran.wait_status = std::stoi(line.substr(7));
  } else if (line.starts_with("error ")) {
    // Skips the six characters of "error ".
    ran.error = line.substr(6);
  }
  return ran;
}

class RunApplication : public ::testing::Test {
protected:
  // A plan that runs `script` with /bin/sh, staged where the test uid can read it.
  HostLaunchPlan script_plan(const std::string& script) {
    const std::string path = dir.sub("app.sh");
    vemo::testing::write_file(path, "#!/bin/sh\n" + script, 0755);
    HostLaunchPlan plan;
    plan.desktop_id = "org.example.Probe";
    plan.name = "Probe";
    plan.program = path;
    plan.env = {{"PATH", "/usr/bin:/bin"}};
    return plan;
  }
  std::string notice(const HostLaunchPlan& plan) const { return unconfined_notice(plan); }

  TempDir dir;
};

TEST_F(RunApplication, ExitCodeAndSignal) {
  const auto three = run_in_child(script_plan("exit 3\n"));
  ASSERT_TRUE(three.wait_status) << three.error;
  EXPECT_TRUE(WIFEXITED(*three.wait_status));
  EXPECT_EQ(exit_code_of(*three.wait_status), 3);

  // The shell signals itself and then sleeps, so it ends by SIGTERM rather than exiting normally.
  // exit_code_of then gives 1.
  const auto killed = run_in_child(script_plan("kill -TERM $$\nsleep 5\n"));
  ASSERT_TRUE(killed.wait_status) << killed.error;
  EXPECT_TRUE(WIFSIGNALED(*killed.wait_status));
  EXPECT_EQ(WTERMSIG(*killed.wait_status), SIGTERM);
  EXPECT_EQ(exit_code_of(*killed.wait_status), 1);
}

// The notice must come before anything the script writes to standard error.
TEST_F(RunApplication, PrintsTheNoticeBeforeTheApplicationRuns) {
  HostLaunchPlan plan = script_plan("echo \"args: $*\" >&2\n");
  plan.args = {"one", "two"};
  const auto ran = run_in_child(plan);
  ASSERT_TRUE(ran.wait_status) << ran.error;
  EXPECT_EQ(ran.err, notice(plan) + "args: one two\n");
}

// The child is given data on its standard input, yet the application reads end of file and its
// descriptor 0 is /dev/null.
TEST_F(RunApplication, StandardInputIsAtEndOfFile) {
  const auto ran = run_in_child(
      script_plan("if read -r line; then echo \"read $line\"; else echo eof; fi\nreadlink /proc/self/fd/0\n"));
  ASSERT_TRUE(ran.wait_status) << ran.error;
  EXPECT_EQ(ran.out, "eof\n/dev/null\n");
}

TEST_F(RunApplication, RunsInItsOwnSession) {
  // Fields 1 and 6 of /proc/PID/stat are the pid and the session id.
  const auto ran = run_in_child(script_plan("read -r stat < /proc/$$/stat\nset -- $stat\necho \"$1 $6\"\n"));
  ASSERT_TRUE(ran.wait_status) << ran.error;
  std::istringstream fields(ran.out);
  pid_t pid = 0;
  pid_t sid = 0;
  ASSERT_TRUE(fields >> pid >> sid) << ran.out;
  // A pid equal to the session id means the application leads a new session, different from the
  // test's own.
  EXPECT_EQ(pid, sid);
  EXPECT_NE(sid, ::getsid(0));
}

TEST_F(RunApplication, EnvironmentIsExactlyThePlans) {
  HostLaunchPlan plan;
  plan.desktop_id = "org.example.Env";
  plan.program = "/usr/bin/env";
  plan.env = {{"A", "1"}, {"HOME", "/nowhere"}, {"PATH", "/usr/bin:/bin"}};
  const auto ran = run_in_child(plan);
  ASSERT_TRUE(ran.wait_status) << ran.error;
  // env prints the variables in environment order, which here follows the plan map's sorted order,
  // and nothing else.
  EXPECT_EQ(ran.out, "A=1\nHOME=/nowhere\nPATH=/usr/bin:/bin\n");
}

TEST_F(RunApplication, ProgramNameIsSearchedInTheApplicationsPath) {
  const std::string bin = dir.sub("bin");
  vemo::testing::make_dirs(bin);
  vemo::testing::write_file(bin + "/vemo-host-probe", "#!/bin/sh\necho found\n", 0755);
  HostLaunchPlan plan;
  plan.desktop_id = "org.example.Probe";
  plan.program = "vemo-host-probe";
  // The search skips a missing directory and finds the probe in the plan's own bin directory.
  plan.env = {{"PATH", "/nonexistent:" + bin}};
  const auto ran = run_in_child(plan);
  ASSERT_TRUE(ran.wait_status) << ran.error;
  EXPECT_EQ(ran.out, "found\n");

  // Without a PATH of its own the system's default search path applies.
  plan.program = "env";
  plan.env = {{"A", "1"}};
  const auto fallback = run_in_child(plan);
  ASSERT_TRUE(fallback.wait_status) << fallback.error;
  EXPECT_EQ(fallback.out, "A=1\n");
}

// A missing path and a missing name both give ENOENT, and a file without execute permission gives
// EACCES. Each is reported as an error rather than a wait status.
TEST_F(RunApplication, StartFailures) {
  const std::string not_executable = dir.sub("plain");
  vemo::testing::write_file(not_executable, "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"missing path", dir.sub("missing"),
       "spawning " + dir.sub("missing") + ": No such file or directory (os error 2)"},
      {"missing name", "vemo-no-such-program", "spawning vemo-no-such-program: No such file or directory (os error 2)"},
      {"not executable", not_executable, "spawning " + not_executable + ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLaunchPlan plan;
    plan.desktop_id = "org.example.Missing";
    plan.program = c.program;
    plan.env = {{"PATH", "/usr/bin:/bin"}};
    const auto ran = run_in_child(plan);
    EXPECT_FALSE(ran.wait_status.has_value());
    EXPECT_EQ(ran.error, c.error);
    // The notice is out before the start is tried.
    EXPECT_EQ(ran.err, notice(plan));
  }
}

}  // namespace
}  // namespace vemo::launcher::host

/*
 * Table-driven tests cover the desktop entry parser, unescape_value, split_list_value, split_exec
 * and its errors, field code expansion, the script rewriter, file URLs and window ids. Most tests
 * build an array of rows and loop over it under SCOPED_TRACE with the row's name, so a failure
 * reports which row broke. Parsing goes through the parse helper, whose id is "app", so a missing
 * Name shows up as "app". Expansion rows go through expect_expansions with the name "Editor". The
 * shell and interpreter rows pin down which file and URL values may reach a command, and in what
 * form.
 */
#include "host/desktop_entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "base/text.h"

namespace vemo::launcher::host {
namespace {

using Strings = std::vector<std::string>;

// Fixes the id to "app" and uses a path outside the Flatpak exports. Rows that expect "app" as the
// Name are therefore seeing the id fallback, and no row here gets a Flatpak id from its path.
std::optional<DesktopEntry> parse(const std::string& contents, const Strings& locales = {},
                                  const std::string& path = "/usr/share/applications/app.desktop") {
  return parse_desktop_entry(contents, "app", path, locales);
}

// The angle brackets tell an empty value ("<>") apart from an absent one ("(none)"). They also
// make leading or trailing spaces visible, as in "< app>".
std::string opt(const std::optional<std::string>& v) { return v ? "<" + *v + ">" : "(none)"; }
// Renders a list through text::debug_list, which the rows expect in the form ["Utility",
// "Viewer"].
std::string list(const Strings& v) { return text::debug_list(v); }

// One field of a parsed file, rendered as text so that one table covers
// every field.
struct FieldCase {
  // Shown by SCOPED_TRACE when the row fails.
  const char* name;
  std::string contents;
  // Locale candidates passed to the parser, most preferred first, as in {"de_DE", "de"}.
  Strings locales;
  // Picks one field of the parsed entry and renders it, so rows for strings, optionals and lists
  // all share one comparison against want.
  std::function<std::string(const DesktopEntry&)> field;
  std::string want;
};

// A plain string: with the id fallback it is never empty.
auto Name = [](const DesktopEntry& e) { return e.name; };
// Goes through opt, so an absent Exec reads "(none)".
auto Exec = [](const DesktopEntry& e) { return opt(e.exec); };

// Pins the line rules (byte order marks, CRLF, white space, comments, malformed keys and headers),
// the localized lookup, and how each kind of field is cleaned up.
TEST(ParseDesktopEntry, Fields) {
  // Name takes the first non-empty plain value but the last value of a matching locale; an empty
  // localized value still wins and then falls back to the id. Exec, TryExec, Icon and
  // StartupWMClass keep escaped blanks untrimmed, yet drop a value made only of blanks. Comment
  // keeps a lone escaped space. X-Flatpak is expected with its backslash still in it, so it is
  // trimmed but not unescaped. Keys outside the main group are ignored, and a repeated main group
  // keeps adding keys.
  const FieldCase cases[] = {
      {"byte order mark before the header", "\xEF\xBB\xBF[Desktop Entry]\nName=Files\n", {}, Name, "Files"},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[Desktop Entry]\nName=Files\n", {}, Name, "Files"},
      {"CRLF lines", "[Desktop Entry]\r\nName=Files\r\nExec=files --new\r\n", {}, Exec, "<files --new>"},
      {"last line without a line feed", "[Desktop Entry]\nName=Files", {}, Name, "Files"},
      {"white space around key and value", "[Desktop Entry]\n  Name  =  Files  \n", {}, Name, "Files"},
      {"comment lines", "[Desktop Entry]\n# Name=Nope\nName=Files\n", {}, Name, "Files"},
      {"empty plain Name then Files", "[Desktop Entry]\nName=\nName=Files\n", {}, Name, "Files"},
      {"first non-empty Name wins", "[Desktop Entry]\nName=Files\nName=Other\n", {}, Name, "Files"},
      {"Name missing gives the id", "[Desktop Entry]\nExec=x\n", {}, Name, "app"},
      {"Name of white space gives the id", "[Desktop Entry]\nName=\\s\\t\n", {}, Name, "app"},
      {"Name is unescaped and trimmed", "[Desktop Entry]\nName=\\sMy\\sFiles\\s\n", {}, Name, "My Files"},
      {"localized Name given twice: last wins",
       "[Desktop Entry]\nName=Files\nName[de]=A\nName[de]=B\n",
       {"de"},
       Name,
       "B"},
      {"empty localized Name wins over the plain one", "[Desktop Entry]\nName=Files\nName[de]=\n", {"de"}, Name, "app"},
      {"candidates are tried in order",
       "[Desktop Entry]\nName[de]=D\nName[de_DE]=DD\nName=Files\n",
       {"de_DE", "de"},
       Name,
       "DD"},
      {"no matching locale falls back to plain",
       "[Desktop Entry]\nName=Files\nName[fr]=Fichiers\n",
       {"de"},
       Name,
       "Files"},
      {"no candidates ignore localized values", "[Desktop Entry]\nName[de]=Dateien\nName=Files\n", {}, Name, "Files"},
      {"locale inside the brackets is trimmed",
       "[Desktop Entry]\nName=Files\nName [ de ] =Dateien\n",
       {"de"},
       Name,
       "Dateien"},
      {"key without closing bracket is skipped",
       "[Desktop Entry]\nName[de=Kaputt\nName=Files\n",
       {"de"},
       Name,
       "Files"},
      {"key line without = is skipped", "[Desktop Entry]\nName Files\nName=Files\n", {}, Name, "Files"},
      {"key lines before any group are skipped", "Name=Early\n[Desktop Entry]\nExec=x\n", {}, Name, "app"},
      {"header with text after the bracket", "[Desktop Entry] trailing\nName=Files\n", {}, Name, "Files"},
      {"header without bracket keeps the group", "[Desktop Entry]\n[Broken\nName=Files\n", {}, Name, "Files"},
      {"keys of another group are not read", "[Desktop Entry]\nExec=x\n[Other]\nName=Nope\n", {}, Name, "app"},
      {"a repeated group keeps collecting",
       "[Desktop Entry]\nExec=x\n[Other]\nName=Nope\n[Desktop Entry]\nName=Files\n",
       {},
       Name,
       "Files"},
      {"Exec is unescaped", "[Desktop Entry]\nExec=app\\s--flag\n", {}, Exec, "<app --flag>"},
      {"Exec of an escaped space is absent", "[Desktop Entry]\nExec=\\s\n", {}, Exec, "(none)"},
      {"Exec is stored untrimmed", "[Desktop Entry]\nExec=\\sapp\n", {}, Exec, "< app>"},
      {"empty Exec is absent", "[Desktop Entry]\nExec=\n", {}, Exec, "(none)"},
      {"TryExec untrimmed", "[Desktop Entry]\nTryExec=\\sapp\n", {}, [](auto& e) { return opt(e.try_exec); }, "< app>"},
      {"TryExec blank", "[Desktop Entry]\nTryExec=\\t\n", {}, [](auto& e) { return opt(e.try_exec); }, "(none)"},
      {"Icon is localized",
       "[Desktop Entry]\nIcon=plain\nIcon[de]=deutsch\n",
       {"de"},
       [](auto& e) { return opt(e.icon); },
       "<deutsch>"},
      {"Icon blank", "[Desktop Entry]\nIcon=\\s\n", {}, [](auto& e) { return opt(e.icon); }, "(none)"},
      {"Comment of a space is kept",
       "[Desktop Entry]\nComment=\\s\n",
       {},
       [](auto& e) { return opt(e.comment); },
       "< >"},
      {"Comment empty", "[Desktop Entry]\nComment=\n", {}, [](auto& e) { return opt(e.comment); }, "(none)"},
      {"GenericName localized",
       "[Desktop Entry]\nGenericName=Viewer\nGenericName[de]=Betrachter\n",
       {"de"},
       [](auto& e) { return opt(e.generic_name); },
       "<Betrachter>"},
      {"StartupWMClass untrimmed",
       "[Desktop Entry]\nStartupWMClass=\\sviewer\\s\n",
       {},
       [](auto& e) { return opt(e.startup_wm_class); },
       "< viewer >"},
      {"Categories list",
       "[Desktop Entry]\nCategories= Utility ; ;Viewer;\n",
       {},
       [](auto& e) { return list(e.categories); },
       R"(["Utility", "Viewer"])"},
      {"MimeType list",
       "[Desktop Entry]\nMimeType=image/png;image/jpeg\n",
       {},
       [](auto& e) { return list(e.mime_types); },
       R"(["image/png", "image/jpeg"])"},
      {"Keywords localized list",
       "[Desktop Entry]\nKeywords=a;b\nKeywords[de]=c;d;\n",
       {"de"},
       [](auto& e) { return list(e.keywords); },
       R"(["c", "d"])"},
      {"OnlyShowIn list",
       "[Desktop Entry]\nOnlyShowIn=GNOME;Vemo;\n",
       {},
       [](auto& e) { return list(e.only_show_in); },
       R"(["GNOME", "Vemo"])"},
      {"NotShowIn list",
       "[Desktop Entry]\nNotShowIn=KDE\n",
       {},
       [](auto& e) { return list(e.not_show_in); },
       R"(["KDE"])"},
      {"X-Flatpak trimmed",
       "[Desktop Entry]\nX-Flatpak=\\sorg.app\n",
       {},
       [](auto& e) { return opt(e.flatpak); },
       "<\\sorg.app>"},
      {"X-Flatpak plain",
       "[Desktop Entry]\nX-Flatpak=org.app\n",
       {},
       [](auto& e) { return opt(e.flatpak); },
       "<org.app>"},
      {"no Flatpak id outside the exports",
       "[Desktop Entry]\nName=x\n",
       {},
       [](auto& e) { return opt(e.flatpak); },
       "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = parse(c.contents, c.locales);
    // ASSERT_TRUE returns from the whole test on a row that does not parse, so the rows after it
    // go unchecked until that row parses.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(c.field(*e), c.want);
  }
}

// Under the Flatpak exports path an entry gets a Flatpak id even without X-Flatpak. The expected
// "app" is the id the parse helper passes, not the file's stem "org.app".
TEST(ParseDesktopEntry, FlatpakIdFromTheExportsPath) {
  const auto e = parse("[Desktop Entry]\nName=x\n", {}, "/var/lib/flatpak/exports/share/applications/org.app.desktop");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->flatpak, std::optional<std::string>("app"));
  // With an explicit X-Flatpak, that value is kept instead of the entry id "app".
  const auto explicit_id =
      parse("[Desktop Entry]\nX-Flatpak=org.other\n", {}, "/var/lib/flatpak/exports/share/applications/a.desktop");
  ASSERT_TRUE(explicit_id);
  EXPECT_EQ(explicit_id->flatpak, std::optional<std::string>("org.other"));
}

// A flag is set only by the exact, case-sensitive text "true", surrounding spaces allowed. "True",
// "1", "yes" and the empty value are all false. An escaped space before "true" also leaves the
// flag false.
TEST(ParseDesktopEntry, Flags) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{"true", true}, {"  true  ", true}, {"True", false},   {"1", false},
                        {"yes", false}, {"", false},        {"\\strue", false}};
  // Pointers to members let one loop check every value against all three keys: 7 values times 3
  // keys give 21 parses, each traced as "Key=value".
  const std::pair<const char*, bool DesktopEntry::*> keys[] = {{"NoDisplay", &DesktopEntry::no_display},
                                                               {"Hidden", &DesktopEntry::hidden},
                                                               {"Terminal", &DesktopEntry::terminal}};
  for (const auto& c : cases) {
    for (const auto& [key, member] : keys) {
      SCOPED_TRACE(std::string(key) + "=" + c.value);
      const auto e = parse(std::string("[Desktop Entry]\n") + key + "=" + c.value + "\n");
      ASSERT_TRUE(e);
      // Reads the flag through the member pointer of the current key.
      EXPECT_EQ((*e).*member, c.want);
    }
  }
}

// The Type value is trimmed but matched case-sensitively. "application" and unknown types such as
// "Service" give Other, and so does a file with no Type line at all.
TEST(ParseDesktopEntry, Type) {
  struct Case {
    const char* line;
    DesktopEntryType want;
  };
  const Case cases[] = {
      {"Type=Application", DesktopEntryType::Application}, {"Type= Link ", DesktopEntryType::Link},
      {"Type=Directory", DesktopEntryType::Directory},     {"Type=Service", DesktopEntryType::Other},
      {"Type=application", DesktopEntryType::Other},       {"Name=x", DesktopEntryType::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = parse(std::string("[Desktop Entry]\n") + c.line + "\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, c.want);
  }
  // display_name gives each kind its enumerator's name, including "Other" for the fallback kind.
  EXPECT_EQ(display_name(DesktopEntryType::Application), "Application");
  EXPECT_EQ(display_name(DesktopEntryType::Link), "Link");
  EXPECT_EQ(display_name(DesktopEntryType::Directory), "Directory");
  EXPECT_EQ(display_name(DesktopEntryType::Other), "Other");
}

// The group header must read exactly "[Desktop Entry]". Each of these gives no entry: a space
// inside the brackets, other letter case, an action group on its own, or a missing "]". Empty
// input gives no entry either. Text after the "]" is still accepted, as a Fields row shows.
TEST(ParseDesktopEntry, RejectsFilesWithoutTheMainGroup) {
  const char* cases[] = {
      "",
      "Name=Files\nExec=files\n",
      "[ Desktop Entry]\nName=Files\n",
      "[desktop entry]\nName=Files\n",
      "[Desktop Action new]\nName=New\n",
      "[Desktop Entry\nName=Files\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parse(c).has_value());
  }
}

// Calls parse_desktop_entry directly. The id and path are stored as given, and with no Name key
// the name falls back to that id. The empty locale list means no localized key is read.
TEST(ParseDesktopEntry, KeepsIdAndPath) {
  const auto e = parse_desktop_entry("[Desktop Entry]\n", "kde-viewer", "/x/kde/viewer.desktop", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "kde-viewer");
  EXPECT_EQ(e->path, "/x/kde/viewer.desktop");
  EXPECT_EQ(e->name, "kde-viewer");
}

// Groups named "Desktop Action " plus an id become actions whether or not the Actions key lists
// them; "zzz" names no group and yields nothing. "[Desktop Actionx]" lacks the space and is no
// action. Ids are trimmed, so "tab " becomes "tab", and an id of blanks only gives no action.
TEST(ParseDesktopEntry, Actions) {
  const auto e = parse(
      "[Desktop Entry]\nName=Files\nActions=zzz;\n"
      "[Desktop Action window]\nName=New Window\nName[de]=Neues\\sFenster\nExec=files --window\n"
      "[Desktop Action  ]\nName=Blank\n"
      "[Desktop Action tab ]\nExec=\n"
      "[Desktop Actionx]\nName=NoSpace\n"
      "[Desktop Action bare]\n",
      {"de"});
  ASSERT_TRUE(e);
  // In the byte order of the group names; a blank action id gives no action.
  const std::vector<DesktopAction> want = {
      {"bare", "bare", std::nullopt},
      {"tab", "tab", std::string("")},
      {"window", "Neues Fenster", std::string("files --window")},
  };
  // An action's Name falls back to its id, and its localized Name is unescaped. An empty Exec
  // stays an empty string here, whereas an empty Exec leaves the entry's own exec absent.
  EXPECT_EQ(e->actions, want);
}

TEST(UnescapeValue, Escapes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "plain"}, {"a\\sb", "a b"},   {"\\n\\r\\t", "\n\r\t"}, {"\\\\s", "\\s"}, {"a\\;b", "a\\;b"},
      {"\\x", "\\x"},     {"end\\", "end\\"}, {"\\\\\\", "\\\\"},      {"é\\sü", "é ü"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_value(c.in), c.want);
  }
}

// Lists split on unescaped ";" and then unescape each item, so "\;" becomes a ";" inside an item,
// unlike in unescape_value. Items are trimmed after unescaping, so "\sx\s" gives "x". Empty items
// are dropped, including the one after a trailing ";". An absent value gives an empty list.
TEST(SplitListValue, Items) {
  struct Case {
    const char* name;
    std::optional<std::string> in;
    Strings want;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}},
      {"empty", std::string(""), {}},
      {"trailing separator", std::string("GNOME;KDE;"), {"GNOME", "KDE"}},
      {"spaces and empty items", std::string(" GNOME ; ; KDE "), {"GNOME", "KDE"}},
      {"no trailing separator", std::string("a;b"), {"a", "b"}},
      {"escaped separator", std::string("a\\;b;c"), {"a;b", "c"}},
      {"escapes", std::string("a\\sb;\\\\"), {"a b", "\\"}},
      {"unknown escape keeps both", std::string("a\\xb"), {"a\\xb"}},
      {"backslash at the end", std::string("a\\"), {"a\\"}},
      {"escaped space is trimmed", std::string("\\sx\\s;"), {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_list_value(c.in), c.want);
  }
}

// Outside double quotes a backslash is an ordinary character and does not escape a following
// quote. Inside them it escapes only ", `, $ and \; any other pair keeps both characters. Quoted
// and unquoted pieces that touch form one argument, and "" forms an empty one. Unicode blanks such
// as U+00A0 and U+3000 separate arguments just as ASCII blanks do.
TEST(SplitExec, Arguments) {
  struct Case {
    const char* name;
    std::string in;
    Strings want;
  };
  const Case cases[] = {
      {"simple", "app --flag x", {"app", "--flag", "x"}},
      {"runs of white space", "  app \t\n x  ", {"app", "x"}},
      {"unicode white space", "app\u00A0x\u3000y", {"app", "x", "y"}},
      {"sh -c with escapes", R"(sh -c "echo \"hi\" \$HOME")", {"sh", "-c", R"(echo "hi" $HOME)"}},
      {"quoted and unquoted pieces join", R"(a"b c"d)", {"ab cd"}},
      {"empty quotes are an argument", R"("")", {""}},
      {"empty quotes between", R"(app "" x)", {"app", "", "x"}},
      {"escaped backslash and backquote", R"("a\\b\`")", {"a\\b`"}},
      {"other escape keeps both", R"("a\nb")", {"a\\nb"}},
      {"backslash outside quotes stays", R"(a\ b)", {"a\\", "b"}},
      {"quote after backslash outside", R"(a\"b c")", {"a\\b c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split_exec(c.in);
    // On failure the error's message is printed with the assertion.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An Exec value with no argument after splitting, even one made only of blanks, is EmptyExec. A
// quote left open is UnterminatedQuote, including one whose closing quote is escaped or that ends
// in a backslash. The rows also pin the exact message of each error.
TEST(SplitExec, Errors) {
  struct Case {
    const char* in;
    // Each row builds this from a bare alternative through ExecError's converting constructor.
    ExecError want;
    const char* text;
  };
  const Case cases[] = {
      {"", ExecError::EmptyExec{}, "Exec value is empty, so there is no program to run"},
      {"  ", ExecError::EmptyExec{}, "Exec value is empty, so there is no program to run"},
      {"\"", ExecError::UnterminatedQuote{}, "Exec value has an unterminated quote"},
      {"app \"open", ExecError::UnterminatedQuote{}, "Exec value has an unterminated quote"},
      {"app \"x\\\"", ExecError::UnterminatedQuote{}, "Exec value has an unterminated quote"},
      {"app \"x\\", ExecError::UnterminatedQuote{}, "Exec value has an unterminated quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = split_exec(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(got.error().message(), c.text);
  }
}

// %F and %U expand only when they are a whole argument, into one argument per value. Inside a
// longer argument they drop the whole argument, and so do %f and %u when there is no value. %U
// turns files into file URLs unless a file already has a scheme, and uses the URLs when there are
// any. %i becomes two arguments, "--icon" and the icon. Unknown and deprecated codes vanish
// together with their whole character, so "a%éb" gives "ab", and "%%" gives "%".
TEST(ExpandFieldCodes, Codes) {
  struct Case {
    const char* name;
    Strings args;
    Strings files;
    Strings urls;
    std::optional<std::string> icon;
    Strings want;
  };
  // A pair of "@@u" and "@@" markers, or two bare "@@", is dropped when nothing is left between
  // them after expansion, and kept around a value. A "@@u" with no closing marker stays. Of three
  // bare markers, the first two form the pair that is dropped.
  const Case cases[] = {
      {"%F with two files", {"app", "%F"}, {"/a", "/b"}, {}, {}, {"app", "/a", "/b"}},
      {"%F without files", {"app", "%F"}, {}, {}, {}, {"app"}},
      {"%F inside an argument drops it", {"app", "--files=%F"}, {"/a"}, {}, {}, {"app"}},
      {"%f without files drops the argument", {"app", "--open=%f"}, {}, {}, {}, {"app"}},
      {"%f with a file", {"app", "--open=%f"}, {"/tmp/x"}, {}, {}, {"app", "--open=/tmp/x"}},
      {"%f takes the first file", {"app", "%f"}, {"/a", "/b"}, {}, {}, {"app", "/a"}},
      {"%U from a file", {"app", "%U"}, {"/tmp/a b"}, {}, {}, {"app", "file:///tmp/a%20b"}},
      {"%U of a file that is a URL", {"app", "%U"}, {"https://x/y"}, {}, {}, {"app", "https://x/y"}},
      {"%U prefers the URLs", {"app", "%U"}, {"/a"}, {"https://x"}, {}, {"app", "https://x"}},
      {"%u without anything drops it", {"app", "--url=%u"}, {}, {}, {}, {"app"}},
      {"file and URL in order", {"app", "%f", "%u"}, {"/a"}, {"https://x"}, {}, {"app", "/a", "https://x"}},
      {"%i with an icon", {"app", "%i"}, {}, {}, std::string("editor"), {"app", "--icon", "editor"}},
      {"%i without an icon", {"app", "%i"}, {}, {}, {}, {"app"}},
      {"%i inside an argument drops it", {"app", "x%i"}, {}, {}, std::string("editor"), {"app"}},
      {"%U inside an argument drops it", {"app", "x%U"}, {}, {"https://x"}, {}, {"app"}},
      {"%c and %k", {"app", "--name=%c", "%k"}, {}, {}, {}, {"app", "--name=Editor", "/apps/editor.desktop"}},
      {"percent escapes", {"app", "100%%"}, {}, {}, {}, {"app", "100%"}},
      {"deprecated code alone disappears", {"app", "%d", "%D", "%n", "%N", "%v", "%m"}, {}, {}, {}, {"app"}},
      {"unknown code inside an argument", {"app", "a%zb"}, {}, {}, {}, {"app", "ab"}},
      {"trailing percent", {"app", "x%"}, {}, {}, {}, {"app", "x"}},
      {"percent before a multibyte character", {"app", "a%éb"}, {}, {}, {}, {"app", "ab"}},
      {"no percent passes unchanged", {"app", "", "plain"}, {}, {}, {}, {"app", "", "plain"}},
      {"markers around nothing", {"app", "@@u", "%F", "@@"}, {}, {}, {}, {"app"}},
      {"markers around a file", {"app", "@@u", "%F", "@@"}, {"/a"}, {}, {}, {"app", "@@u", "/a", "@@"}},
      {"markers with a URL stay", {"app", "@@u", "%U", "@@"}, {}, {"https://x"}, {}, {"app", "@@u", "https://x", "@@"}},
      {"two bare markers", {"app", "@@", "@@"}, {}, {}, {}, {"app"}},
      {"lone @@u at the end stays", {"app", "@@u"}, {}, {}, {}, {"app", "@@u"}},
      {"three markers drop the first pair", {"app", "@@", "@@", "@@"}, {}, {}, {}, {"app", "@@"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets the name "Editor" and the path "/apps/editor.desktop", which %c and %k
    // reproduce.
    EXPECT_EQ(expand_field_codes(c.args, c.files, c.urls, c.icon, "Editor", "/apps/editor.desktop"), c.want);
  }
}

// An Exec line with files and URLs, and the command it must expand to.
struct ExpansionCase {
  const char* name;
  Strings args;
  Strings files;
  Strings urls;
  // The whole expanded argument vector.
  Strings want;
};

// Runs each row with no icon, the name "Editor" and the path "/a.desktop", so %c rows expect
// "Editor".
void expect_expansions(std::span<const ExpansionCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_field_codes(c.args, c.files, c.urls, std::nullopt, "Editor", "/a.desktop"), c.want);
  }
}

// A value is never written into the script of a shell: each field code of
// the script becomes a reference to a positional parameter that carries the
// value, after the arguments the script already has (with the shell's name
// as $0 when none is given). Where the shell is, behind env or not, is read
// from the command; what the references look like in each kind of quoting
// is shown by running real shells (run_host_shell_test.cpp).
TEST(ExpandFieldCodes, ShellScriptsGetValuesAsParameters) {
  // Holds a ";" and a space, so if it were written into a script as text, it would end one command
  // and start another.
  const std::string evil = "/tmp/x;rm -rf ~";
  const Strings one = {evil};
  // Script references come out quoted as "${N}", numbered after the parameters the script already
  // has. $0 is the shell as written, so a full path stays a full path; behind busybox it is the
  // applet name. Options before -c are stepped over, whether clustered or taking a value (-o,
  // --rcfile), and so are env's options, assignments, "-" and "--". A code with no value is
  // deleted from the script, and a script that held only that code is dropped. Example: with "sh"
  // and "%f" after the script, that "%f" fills $1, so the script's code becomes "${2}".
  const ExpansionCase cases[] = {
      {"sh -c", {"sh", "-c", "cat %f"}, one, {}, {"sh", "-c", "cat \"${1}\"", "sh", evil}},
      {"an absolute shell is its own $0",
       {"/bin/bash", "-c", "cat %f"},
       one,
       {},
       {"/bin/bash", "-c", "cat \"${1}\"", "/bin/bash", evil}},
      {"clustered -ec", {"dash", "-ec", "cat %f"}, one, {}, {"dash", "-ec", "cat \"${1}\"", "dash", evil}},
      {"-o takes a value",
       {"zsh", "-o", "errexit", "-c", "cat %f"},
       one,
       {},
       {"zsh", "-o", "errexit", "-c", "cat \"${1}\"", "zsh", evil}},
      {"long options, one with a value",
       {"bash", "--norc", "--rcfile", "/etc/rc", "-c", "cat %f"},
       one,
       {},
       {"bash", "--norc", "--rcfile", "/etc/rc", "-c", "cat \"${1}\"", "bash", evil}},
      {"after the script's own arguments",
       {"sh", "-c", "cat \"$1\" %f", "sh", "%f"},
       one,
       {},
       {"sh", "-c", "cat \"$1\" \"${2}\"", "sh", evil, evil}},
      {"a list gives a parameter each",
       {"sh", "-c", "cat %F"},
       {"a", "b"},
       {},
       {"sh", "-c", "cat \"${1}\" \"${2}\"", "sh", "a", "b"}},
      {"URLs, and the entry's own name",
       {"sh", "-c", "open %u --title %c"},
       {},
       {"https://e/$(x)"},
       {"sh", "-c", "open \"${1}\" --title \"${2}\"", "sh", "https://e/$(x)", "Editor"}},
      {"no value leaves the script without one", {"sh", "-c", "viewer %f"}, {}, {}, {"sh", "-c", "viewer "}},
      {"a script of a code alone without a value", {"sh", "-c", "%f"}, {}, {}, {"sh", "-c"}},
      // The script is never half of a pair of file-forwarding markers.
      {"a script that reads like a marker, before one", {"sh", "-c", "@@", "@@"}, one, {}, {"sh", "-c", "@@", "@@"}},
      {"a script that reads like a marker, then a pair", {"sh", "-c", "@@", "@@", "@@"}, one, {}, {"sh", "-c", "@@"}},
      {"no value in arithmetic", {"bash", "-c", "echo $(( %f + 1 ))"}, one, {}, {"bash", "-c", "echo $((  + 1 ))"}},
      {"behind env",
       {"/usr/bin/env", "sh", "-c", "cat %f"},
       one,
       {},
       {"/usr/bin/env", "sh", "-c", "cat \"${1}\"", "sh", evil}},
      {"behind env with options and assignments",
       {"env", "-i", "-u", "X", "--chdir=/", "--uns", "Y", "-", "PATH=/bin", "bash", "-c", "cat %f"},
       one,
       {},
       {"env", "-i", "-u", "X", "--chdir=/", "--uns", "Y", "-", "PATH=/bin", "bash", "-c", "cat \"${1}\"", "bash",
        evil}},
      {"behind env --",
       {"env", "--", "sh", "-c", "cat %f"},
       one,
       {},
       {"env", "--", "sh", "-c", "cat \"${1}\"", "sh", evil}},
      {"behind env behind env",
       {"env", "env", "sh", "-c", "cat %f"},
       one,
       {},
       {"env", "env", "sh", "-c", "cat \"${1}\"", "sh", evil}},
      {"busybox sh", {"busybox", "sh", "-c", "cat %f"}, one, {}, {"busybox", "sh", "-c", "cat \"${1}\"", "sh", evil}},
      // env -S makes a command of a string: no value may reach it.
      {"env -S and what follows", {"env", "-S", "sh -c", "cat %f", "%u"}, one, {}, {"env", "-S", "sh -c"}},
      {"env --split-string=", {"env", "--split-string=sh -c 'cat %f'"}, one, {}, {"env"}},
      {"another shell's script", {"fish", "-c", "cat %f", "%u"}, one, {}, {"fish", "-c"}},
      {"another shell's script file",
       {"fish", "/usr/bin/script.fish", "%f"},
       one,
       {},
       {"fish", "/usr/bin/script.fish", evil}},
      // A file named like an option must stay an operand.
      {"a shell's script operand", {"sh", "%f", "%u"}, {"-c"}, {"touch /tmp/p"}, {"sh", "--", "-c", "touch /tmp/p"}},
      {"env's command", {"env", "%f"}, {"-Ssh -c id"}, {}, {"env", "--", "-Ssh -c id"}},
      {"a script file's arguments stay plain",
       {"sh", "/usr/bin/script", "%f"},
       one,
       {},
       {"sh", "/usr/bin/script", evil}},
      {"not a shell", {"pythonic", "-c", "print(%f)"}, one, {}, {"pythonic", "-c", "print(/tmp/x;rm -rf ~)"}},
      // The names under which Debian installs the POSIX shells.
      {"rbash", {"rbash", "-c", "cat %f"}, one, {}, {"rbash", "-c", "cat \"${1}\"", "rbash", evil}},
      {"sh.distrib", {"sh.distrib", "-c", "cat %f"}, one, {}, {"sh.distrib", "-c", "cat \"${1}\"", "sh.distrib", evil}},
      {"bash-static",
       {"/bin/bash-static", "-c", "cat %f"},
       one,
       {},
       {"/bin/bash-static", "-c", "cat \"${1}\"", "/bin/bash-static", evil}},
      {"ksh93", {"ksh93", "-c", "cat %f"}, one, {}, {"ksh93", "-c", "cat \"${1}\"", "ksh93", evil}},
      {"mksh-static",
       {"mksh-static", "-c", "cat %f"},
       one,
       {},
       {"mksh-static", "-c", "cat \"${1}\"", "mksh-static", evil}},
      {"zsh5", {"zsh5", "-c", "cat %f"}, one, {}, {"zsh5", "-c", "cat \"${1}\"", "zsh5", evil}},
      {"busybox ash",
       {"busybox", "ash", "-c", "cat %f"},
       one,
       {},
       {"busybox", "ash", "-c", "cat \"${1}\"", "ash", evil}},
      {"a csh", {"bsd-csh", "-c", "cat %f"}, one, {}, {"bsd-csh", "-c"}},
      {"a shell-like name is not a shell", {"shx", "-c", "cat %f"}, one, {}, {"shx", "-c", "cat /tmp/x;rm -rf ~"}},
  };
  // Behind env -S or --split-string, and for fish or bsd-csh scripts, every argument holding a
  // code is dropped, since those scripts are not rewritten. An option-like file given as the
  // operand of sh or env gets "--" inserted before it. "shx" and "pythonic" are not recognized as
  // shells, so their values go in as plain text.
  expect_expansions(cases);
}

// An interpreter that reads program text from an option (python -c, perl
// -e, ...) or from its first operand (awk, sed) never gets a value in it:
// that argument, and every later one that holds a file or URL, is left out.
// Values after the program text, where the program reads them as data,
// stay when no value had to be left out before them.
TEST(ExpandFieldCodes, ProgramTextOfInterpretersGetsNoValue) {
  // Its quotes and parentheses would close the string literal of the program text if the value
  // were written into it.
  const std::string evil = "/tmp/x');__import__('os').system('id');('";
  const Strings one = {evil};
  // A code in program text drops that argument, whether it follows -c, -e, -r or --eval=, or is
  // clustered as in -Esc or -lne. An option naming a module to load (-m, -M, -r) drops its code
  // likewise. Options that take a value (-W, -X, -v, -F) are stepped over; "-Fe" shows the e is
  // the separator, not -e. For awk and sed without -e or -f, the first operand is the program. A
  // value after the program text stays only if the program text held no code; compare the two
  // "python -c" rows.
  const ExpansionCase cases[] = {
      {"python -c", {"python3", "-c", "print('%f')"}, one, {}, {"python3", "-c"}},
      {"a versioned python", {"python3.11", "-c", "print('%f')"}, one, {}, {"python3.11", "-c"}},
      {"pypy", {"/usr/bin/pypy3", "-c", "print('%f')"}, one, {}, {"/usr/bin/pypy3", "-c"}},
      {"python -c attached", {"python3", "-cprint('%f')"}, one, {}, {"python3"}},
      {"python options before -c",
       {"python3", "-I", "-W", "ignore", "-X", "dev", "-c", "open('%f')"},
       one,
       {},
       {"python3", "-I", "-W", "ignore", "-X", "dev", "-c"}},
      {"python flags clustered with -c", {"python3", "-Esc", "open('%f')"}, one, {}, {"python3", "-Esc"}},
      {"python -m names the code", {"python3", "-m", "%f"}, one, {}, {"python3", "-m"}},
      {"python -c and a later value", {"python3", "-c", "print('%f')", "%u"}, one, {}, {"python3", "-c"}},
      {"python -c and its data",
       {"python3", "-c", "import sys; print(sys.argv[1])", "%f"},
       one,
       {},
       {"python3", "-c", "import sys; print(sys.argv[1])", evil}},
      {"a python script and its arguments",
       {"python3", "-u", "/usr/share/app/main.py", "--open=%f"},
       one,
       {},
       {"python3", "-u", "/usr/share/app/main.py", "--open=" + evil}},
      {"perl -e", {"perl", "-e", "print '%f'"}, one, {}, {"perl", "-e"}},
      {"perl -E", {"/usr/bin/perl", "-E", "say '%f'"}, one, {}, {"/usr/bin/perl", "-E"}},
      {"perl -lne", {"perl", "-lne", "print '%f'"}, one, {}, {"perl", "-lne"}},
      {"perl -M with the code", {"perl", "-M%f", "-e", "1"}, one, {}, {"perl", "-e", "1"}},
      {"a versioned perl", {"perl5.36.0", "-e", "print '%f'"}, one, {}, {"perl5.36.0", "-e"}},
      {"perl data after -e", {"perl", "-e", "print @ARGV", "%F"}, one, {}, {"perl", "-e", "print @ARGV", evil}},
      {"ruby -e", {"ruby", "-e", "puts '%f'"}, one, {}, {"ruby", "-e"}},
      {"ruby -r names the code", {"ruby3.1", "-r", "%f", "-e", "1"}, one, {}, {"ruby3.1", "-r", "-e", "1"}},
      {"node -e", {"node", "-e", "console.log('%f')"}, one, {}, {"node", "-e"}},
      {"node -pe", {"nodejs", "-pe", "'%f'"}, one, {}, {"nodejs", "-pe"}},
      {"node --eval=", {"node", "--eval=console.log('%f')"}, one, {}, {"node"}},
      {"node --print and a URL", {"node", "--print", "'%u'"}, {}, {"https://e/'+x+'"}, {"node", "--print"}},
      {"lua -e", {"lua5.4", "-e", "print('%f')"}, one, {}, {"lua5.4", "-e"}},
      {"luajit -e", {"luajit", "-e", "print('%f')"}, one, {}, {"luajit", "-e"}},
      {"php -r", {"php8.2", "-r", "echo '%f';"}, one, {}, {"php8.2", "-r"}},
      {"php -R", {"php", "-n", "-R", "echo '%f';"}, one, {}, {"php", "-n", "-R"}},
      {"an awk program", {"awk", "{ print \"%f\" }"}, one, {}, {"awk"}},
      {"an awk program after options",
       {"gawk", "-v", "x=1", "-F", ":", "BEGIN { print \"%f\" }", "%F"},
       one,
       {},
       {"gawk", "-v", "x=1", "-F", ":"}},
      {"an awk program after --", {"mawk", "--", "BEGIN { print \"%f\" }"}, one, {}, {"mawk", "--"}},
      {"a value as the awk program", {"original-awk", "%f"}, one, {}, {"original-awk"}},
      {"awk data files", {"awk", "{ print }", "%F"}, one, {}, {"awk", "{ print }", evil}},
      {"an awk program file",
       {"nawk", "-f", "/usr/share/a.awk", "%f"},
       one,
       {},
       {"nawk", "-f", "/usr/share/a.awk", evil}},
      {"gawk --source", {"gawk", "--source", "BEGIN { print \"%f\" }"}, one, {}, {"gawk", "--source"}},
      {"a sed script", {"sed", "s/x/%f/"}, one, {}, {"sed"}},
      {"sed -e", {"sed", "-n", "-e", "s/x/%f/p"}, one, {}, {"sed", "-n", "-e"}},
      {"sed -ne and a data file", {"sed", "-ne", "s/x/y/p", "%f"}, one, {}, {"sed", "-ne", "s/x/y/p", evil}},
      {"a field separator e gives no program",
       {"awk", "-Fe", "-v", "x=1", "{ print \"%f\" }"},
       one,
       {},
       {"awk", "-Fe", "-v", "x=1"}},
      {"sed -i", {"sed", "-i", "s/x/%f/", "/etc/x"}, one, {}, {"sed", "-i", "/etc/x"}},
      {"sed --expression=", {"sed", "--expression=s/x/%f/", "/etc/x"}, one, {}, {"sed", "/etc/x"}},
      {"a sed script file", {"sed", "-f", "/usr/share/x.sed", "%f"}, one, {}, {"sed", "-f", "/usr/share/x.sed", evil}},
      {"behind env", {"/usr/bin/env", "python3", "-c", "print('%f')"}, one, {}, {"/usr/bin/env", "python3", "-c"}},
      {"behind busybox", {"busybox", "awk", "{ print \"%f\" }"}, one, {}, {"busybox", "awk"}},
      {"the entry's own name stays", {"python3", "-c", "print('%c')"}, one, {}, {"python3", "-c", "print('Editor')"}},
      {"no value given", {"python3", "-c", "print('%f')"}, {}, {}, {"python3", "-c"}},
  };
  // The "%c" row shows that the entry's own name still goes into program text; only file and URL
  // values are kept out.
  expect_expansions(cases);
}

// perl's read loop opens each operand with the two-argument open, which
// trims blanks at both ends, runs a name that ends in "|" and reads a leading
// "<", ">", "+", "|" or "-" as a mode: a value is given there only where the
// operand reads as the file it names.
TEST(ExpandFieldCodes, PerlOperandsAreOnlyPlainNames) {
  // A perl read loop (-ne) with a file operand, and the same command with that operand dropped.
  // The rows expect the dropped form whenever a value would not read as a plain file name.
  const Strings loop = {"perl", "-ne", "print", "%f"};
  const Strings bare = {"perl", "-ne", "print"};
  // A trailing ASCII blank (space, tab, line feed, carriage return, form feed or vertical tab) or
  // a trailing "|" drops the value. A blank that perl does not trim stays, and so does a "|" or a
  // blank inside the name. A "<", "|", "+" or blank that the entry writes before the code counts
  // as part of the operand. Within %F, only the names that fail are dropped.
  const ExpansionCase cases[] = {
      {"a trailing |", loop, {"/x;id|"}, {}, bare},
      {"a | and blanks after it", loop, {"/x;id| \t"}, {}, bare},
      {"a trailing space", loop, {"/a "}, {}, bare},
      {"a trailing tab", loop, {"/a\t"}, {}, bare},
      {"a trailing line feed", loop, {"/a\n"}, {}, bare},
      {"a trailing carriage return", loop, {"/a\r"}, {}, bare},
      {"a trailing form feed", loop, {"/a\f"}, {}, bare},
      {"a trailing vertical tab", loop, {"/a\v"}, {}, bare},
      {"a blank perl does not trim", loop, {"/a\xc2\xa0"}, {}, {"perl", "-ne", "print", "/a\xc2\xa0"}},
      {"a | inside", loop, {"/a|b"}, {}, {"perl", "-ne", "print", "/a|b"}},
      {"blanks inside", loop, {"/a b"}, {}, {"perl", "-ne", "print", "/a b"}},
      {"a plain name", loop, {"/a"}, {}, {"perl", "-ne", "print", "/a"}},
      {"a URL", {"perl", "-ne", "print", "%u"}, {}, {"a:b|"}, bare},
      {"a list keeps its plain names",
       {"perl", "-ne", "print", "%F"},
       {"/a", "/b|", "/c"},
       {},
       {"perl", "-ne", "print", "/a", "/c"}},
      // The operand as perl sees it, whatever of it is the entry's own.
      {"a mode before the value", {"perl", "-ne", "print", "<%f"}, {"/a"}, {}, bare},
      {"a pipe before the value", {"perl", "-ne", "print", "|%f"}, {"/a"}, {}, bare},
      {"a plus before the value", {"perl", "-ne", "print", "+%f"}, {"/a"}, {}, bare},
      {"a blank before the value", {"perl", "-ne", "print", " %f"}, {"/a"}, {}, bare},
      {"a script's operands", {"perl", "/usr/bin/tool", "%f"}, {"/x|"}, {}, {"perl", "/usr/bin/tool"}},
      {"the script itself", {"perl", "%f"}, {"/x|"}, {}, {"perl"}},
      {"after --", {"perl", "-e", "print <>", "--", "%f"}, {"/x|"}, {}, {"perl", "-e", "print <>", "--"}},
      {"behind env", {"env", "perl", "-pe", "1", "%f"}, {"/x|"}, {}, {"env", "perl", "-pe", "1"}},
      {"the entry's own operands stay",
       {"perl", "-ne", "print", "/etc/x|", "%f"},
       {"/a"},
       {},
       {"perl", "-ne", "print", "/etc/x|", "/a"}},
      // Other interpreters open their operands as the files they name.
      {"python", {"python3", "/usr/bin/tool.py", "%f"}, {"/x|"}, {}, {"python3", "/usr/bin/tool.py", "/x|"}},
      {"awk", {"awk", "{ print }", "%f"}, {"/x| "}, {}, {"awk", "{ print }", "/x| "}},
      {"sed", {"sed", "-n", "p", "%f"}, {"/x| "}, {}, {"sed", "-n", "p", "/x| "}},
      {"not perl", {"perlish", "-ne", "print", "%f"}, {"/x|"}, {}, {"perlish", "-ne", "print", "/x|"}},
  };
  // Operands of perl's script, perl's script name itself, operands after "--" and operands behind
  // env are checked the same way. The entry's own "/etc/x|" stays. python, awk, sed and "perlish"
  // keep the same values unchanged.
  expect_expansions(cases);
}

// A backquoted command is read twice by the shell: its text with the
// backslashes before "$", "`", "\" (and, within double quotes, '"') taken
// away, then as a command of its own. A field code in it becomes a reference
// written for that second reading and escaped for the first; the rest of
// the script stays byte for byte.
TEST(RewriteScript, NestedForms) {
  // A file name with a space, so a reference left unquoted would split it into two words.
  const Strings one = {"/a b"};
  const std::optional<std::string> icon;
  // Built from `one`, an empty list, the absent icon, the name "Editor" and the path; a %f that
  // the rewriter keeps becomes "${1}".
  const FieldValues values{one, {}, icon, "Editor", "/a.desktop"};
  struct Row {
    const char* name;
    std::string script;
    std::string want;
    std::size_t params;  // how many values the script got
    bool left_out;       // whether a value was left out
  };
  // Each row gives the rewritten script, how many values the script collected, and whether any
  // value was left out. Inside backquotes, the reference's "$" is written as "\$", and its quotes
  // are added or escaped to suit the reading it sits in. After a backslash of the entry's own, the
  // expected text breaks the line before the reference. "%%" inside backquotes becomes "%" and
  // collects no value.
  const Row rows[] = {
      {"backquotes in double quotes, the code in escaped quotes", R"~(echo "`dirname \"%f\"`")~",
       R"~(echo "`dirname \"\${1}\"`")~", 1, false},
      {"backquotes in double quotes, the code bare", R"~(echo "`dirname %f`")~", R"~(echo "`dirname \"\${1}\"`")~", 1,
       false},
      {"backquotes, the code bare", R"~(echo `dirname %f`)~", R"~(echo `dirname "\${1}"`)~", 1, false},
      {"backquotes, the code in escaped quotes", R"~(echo `dirname \"%f\"`)~", R"~(echo `dirname \""\${1}"\"`)~", 1,
       false},
      {"backquotes in backquotes", R"~(echo "`a \"\`b \\\"%f\\\"\`\"`")~", R"~(echo "`a \"\`b \\\"\\\${1}\\\"\`\"`")~",
       1, false},
      {"$( ) in backquotes", R"~(echo "`a \"$(b %f)\"`")~", R"~(echo "`a \"$(b \"\${1}\")\"`")~", 1, false},
      {"backquotes in $( ) in double quotes", R"~(echo "$(a `b %f`)")~", R"~(echo "$(a `b "\${1}"`)")~", 1, false},
      {"a code after a dollar sign in backquotes", R"~(echo "`a \"$%f\"`")~", R"~(echo "`a \"\\$\${1}\"`")~", 1, false},
      {"a code after a lone backslash", R"~(echo `a \%f`)~", "echo `a \\\\\n\"\\${1}\"`", 1, false},
      {"a code after an escaped backslash", R"~(echo "`a \\%f`")~", "echo \"`a \\\\\n\\\"\\${1}\\\"`\"", 1, false},
      {"%% in backquotes", R"~(echo "`printf 1%%`")~", R"~(echo "`printf 1%`")~", 0, false},
      // Left out.
      {"backquotes in ${ } in double quotes", R"~(echo "${x:-`a %f`}")~", R"~(echo "${x:-`a `}")~", 0, true},
      {"backquotes in arithmetic", R"~(echo $(( `a %f` )))~", R"~(echo $(( `a ` )))~", 0, true},
      {"an unterminated backquote", R"~(echo "`a %f)~", R"~(echo "`a )~", 0, true},
      {"a case in $( )", R"~(echo "$(case a in a) b %f;; esac)" %f)~", R"~(echo "$(case a in a) b ;; esac)" )~", 0,
       true},
      {"a case in a subshell", R"~((case a in a) b %f;; esac))~", R"~((case a in a) b ;; esac))~", 0, true},
      {"a here-document", "cat <<E\n%f\nE\necho %f", "cat <<E\n\nE\necho ", 0, true},
      {"a here-document in backquotes", "echo \"`cat <<E\n%f\nE`\" %f", "echo \"`cat <<E\n\nE`\" \"${1}\"", 1, true},
      {"an arithmetic command after a comment line", "# c\n(( %f ))", "# c\n((  ))", 0, true},
      // Not a here-document, not a case.
      {"a here-string", "cat <<<x; echo %f", "cat <<<x; echo \"${1}\"", 1, false},
      {"a shift in arithmetic", "echo $(( (1 << 2) )) %f", "echo $(( (1 << 2) )) \"${1}\"", 1, false},
      {"a case at the top level", "case a in a) echo %f;; esac", "case a in a) echo \"${1}\";; esac", 1, false},
      {"a case word inside a word", R"~(echo "$(echo showcase %f)")~", R"~(echo "$(echo showcase "${1}")")~", 1, false},
  };
  // Backquotes inside ${ } or arithmetic, an unterminated backquote, a case inside $( ) or a
  // subshell, a here-document body and an arithmetic command get no reference: the code is deleted
  // and left_out is set. In the top-level here-document row and the "$( )" case row, the later %f
  // is deleted too. After a here-document inside backquotes, the later %f still becomes "${1}".
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row passes 1 as the third argument, and the expected references start at "${1}".
    const RewrittenScript got = rewrite_script(r.script, values, 1);
    // The last rows show that "<<<", a "<<" inside $(( )), a case at the top level, and "case"
    // inside a longer word are nothing special, so the code there becomes "${1}".
    EXPECT_EQ(got.script, r.want);
    EXPECT_EQ(got.params.size(), r.params);
    EXPECT_EQ(got.left_out, r.left_out);
  }
}

// Without a field code a script comes out exactly as it went in, however
// its forms nest and whatever escapes they hold.
TEST(RewriteScript, ScriptsWithoutCodesRoundTrip) {
  const std::optional<std::string> icon;
  const FieldValues values{{}, {}, icon, "Editor", "/a.desktop"};
  // Each script must come back byte for byte, with no parameters and nothing left out. The scripts
  // include unterminated backquotes, a trailing backslash, backslash-newlines, a here-document,
  // $'…' quoting and a comment holding a backquote.
  const char* scripts[] = {
      R"~(echo "`dirname \"$1\"`")~",
      R"~(echo `a \"b\" \$c \\ \` \n`)~",
      R"~(echo "`a \"\`b \\\"c\\\"\`\"`")~",
      "echo `a \\\nb` \"`c \\\nd`\"",
      R"~(echo "$(a `b \`c\``)" '`' $'`\'' "${x:-`y`}")~",
      R"~(echo `a \)~",
      R"~(echo "`a)~",
      "cat <<E\n`\"\nE\necho \"$(case a in a) b;; esac)\"",
      R"~(x=$(( `a` + $(b) )) # `c)~",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    const RewrittenScript got = rewrite_script(s, values, 1);
    EXPECT_EQ(got.script, s);
    EXPECT_TRUE(got.params.empty());
    EXPECT_FALSE(got.left_out);
  }
}

TEST(FileUrl, Encoding) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/home/user/My File.txt", "file:///home/user/My%20File.txt"},
      {"/a-b_c.d~/e", "file:///a-b_c.d~/e"},
      {"relative/name", "file://relative/name"},
      {"/ü#?%", "file:///%C3%BC%23%3F%25"},
      {"https://example.org/a b", "https://example.org/a b"},
      {"", "file://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(file_url(c.in), c.want);
  }
}

// Candidates come in this order: the window class, the entry id, then the program's last path
// component, or the Flatpak id in the program's place. Each candidate appears once. The class is
// trimmed. A program that is "/" or "..", or an Exec that does not split, adds no program. With a
// Flatpak id, the flatpak command itself is not a candidate.
TEST(WindowIds, Candidates) {
  struct Case {
    const char* name;
    std::optional<std::string> wm_class;
    std::optional<std::string> flatpak;
    std::optional<std::string> exec;
    Strings want;
  };
  const Case cases[] = {
      {"class, id and program",
       std::string("Viewer"),
       {},
       std::string("/usr/bin/viewer %U"),
       {"Viewer", "app", "viewer"}},
      {"class is trimmed", std::string("  Viewer "), {}, {}, {"Viewer", "app"}},
      {"class equal to the id once", std::string("app"), {}, std::string("app"), {"app"}},
      {"Flatpak id instead of the program",
       {},
       std::string("org.viewer"),
       std::string("/usr/bin/flatpak run x"),
       {"app", "org.viewer"}},
      {"program of a root path gives nothing", {}, {}, std::string("/"), {"app"}},
      {"program .. gives nothing", {}, {}, std::string("../ %f"), {"app"}},
      {"unsplittable exec gives no program", {}, {}, std::string("\"viewer"), {"app"}},
      {"bare program name", {}, {}, std::string("viewer --x"), {"app", "viewer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than parsed, so each field takes exactly the row's value, untrimmed.
    DesktopEntry e;
    e.id = "app";
    e.name = "App";
    e.startup_wm_class = c.wm_class;
    e.flatpak = c.flatpak;
    e.exec = c.exec;
    EXPECT_EQ(window_ids(e), c.want);
  }
}

// The parsed StartupWMClass keeps its unescaped blanks as " Viewer ", and only window_ids trims
// them.
TEST(WindowIds, ClassStaysUntrimmedInTheEntry) {
  const auto e = parse("[Desktop Entry]\nStartupWMClass=\\sViewer\\s\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->startup_wm_class, std::optional<std::string>(" Viewer "));
  EXPECT_EQ(window_ids(*e), (Strings{"Viewer", "app"}));
}

}  // namespace
}  // namespace vemo::launcher::host

/*
 * Tests the TOML binding against fixed documents: record defaults, aliases, maps, enumerations,
 * array-form records and the exact error text. Most cases use one of two schemas. doc_type
 * describes a record with one field of each kind, and pairs_type a list of records with two
 * required keys. Each case binds through bind_document and compares either the whole rendered text
 * or only its last line. Other tests call parse directly to check key order and regions, the
 * nesting bound and the refusal of stray non-ASCII characters. Tests that call render on hand-made
 * errors cover unknown and out-of-range positions.
 */
#include "toml_bind/toml_bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vemo::launcher::toml_bind {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

enum class Color { Red, Green, Blue };

// s has a non-empty default so a test can tell a bound value from an untouched one.
struct Inner {
  std::string s = "s0";
  std::vector<std::string> l;
};

// Doc holds one field of each schema kind: plain, optional, nested record, aliased list,
// enumeration and map.
struct Doc {
  std::string name = "dflt";
  std::optional<std::string> opt;
  Inner inner;
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::map<std::string, std::string> env;
};

const Type<Doc>& doc_type() {
  // Built once in a function-local static; Record::type copies the record into a shared pointer,
  // so the local inner and color schemas may go out of scope after the lambda returns.
  static const Type<Doc> t = [] {
    const auto inner =
        Record<Inner>("Inner").field("s", &Inner::s, string()).field("l", &Inner::l, list(string())).type();
    const auto color = enumeration<Color>({{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}});
    return Record<Doc>("Doc")
        .field("name", &Doc::name, string())
        .optional("opt", &Doc::opt, string())
        .field("inner", &Doc::inner, inner)
        .aliased({"tags", "labels"}, &Doc::tags, list(string()))
        .field("color", &Doc::color, color)
        .field("env", &Doc::env, map(string()))
        .type();
  }();
  return t;
}

struct Pair {
  std::string a;
  std::string b;
};
struct Pairs {
  std::vector<Pair> pairs;
};

const Type<Pair>& pair_type() {
  // Both keys are required, so a one-item array fails with invalid length and a table without b
  // fails with missing field.
  static const Type<Pair> t =
      Record<Pair>("Pair").required("a", &Pair::a, string()).required("b", &Pair::b, string()).type();
  return t;
}

const Type<Pairs>& pairs_type() {
  static const Type<Pairs> t = Record<Pairs>("Pairs").field("pairs", &Pairs::pairs, list(pair_type())).type();
  return t;
}

// The message line of an error text: the last line.
std::string message_line(const std::string& text) {
  std::string body = text;
  if (body.ends_with('\n')) body.pop_back();
  // With a single line, rfind gives npos and npos + 1 wraps to 0, so the whole text comes back;
  // "a\nb\n" gives "b".
  return body.substr(body.rfind('\n') + 1);
}

// Each golden is the complete text render produces, gutter and carets included, so any layout
// change must update these strings.
TEST(TomlBindLayout, ErrorTextGoldens) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two-digit line number widens the gutter", "#1\n#2\n#3\n#4\n#5\n#6\n#7\n#8\n#9\n#10\nname = 5\n",
       "TOML parse error at line 11, column 8\n"
       "   |\n"
       "11 | name = 5\n"
       "   |        ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"non-ASCII before the value: column in characters, carets in bytes",
       "inner = { s = \"\xC3\xA4\", l = \"\xC3\xB6\" }\n",
       "TOML parse error at line 1, column 24\n"
       "  |\n"
       "1 | inner = { s = \"\xC3\xA4\", l = \"\xC3\xB6\" }\n"
       "  |                        ^^^^\n"
       "invalid type: string \"\xC3\xB6\", expected a sequence\n"},
      {"multi-line string: carets only under its first line", "name = \"x\"\ninner = \"\"\"\nred\ngreen\"\"\"\n",
       "TOML parse error at line 2, column 9\n"
       "  |\n"
       "2 | inner = \"\"\"\n"
       "  |         ^^^\n"
       "invalid type: string \"red\\ngreen\", expected struct Inner\n"},
      {"syntax error: the reader's own message at its position", "name = \"x\"\nname = \"y\"\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | name = \"y\"\n"
       "  |        ^\n"
       "Error while parsing key-value pair: cannot redefine existing string 'name'\n"},
      {"missing field inside an inline table points at the table", "pairs = [{a = \"x\"}]\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | pairs = [{a = \"x\"}]\n"
       "  |          ^^^^^^^^^\n"
       "missing field `b`\n"},
      {"a tab keeps its place and counts one column", "\tname = 5\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | \tname = 5\n"
       "  |         ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"byte order mark is not part of the line", "\xEF\xBB\xBFname = 5\n",
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | name = 5\n"
       "  |        ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"CRLF line ends are not shown", "a = 1\r\nname = true\r\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | name = true\n"
       "  |        ^^^^\n"
       "invalid type: boolean `true`, expected a string\n"},
      {"duplicate alias points at the second key", "tags = []\nlabels = []\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | labels = []\n"
       "  | ^^^^^^\n"
       "duplicate field `tags`\n"},
      {"invalid length points at the short array", "pairs = [[\"x\"]]\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | pairs = [[\"x\"]]\n"
       "  |          ^^^^^\n"
       "invalid length 1, expected struct Pair with 2 elements\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases for the Pairs schema begin with "pairs"; every other case binds with doc_type.
    const bool pairs = c.text.starts_with("pairs");
    const std::string err =
        pairs ? bind_document(c.text, pairs_type()).error() : bind_document(c.text, doc_type()).error();
    EXPECT_EQ(err, c.expected);
  }
}

TEST(TomlBindLayout, RootFailureHasNoPosition) {
  // The document itself is no key or value to point at.
  auto r = bind_document("a = \"x\"\n", pair_type());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `b`\n");
}

TEST(TomlBindLayout, UnknownPositionNamesThePath) {
  // Without a position the path is joined with dots and printed on its own line after the message.
  EXPECT_EQ(render("x = 1\n", BindError{"boom", Region{}, {"sandbox", "net"}}), "boom\nin `sandbox.net`\n");
  EXPECT_EQ(render("x = 1\n", BindError{"boom", Region{}, {}}), "boom\n");
  // With a position the path adds nothing.
  const Position p{1, 5};
  // Column 5 puts five spaces between the bar and the caret, and no "in `x`" line follows.
  EXPECT_THAT(render("x = 1\n", BindError{"boom", Region{p, p}, {"x"}}), EndsWith("|     ^\nboom\n"));
}

TEST(TomlBindLayout, PositionPastTheTextStillGetsOneCaret) {
  const Position p{7, 30};
  EXPECT_EQ(render("x = 1\n", BindError{"end", Region{p, p}, {}}),
            "TOML parse error at line 7, column 30\n  |\n7 | \n  |" + std::string(30, ' ') + "^\nend\n");
}

TEST(TomlBindLayout, ControlCharactersOfTheSourceAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown_line;
  };
  const std::vector<Case> cases = {
      // TOML allows C1 characters in comments; a terminal may act on them.
      {"C1 character in a comment",
       "name = 5 # \xC2\x9B"
       "31m\n",
       "1 | name = 5 # \\u{9b}31m\n"},
      // A raw escape is a syntax error whose line is shown.
      {"escape in a string", "name = \"a\x1b[31mb\"\n", "1 | name = \"a\\u{1b}[31mb\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_document(c.text, doc_type());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.shown_line));
    // Only line feeds may fall below 0x20 in these outputs; neither source contains a tab.
    for (unsigned char ch : r.error()) {
      EXPECT_TRUE(ch >= 0x20 || ch == '\n') << "raw control byte " << int(ch);
    }
    // The raw byte sequence from the comment must not survive anywhere in the error text.
    EXPECT_EQ(r.error().find("\xC2\x9B"), std::string::npos);
  }
}

// Each case binds a whole document with doc_type and checks only the fields it is about.
TEST(TomlBind, BindsRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Doc&)> check;
  };
  const std::vector<Case> cases = {
      {"empty document takes every default", "",
       [](const Doc& d) {
         EXPECT_EQ(d.name, "dflt");
         EXPECT_FALSE(d.opt);
         EXPECT_EQ(d.inner.s, "s0");
         EXPECT_EQ(d.color, Color::Red);
       }},
      {"keys the schema does not list are skipped with their values",
       "zzz = 1979-05-27\nname = \"n\"\n[other]\nx = { y = [1, {z = true}] }\n[inner]\nextra = [1, 2]\ns = \"v\"\n",
       [](const Doc& d) {
         EXPECT_EQ(d.name, "n");
         EXPECT_EQ(d.inner.s, "v");
       }},
      {"a block written as an array of its values, extras ignored", "inner = [\"v\", [\"a\", \"b\"], 99, {}]\n",
       [](const Doc& d) {
         // bind_array walks the two declared fields only, so the items 99 and {} beyond them are
         // never bound.
         EXPECT_EQ(d.inner.s, "v");
         EXPECT_EQ(d.inner.l, (std::vector<std::string>{"a", "b"}));
       }},
      {"a short array leaves the later keys at their defaults", "inner = []\n",
       [](const Doc& d) { EXPECT_EQ(d.inner.s, "s0"); }},
      {"dotted keys fill a block", "inner.s = \"dot\"\n", [](const Doc& d) { EXPECT_EQ(d.inner.s, "dot"); }},
      {"a written block keeps defaults for its absent keys", "[inner]\nl = [\"x\"]\n",
       [](const Doc& d) {
         // The header table goes through bind_table, which starts from R{}, so the unwritten s
         // keeps "s0".
         EXPECT_EQ(d.inner.s, "s0");
         EXPECT_EQ(d.inner.l, std::vector<std::string>{"x"});
       }},
      {"any string form binds", "name = '''\nlit'''\nopt = ''\n",
       [](const Doc& d) {
         // A multi-line literal string drops the line break right after its opening quotes, so the
         // value is "lit".
         EXPECT_EQ(d.name, "lit");
         // An empty string still sets the optional; only an absent key leaves it unset.
         EXPECT_EQ(d.opt, "");
       }},
      {"second name of an aliased key", "labels = [\"a\", \"a\"]\n",
       [](const Doc& d) {
         // Repeated values are kept; only two names of one field in the same table are refused.
         EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "a"}));
       }},
      {"map entries sorted by name", "[env]\nb = \"1\"\na = \"2\"\n",
       [](const Doc& d) {
         ASSERT_EQ(d.env.size(), 2u);
         // std::map orders by key, so a comes first although b was written first.
         EXPECT_EQ(d.env.begin()->first, "a");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_document(c.text, doc_type());
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
}

// Only the last line of each text is compared, plus a check that every failure carries a position.
TEST(TomlBind, FailureMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The reader sorts keys by name; the first failure in the file wins.
      {"keys bound in file order", "tags = 1\nname = 2\n", "invalid type: integer `1`, expected a sequence"},
      {"float keeps its decimal point", "name = 1.0\n", "invalid type: floating point `1.0`, expected a string"},
      {"float", "name = -2.5\n", "invalid type: floating point `-2.5`, expected a string"},
      {"boolean", "name = false\n", "invalid type: boolean `false`, expected a string"},
      {"array", "name = [\"x\"]\n", "invalid type: sequence, expected a string"},
      {"table", "name = {}\n", "invalid type: map, expected a string"},
      {"date-time", "name = 1979-05-27T07:32:00Z\n", "invalid type: map, expected a string"},
      {"string quoted in debug form", "inner = \"a\\\"b\\\\c\\t\"\n",
       "invalid type: string \"a\\\"b\\\\c\\t\", expected struct Inner"},
      {"list element of the wrong type", "tags = [\"a\", 2]\n", "invalid type: integer `2`, expected a string"},
      {"map value of the wrong type", "env = { k = 1 }\n", "invalid type: integer `1`, expected a string"},
      {"map as an array", "env = []\n", "invalid type: sequence, expected a map"},
      {"error inside an array-form block", "inner = [1]\n", "invalid type: integer `1`, expected a string"},
      {"first missing required key in declaration order", "pairs = [{}]\n", "missing field `a`"},
      {"required keys in an array of tables", "[[pairs]]\na = \"1\"\nb = \"2\"\n[[pairs]]\nb = \"3\"\n",
       "missing field `a`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // find rather than starts_with, since one case opens with the header [[pairs]].
    const bool pairs = c.text.find("pairs") != std::string::npos;
    auto err = pairs ? bind_document(c.text, pairs_type()).error() : bind_document(c.text, doc_type()).error();
    EXPECT_EQ(message_line(err), c.message) << err;
    // All these failures point at a key or value, so the position line always comes first.
    EXPECT_TRUE(err.starts_with("TOML parse error at line ")) << err;
  }
}

// Covers both written forms of a variant and each rejection bind_variant makes.
TEST(TomlBind, EnumeratedValues) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Color> value;  // nullopt: fails with `message`
    std::string message;
  };
  const std::string names = "expected one of `red`, `green`, `blue`";
  const std::vector<Case> cases = {
      {"string", "color = \"green\"", Color::Green, ""},
      {"inline table with an empty table", "color = { blue = {} }", Color::Blue, ""},
      {"inline table with an empty array", "color = { blue = [] }", Color::Blue, ""},
      {"header table with an empty table", "[color]\ngreen = {}", Color::Green, ""},
      {"header table of the variant", "[color.green]", Color::Green, ""},
      {"names are case-sensitive", "color = \"Green\"", std::nullopt, "unknown variant `Green`, " + names},
      {"unknown name in table form", "color = { nope = {} }", std::nullopt, "unknown variant `nope`, " + names},
      {"no entry", "color = {}", std::nullopt, "wanted exactly 1 element, found 0 elements"},
      {"two entries", "color = { red = {}, blue = {} }", std::nullopt, "wanted exactly 1 element, more than 1 element"},
      {"integer", "color = 1", std::nullopt, "wanted string or table"},
      {"array", "color = []", std::nullopt, "wanted string or table"},
      {"boolean", "color = true", std::nullopt, "wanted string or table"},
      {"date-time", "color = 07:32:00", std::nullopt, "wanted string or table"},
      {"content integer", "color = { red = 1 }", std::nullopt, "expected table, found integer"},
      {"content float", "color = { red = 0.5 }", std::nullopt, "expected table, found float"},
      {"content string", "color = { red = \"\" }", std::nullopt, "expected table, found string"},
      {"content boolean", "color = { red = false }", std::nullopt, "expected table, found boolean"},
      {"content date-time", "color = { red = 1979-05-27 }", std::nullopt, "expected table, found datetime"},
      {"content non-empty table", "color = { red = { x = 1 } }", std::nullopt, "expected empty table"},
      {"content non-empty array", "color = { red = [1] }", std::nullopt, "expected empty table"},
      {"content inline array of tables", "color = { red = [{}] }", std::nullopt, "expected empty table"},
      {"content array of tables", "[[color.red]]", std::nullopt, "expected empty array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_document(c.text, doc_type());
    // Successful cases compare the bound color; failing cases compare the message line.
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->color, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message_line(r.error()), c.message) << r.error();
    }
  }
}

TEST(TomlBind, TwoNamesAreListedWithOr) {
  enum class P { ViaHost, Deny };
  const auto t = enumeration<P>({{"via-host", P::ViaHost}, {"deny", P::Deny}});
  // Binding the value itself, without bind_document, lets the test compare the bare message
  // without render's layout.
  auto root = parse("x = \"Deny\"");
  ASSERT_TRUE(root);
  auto r = t.bind(root->entries.at(0).value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown variant `Deny`, expected `via-host` or `deny`");
}

// Checks that entries keep file order rather than name order, and the recorded regions.
TEST(TomlBind, KeysKeepFileOrderAndRegions) {
  auto root = parse("zeta = 1\n[alpha]\nb = 2\na = 3\n");
  ASSERT_TRUE(root);
  // The root table has no source region.
  EXPECT_FALSE(root->region.known());
  ASSERT_EQ(root->entries.size(), 2u);
  EXPECT_EQ(root->entries[0].key, "zeta");
  EXPECT_EQ(root->entries[1].key, "alpha");
  const Value& alpha = root->entries[1].value;
  ASSERT_EQ(alpha.entries.size(), 2u);
  EXPECT_EQ(alpha.entries[0].key, "b");
  EXPECT_EQ(alpha.entries[0].key_region.begin, (Position{3, 1}));
  EXPECT_EQ(alpha.entries[0].value.region.begin, (Position{3, 5}));
  EXPECT_EQ(alpha.entries[0].value.region.end, (Position{3, 6}));
}

TEST(TomlBind, NestingIsBoundedBeforeTheReaderSeesIt) {
  // dotted(3) yields "a.a.a", a key n levels deep.
  auto dotted = [](std::size_t n) {
    std::string s = "a";
    for (std::size_t i = 1; i < n; ++i) s += ".a";
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> deep = {
      {"dotted key", dotted(100000) + " = 1\n"},
      {"dotted key with blanks and quotes", "[x]\n" + dotted(600) + " . \"q\" . " + dotted(600) + " = 1\n"},
      {"table header", "[" + dotted(100000) + "]\n"},
      {"array-of-tables header", "[[" + dotted(600) + "]]\n"},
      {"header then dotted key", "[" + dotted(400) + "]\n" + dotted(400) + " = 1\n"},
      {"inline tables", "x = " + std::string(100000, '{') + "\n"},
      {"keys inside inline tables", "x = { " + dotted(1100) + " = 1 }\n"},
  };
  for (const Case& c : deep) {
    SCOPED_TRACE(c.name);
    // Only parse is called, so the depth limit must be enforced while parsing, before any schema
    // runs.
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "keys and values nest more than 1024 levels deep");
    EXPECT_TRUE(r.error().region.known());
  }

  // Dots in strings, comments and numbers are no keys.
  std::string floats = "f = [";
  // Five thousand floats put 5000 dots on one line; dots inside numbers must not count toward
  // nesting.
  for (int i = 0; i < 5000; ++i) floats += "1.5, ";
  floats += "]\n";
  const std::string dots(5000, '.');
  const std::vector<Case> fine = {
      {"floats", floats},
      {"basic string", "s = \"" + dots + "\"\n"},
      {"escaped quote in a string", "s = \"\\\"" + dots + "\"\n"},
      {"literal string", "s = '" + dots + "'\n"},
      {"multi-line strings", "s = \"\"\"\n" + dots + "\n\"\"\"\nt = '''\n" + dots + "\n'''\n"},
      {"comment", "# " + dots + "\n"},
      {"quoted key", "\"" + dots + "\" = 1\n"},
      {"key just inside the bound", dotted(1000) + " = 1\n"},
      {"header and key just inside the bound", "[[" + dotted(200) + "]]\n" + dotted(600) + " = 1\n"},
  };
  for (const Case& c : fine) {
    SCOPED_TRACE(c.name);
    // Binding with doc_type succeeds because keys the schema does not list are skipped.
    auto r = bind_document(c.text, doc_type());
    EXPECT_TRUE(r) << r.error();
  }
}

// The reader's lookup of non-ASCII blanks has two ranges of code points it
// does not handle (U+00A1..U+0499 and U+FB26..U+FEFE), and a character from
// them where a blank may stand sent it into undefined behaviour. Each is no
// blank, so the text is refused like any other stray character.
TEST(TomlBind, NonAsciiCharactersWhereABlankMayStandAreRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"U+00A1 after a value", "a = 1\u00A1\n"},      {"U+0499 after a value", "a = \"x\"\u0499\n"},
      {"U+FB26 after a key", "a\uFB26= 1\n"},         {"U+FEFE before a key", "\uFEFEa = 1\n"},
      {"U+00E9 after a table header", "[t]\u00E9\n"}, {"U+0400 after an equals sign", "a =\u0400 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text must be refused by parse with a position and some message; the wording is not
    // fixed here.
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().region.known());
    EXPECT_FALSE(r.error().message.empty());
  }
  // The same characters inside strings and comments are text.
  auto r = parse("a = \"\u00A1\uFEFE\" # \u0499\uFB26\n");
  // This parse must succeed; on failure the reader's message is printed.
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace vemo::launcher::toml_bind

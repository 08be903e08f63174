// The capability-file reader: bytes in, the list or the fault out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include <utility>

#include "base/log.h"
#include "capabilities/capabilities.h"
#include "capabilities/test_support.h"
#include "harness.h"
#include "not_a_file.h"

namespace vemo::launcher::capabilities {
namespace {

using test::grant;
using ::testing::HasSubstr;

// The subject of every built element: the CapSubject variant Principal, whose data is the
// CapPrincipal variant App with the text "a". It holds no `,"` sequence, which element_without
// relies on when it searches for the end of the subject pair.
constexpr std::string_view kAppA = R"({"Principal":{"App":"a"}})";

// The smallest valid element, its fields in order; `key` (when given) is
// replaced by `value`, or added after the others when it is not one of them.
std::string element(const std::string& key = "", const std::string& value = "") {
  // The four required fields, in the order of names::kOverrideKeys. Each value is JSON text pasted
  // in unquoted, so a value may be any JSON, or even several members, as in the duplicate-key
  // cases below.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"subject", std::string(kAppA)}, {"scope", R"("Workspace")"}, {"effect", R"("Grant")"}, {"verb", R"("Read")"}};
  bool replaced = false;
  // No field name is empty, so the default key "" replaces nothing here and, by the check after
  // the loop, adds nothing either.
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  // A key outside the four is appended last, e.g. element("granted_by", "null") ends with
  // ,"granted_by":null}. A value such as "a","id":"b" passed with key id yields two id members,
  // which is how the duplicate-key faults are written.
  if (!key.empty() && !replaced) fields.emplace_back(key, value);
  // Joined without white space, so element() is exactly the one-line text pinned by
  // BuildsWhatTheTablesAssume.
  std::string s = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += ",";
    s += "\"" + fields[i].first + "\":" + fields[i].second;
  }
  return s + "}";
}

std::string element_without(const std::string& key) {
  std::string s = element();
  const std::string pair_text = "\"" + key + "\":";
  // key must be one of the four fields element() writes; its pair runs from the quoted key up to
  // the next `,"`, where the following pair starts.
  const auto start = s.find(pair_text);
  auto stop = s.find(",\"", start + 1);
  // The last pair has no following `,"`, so it ends at the closing brace.
  if (stop == std::string::npos) stop = s.size() - 1;
  // The comma after the pair is erased with it when there is one. For "verb", the last pair, stop
  // is the closing brace, so only the pair goes and the text is left as ..."effect":"Grant",} with
  // a comma before the brace.
  s.erase(start, stop - start + (s[stop] == ',' ? 1 : 0));
  // That dangling comma, two bytes from the end, is removed here, giving ..."effect":"Grant"}.
  if (s[s.size() - 2] == ',') s.erase(s.size() - 2, 1);
  return s;
}

std::string doc(std::initializer_list<std::string> elements) {
  std::string s = "[";
  for (const std::string& e : elements) {
    // A size above one means an element already follows the opening bracket; with no elements the
    // result is "[]".
    if (s.size() > 1) s += ",";
    s += e;
  }
  return s + "]";
}

// The element that element() reads as.
CapOverride base() { return grant("a", Scope::workspace(), CapVerb::Read); }

// o is taken by value, so the edit changes a copy and base() or any other source is left as it
// was.
CapOverride with(CapOverride o, auto&& edit) {
  edit(o);
  return o;
}

// The tables below build their documents from these helpers, so their exact text is fixed here; a
// change to element() that reorders or spaces the pairs fails here first.
TEST(CapElementBuilder, BuildsWhatTheTablesAssume) {
  EXPECT_EQ(element(), R"({"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"Grant","verb":"Read"})");
  EXPECT_EQ(element_without("verb"), R"({"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"Grant"})");
  EXPECT_EQ(element_without("subject"), R"({"scope":"Workspace","effect":"Grant","verb":"Read"})");
}

// name labels the case in SCOPED_TRACE; want is the whole expected list, in file order.
struct Accepted {
  const char* name;
  std::string json;
  std::vector<CapOverride> want;
};

TEST(ParseOverrides, AcceptsEveryFormItDocuments) {
  UserKey key{};
  // Byte i is i*8+7, so the bytes run 7, 15, … up to 31*8+7 = 255, the top of the u8 range that
  // read_user_key accepts.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8 + 7);
  std::string key_json = "[";
  for (std::size_t i = 0; i < key.size(); ++i) key_json += (i ? "," : "") + std::to_string(key[i]);
  key_json += "]";

  // Every field is set away from what element() gives, so one value checks all seven; it is read
  // from an object in both key orders and from the seven-value array form.
  const CapOverride full{.subject = CapSubject::role(RoleKind::Owner),
                         .scope = Scope::fs_path("/x"),
                         .effect = CapEffect::Restrict,
                         .verb = CapVerb::Admin,
                         .id = "o-1",
                         .expiry = CapExpiry::at_unix(5),
                         .granted_by = CapPrincipal::person("p")};
  // The sixteen bytes match the hex digits of the ResourceInstance texts in the last case, where
  // four spellings must each read as this one scope.
  const CapOverride instance = with(base(), [](CapOverride& o) {
    o.scope = Scope::resource_instance(
        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  });
  // In the null granted_by array case, an empty id and {"Never":null} are expected to equal
  // base(). The AtUnix bound 18446744073709551615 is 2^64 − 1, the largest value that arrives as
  // Unsigned. The NUL case builds its expectation with an explicit length of 3, since a C string
  // would end at the NUL.
  const Accepted cases[] = {
      {"empty array", "[]", {}},
      {"white space around and inside", " \t\r\n[ \n]\n ", {}},
      {"optional keys omitted", doc({element()}), {base()}},
      {"every key in field order",
       R"([{"subject":{"Role":"Owner"},"scope":{"FsPath":"/x"},"effect":"Restrict","verb":"Admin","id":"o-1","expiry":{"AtUnix":5},"granted_by":{"Person":"p"}}])",
       {full}},
      {"every key in reverse order",
       R"([{"granted_by":{"Person":"p"},"expiry":{"AtUnix":5},"id":"o-1","verb":"Admin","effect":"Restrict","scope":{"FsPath":"/x"},"subject":{"Role":"Owner"}}])",
       {full}},
      {"granted_by null is absent", doc({element("granted_by", "null")}), {base()}},
      {"array form with four values", R"([[{"Principal":{"App":"a"}},"Workspace","Grant","Read"]])", {base()}},
      {"array form with seven values",
       R"([[{"Role":"Owner"},{"FsPath":"/x"},"Restrict","Admin","o-1",{"AtUnix":5},{"Person":"p"}]])",
       {full}},
      {"array form with a null granted_by",
       R"([[{"Principal":{"App":"a"}},"Workspace","Grant","Read","",{"Never":null},null]])",
       {base()}},
      {"both forms in one file, order kept",
       doc({element("verb", R"("Write")"), R"([{"Principal":{"App":"a"}},"Workspace","Grant","Admin"])",
            element("verb", R"("Comment")")}),
       {with(base(), [](CapOverride& o) { o.verb = CapVerb::Write; }),
        with(base(), [](CapOverride& o) { o.verb = CapVerb::Admin; }),
        with(base(), [](CapOverride& o) { o.verb = CapVerb::Comment; })}},
      {"user key of 32 bytes",
       doc({element("subject", R"({"User":)" + key_json + "}")}),
       {with(base(), [&](CapOverride& o) { o.subject = CapSubject::user(key); })}},
      {"action object, keys in either order",
       doc({element("scope", R"({"Action":{"app":"x","action":"open"}})"),
            element("scope", R"({"Action":{"action":"open","app":"x"}})")}),
       {with(base(), [](CapOverride& o) { o.scope = Scope::action("x", "open"); }),
        with(base(), [](CapOverride& o) { o.scope = Scope::action("x", "open"); })}},
      {"action as a two-element array",
       doc({element("scope", R"({"Action":["x","open"]})")}),
       {with(base(), [](CapOverride& o) { o.scope = Scope::action("x", "open"); })}},
      {"workspace as a one-key object", doc({element("scope", R"({"Workspace":null})")}), {base()}},
      {"AtUnix at both ends of its range",
       doc({element("expiry", R"({"AtUnix":0})"), element("expiry", R"({"AtUnix":18446744073709551615})")}),
       {with(base(), [](CapOverride& o) { o.expiry = CapExpiry::at_unix(0); }),
        with(base(), [](CapOverride& o) { o.expiry = CapExpiry::at_unix(18446744073709551615u); })}},
      {"escapes and non-ASCII text",
       doc({element("id", R"("\"\\\t\u0001\/\u00e9é\ud83d\ude00")")}),
       {with(base(), [](CapOverride& o) { o.id = "\"\\\t\x01/\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80"; })}},
      {"a NUL escape is kept",
       doc({element("id", R"("a\u0000b")")}),
       {with(base(), [](CapOverride& o) { o.id = std::string("a\0b", 3); })}},
      {"resource instance in upper case, in braces, as a URN and without hyphens",
       doc({element("scope", R"({"ResourceInstance":"00112233-4455-6677-8899-AABBCCDDEEFF"})"),
            element("scope", R"({"ResourceInstance":"{00112233-4455-6677-8899-aabbccddeeff}"})"),
            element("scope", R"({"ResourceInstance":"urn:uuid:00112233-4455-6677-8899-aabbccddeeff"})"),
            element("scope", R"({"ResourceInstance":"00112233445566778899AABBCCDDEEFF"})")}),
       std::vector<CapOverride>(4, instance)},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    auto got = parse_overrides(c.json);
    // ASSERT stops at the first refused case and prints its message; EXPECT_EQ then compares the
    // whole list, count and order included.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each variant of each enumeration, by name as a string and as a one-key
// object (null data where it has none), at the place the file uses it.
TEST(ParseOverrides, ReadsEveryVariantOfEveryEnumeration) {
  // Where an enumeration appears in an element: its value is wrapped in prefix and suffix and put
  // under key, and index recovers the variant position from the parsed override.
  struct Slot {
    const char* enumeration;
    std::vector<std::string_view> names;
    bool unit;  // false: the variants carry a text
    std::string key;
    std::string prefix, suffix;  // around the enumeration's value
    // Must give i for names[i], so each names list follows the order of the names:: table whose
    // index the reader casts from.
    std::function<std::size_t(const CapOverride&)> index;
  };
  // An empty name keeps a position whose variant is not a plain unit or text variant: CapExpiry's
  // AtUnix takes a number, and Scope's Workspace, ResourceType, ResourceInstance and Action at 0,
  // 2, 3 and 7 have their own reads in read_scope. The granter slot has no wrapper because
  // granted_by holds a CapPrincipal directly.
  const Slot slots[] = {
      {"CapEffect",
       {"Grant", "Restrict"},
       true,
       "effect",
       "",
       "",
       [](const CapOverride& o) { return static_cast<std::size_t>(o.effect); }},
      {"CapVerb",
       {"Read", "Comment", "Write", "Invite", "Admin"},
       true,
       "verb",
       "",
       "",
       [](const CapOverride& o) { return static_cast<std::size_t>(o.verb); }},
      {"CapExpiry",
       {"Never", "", "EndOfSession", "AfterUse"},
       true,
       "expiry",
       "",
       "",
       [](const CapOverride& o) { return o.expiry.value.index(); }},
      {"RoleKind",
       {"Owner", "Editor", "Commenter", "Viewer", "Denied"},
       true,
       "subject",
       R"({"Role":)",
       "}",
       [](const CapOverride& o) { return static_cast<std::size_t>(std::get<CapSubject::Role>(o.subject.value).role); }},
      {"ResourceKind",
       {"Note", "File", "Cluster", "Kanban", "ChatLog"},
       true,
       "scope",
       R"({"ResourceType":)",
       "}",
       [](const CapOverride& o) {
         // std::get throws std::bad_variant_access if the scope was read as another alternative,
         // so a wrong variant fails the case instead of yielding a position.
         return static_cast<std::size_t>(std::get<Scope::ResourceType>(o.scope.value).kind);
       }},
      {"CapPrincipal as subject",
       {"Person", "App", "Agent", "Token", "Room"},
       false,
       "subject",
       R"({"Principal":)",
       "}",
       [](const CapOverride& o) {
         // The principal's kind is the tag index that read_principal cast to CapPrincipal::Kind.
         return static_cast<std::size_t>(std::get<CapSubject::Principal>(o.subject.value).principal.kind);
       }},
      {"CapPrincipal as granter",
       {"Person", "App", "Agent", "Token", "Room"},
       false,
       "granted_by",
       "",
       "",
       [](const CapOverride& o) { return static_cast<std::size_t>(o.granted_by.value().kind); }},
      {"Scope with a text",
       {"", "App", "", "", "FsPath", "Device", "NetHost", "", "Room", "FsRecord"},
       false,
       "scope",
       "",
       "",
       [](const CapOverride& o) { return o.scope.value.index(); }},
  };
  for (const Slot& slot : slots) {
    for (std::size_t i = 0; i < slot.names.size(); ++i) {
      // Placeholder positions are skipped, but i still counts them, so later names keep their
      // index.
      if (slot.names[i].empty()) continue;  // read by other tests
      const std::string name(slot.names[i]);
      std::vector<std::string> forms;
      if (slot.unit) {
        // A unit variant is read both as a bare name and as a one-key object whose data is null,
        // e.g. "Grant" and {"Grant":null}.
        forms = {"\"" + name + "\"", "{\"" + name + "\":null}"};
      } else {
        // A variant carrying text has only the object form; read_tag refuses its bare name as a
        // unit variant.
        forms = {"{\"" + name + "\":\"t\"}"};
      }
      for (const std::string& form : forms) {
        // For RoleKind and i = 0 the subject becomes {"Role":"Owner"}, then
        // {"Role":{"Owner":null}}.
        const std::string json = doc({element(slot.key, slot.prefix + form + slot.suffix)});
        SCOPED_TRACE(std::string(slot.enumeration) + ": " + json);
        auto got = parse_overrides(json);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // ASSERT, so (*got)[0] below is read only when the list holds exactly one override.
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(slot.index((*got)[0]), i);
      }
    }
  }
}

// fault need only be a substring of the message, which also ends with the position.
struct Refused {
  const char* name;
  std::string json;
  std::string fault;  // part of the description
};

TEST(ParseOverrides, RefusesTheWholeFileForAnyFault) {
  // key31 holds 0 to 30 and key33 0 to 32; key256 holds 32 entries, all 1 but the sixth, 256, the
  // smallest value above the u8 range.
  std::string key31 = "[", key33 = "[", key256 = "[";
  for (int i = 0; i < 33; ++i) {
    if (i < 31) key31 += (i ? "," : "") + std::to_string(i);
    key33 += (i ? "," : "") + std::to_string(i);
    if (i < 32) key256 += (i ? "," : "") + std::string(i == 5 ? "256" : "1");
  }
  key31 += "]";
  key33 += "]";
  key256 += "]";
  // A valid element placed around a faulty one, to show that a single bad element refuses the
  // whole file.
  const std::string good = element();
  // Some cases pin choices of the reader: -0 reaches it as a signed integer 0 and is refused like
  // -1; 2^64 arrives as a float token of digits only and gets read_u64's "invalid value" text; a
  // repeated key inside an enumeration object counts as a second key, since the tree keeps every
  // member; comments fail because sax_parse is called with ignore_comments false; a byte order
  // mark is refused before lexing.
  const Refused cases[] = {
      // Not a list.
      {"an object", "{}", "invalid type: map, expected a sequence"},
      {"null", "null", "invalid type: null, expected a sequence"},
      {"a string", R"("[]")", R"(invalid type: string "[]", expected a sequence)"},
      {"an empty file", "", "unexpected end of input"},
      {"only white space", " \n ", "unexpected end of input"},
      // Not strict JSON.
      {"a byte order mark", "\xEF\xBB\xBF[]", "byte order mark"},
      {"a second value", "[] []", "expected end of input"},
      {"a trailing comma in the list", "[" + good + ",]", "unexpected ']'"},
      {"a trailing comma in an object", R"([{"subject":{"Role":"Owner"},}])", "unexpected '}'"},
      {"a line comment", "// grants\n[]", "syntax error"},
      {"a block comment", "[/* none */]", "syntax error"},
      {"an unclosed list", "[" + good, "unexpected end of input"},
      {"single quotes", "['x']", "syntax error"},
      {"invalid UTF-8 in a string", doc({element("id", "\"\xff\"")}), "invalid string"},
      {"a lone surrogate escape", doc({element("id", R"("\ud800")")}), "surrogate"},
      {"a raw control character in a string", doc({element("id", "\"a\tb\"")}), "control character"},
      {"a leading zero", doc({element("expiry", R"({"AtUnix":01})")}), "syntax error"},
      // Elements that are not overrides.
      {"one element lacking verb among valid ones", doc({good, element_without("verb"), good}), "missing field `verb`"},
      {"lacking subject", doc({element_without("subject")}), "missing field `subject`"},
      {"lacking scope", doc({element_without("scope")}), "missing field `scope`"},
      {"lacking effect", doc({element_without("effect")}), "missing field `effect`"},
      {"an extra key", doc({element("note", R"("hi")")}),
       "unknown field `note`, expected one of `subject`, `scope`, `effect`, `verb`, `id`, "
       "`expiry`, `granted_by`"},
      {"a key given twice", doc({element("id", R"("a","id":"b")")}), "duplicate field `id`"},
      {"a required key given twice", doc({element("verb", R"("Read","verb":"Admin")")}), "duplicate field `verb`"},
      {"a key in other letter case", doc({element("Verb", R"("Read")")}), "unknown field `Verb`"},
      {"an element that is a string", R"(["Grant"])", "expected struct CapOverride"},
      {"an element that is null", "[null]", "invalid type: null, expected struct CapOverride"},
      {"null subject", doc({element("subject", "null")}), "invalid type: null, expected enum CapSubject"},
      {"null scope", doc({element("scope", "null")}), "invalid type: null, expected enum Scope"},
      {"null effect", doc({element("effect", "null")}), "invalid type: null, expected enum CapEffect"},
      {"null verb", doc({element("verb", "null")}), "invalid type: null, expected enum CapVerb"},
      {"null id", doc({element("id", "null")}), "invalid type: null, expected a string"},
      {"null expiry", doc({element("expiry", "null")}), "invalid type: null, expected enum CapExpiry"},
      {"array form with three values", R"([[{"Principal":{"App":"a"}},"Workspace","Grant"]])",
       "invalid length 3, expected struct CapOverride with 7 elements"},
      {"array form with eight values",
       R"([[{"Principal":{"App":"a"}},"Workspace","Grant","Read","","Never",null,null]])",
       "invalid length 8, expected struct CapOverride with 7 elements"},
      {"array form with an expiry null", R"([[{"Principal":{"App":"a"}},"Workspace","Grant","Read","",null]])",
       "invalid type: null, expected enum CapExpiry"},
      // Enumerations.
      {"a data variant as a bare string", doc({element("scope", R"("FsPath")")}),
       "invalid type: unit variant, expected newtype variant"},
      {"action as a bare string", doc({element("scope", R"("Action")")}),
       "invalid type: unit variant, expected struct variant Scope::Action"},
      {"a scope object with two keys", doc({element("scope", R"({"FsPath":"/a","Device":"camera"})")}),
       "invalid type: map with more than one key, expected enum Scope"},
      {"a scope object with the same key twice", doc({element("scope", R"({"FsPath":"/a","FsPath":"/b"})")}),
       "map with more than one key"},
      {"an enumeration object with no key", doc({element("scope", "{}")}),
       "invalid type: map with no key, expected variant identifier"},
      {"an unknown variant", doc({element("effect", R"("Allow")")}),
       "unknown variant `Allow`, expected one of `Grant`, `Restrict`"},
      {"a variant name in other letter case", doc({element("verb", R"("read")")}), "unknown variant `read`"},
      {"a unit variant with data", doc({element("effect", R"({"Grant":1})")}),
       "invalid type: integer `1`, expected null"},
      {"an enumeration as a number", doc({element("verb", "2")}), "invalid type: integer `2`, expected enum CapVerb"},
      {"an enumeration as a list", doc({element("verb", R"(["Read"])")}),
       "invalid type: sequence, expected enum CapVerb"},
      {"a role that is not a RoleKind", doc({element("subject", R"({"Role":"Admin"})")}),
       "unknown variant `Admin`, expected one of `Owner`, `Editor`, `Commenter`, `Viewer`, "
       "`Denied`"},
      {"a resource kind that is not one", doc({element("scope", R"({"ResourceType":"Folder"})")}),
       "unknown variant `Folder`"},
      {"a principal as a bare string", doc({element("subject", R"({"Principal":"alice"})")}),
       "unknown variant `alice`, expected one of `Person`, `App`, `Agent`, `Token`, `Room`"},
      {"a principal kind as a bare string", doc({element("subject", R"({"Principal":"App"})")}),
       "invalid type: unit variant, expected newtype variant"},
      {"a principal whose text is a number", doc({element("subject", R"({"Principal":{"App":7}})")}),
       "invalid type: integer `7`, expected a string"},
      {"a granter as a bare string", doc({element("granted_by", R"("alice")")}), "unknown variant `alice`"},
      {"a granter that is a subject", doc({element("granted_by", R"({"Role":"Owner"})")}), "unknown variant `Role`"},
      {"a text scope holding null", doc({element("scope", R"({"FsPath":null})")}),
       "invalid type: null, expected a string"},
      // User keys.
      {"a user key of 31 bytes", doc({element("subject", R"({"User":)" + key31 + "}")}),
       "invalid length 31, expected an array of 32 bytes"},
      {"a user key of 33 bytes", doc({element("subject", R"({"User":)" + key33 + "}")}),
       "invalid length 33, expected an array of 32 bytes"},
      {"a user key byte of 256", doc({element("subject", R"({"User":)" + key256 + "}")}),
       "invalid value: integer `256`, expected u8"},
      {"a user key as hex text", doc({element("subject", R"({"User":"00ff"})")}),
       R"(invalid type: string "00ff", expected an array of 32 bytes)"},
      {"a user key byte with a sign", doc({element("subject", R"({"User":[-1]})")}),
       "invalid type: integer `-1`, expected u8"},
      {"a user key byte with a fraction", doc({element("subject", R"({"User":[1.0]})")}),
       "invalid type: floating point `1.0`, expected u8"},
      // UUIDs.
      {"a UUID one digit short",
       doc({element("scope", R"({"ResourceInstance":"00112233-4455-6677-8899-aabbccddeef"})")}),
       "expected a formatted UUID string"},
      {"a UUID with a letter that is not hex",
       doc({element("scope", R"({"ResourceInstance":"00112233-4455-6677-8899-aabbccddeefg"})")}),
       "expected a formatted UUID string"},
      {"a UUID with a misplaced hyphen",
       doc({element("scope", R"({"ResourceInstance":"0011223-34455-6677-8899-aabbccddeeff"})")}),
       "expected a formatted UUID string"},
      {"a UUID as a number", doc({element("scope", R"({"ResourceInstance":5})")}),
       "invalid type: integer `5`, expected a formatted UUID string"},
      // Actions.
      {"an action without app", doc({element("scope", R"({"Action":{"action":"open"}})")}), "missing field `app`"},
      {"an action without action", doc({element("scope", R"({"Action":{"app":"x"}})")}), "missing field `action`"},
      {"an action with an unknown key", doc({element("scope", R"({"Action":{"app":"x","action":"o","why":"z"}})")}),
       "unknown field `why`, expected `app` or `action`"},
      {"an action with a repeated key", doc({element("scope", R"({"Action":{"app":"x","app":"y","action":"o"}})")}),
       "duplicate field `app`"},
      {"an action array of one", doc({element("scope", R"({"Action":["x"]})")}),
       "invalid length 1, expected struct variant Scope::Action with 2 elements"},
      {"an action array of three", doc({element("scope", R"({"Action":["x","o","z"]})")}),
       "invalid length 3, expected struct variant Scope::Action with 2 elements"},
      {"an action as text", doc({element("scope", R"({"Action":"x/open"})")}),
       R"(invalid type: string "x/open", expected struct variant Scope::Action)"},
      // Times.
      {"AtUnix -1", doc({element("expiry", R"({"AtUnix":-1})")}), "invalid type: integer `-1`, expected u64"},
      {"AtUnix -0", doc({element("expiry", R"({"AtUnix":-0})")}), "invalid type: integer `0`, expected u64"},
      {"AtUnix 1.5", doc({element("expiry", R"({"AtUnix":1.5})")}), "invalid type: floating point `1.5`, expected u64"},
      {"AtUnix 1e9", doc({element("expiry", R"({"AtUnix":1e9})")}), "invalid type: floating point `1e9`, expected u64"},
      {"AtUnix 2^64", doc({element("expiry", R"({"AtUnix":18446744073709551616})")}),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"AtUnix as text", doc({element("expiry", R"({"AtUnix":"5"})")}), R"(invalid type: string "5", expected u64)"},
      {"AtUnix as a bare string", doc({element("expiry", R"("AtUnix")")}),
       "invalid type: unit variant, expected newtype variant"},
  };
  for (const auto& c : cases) {
    // The trace carries the JSON as well, since many cases share a shape.
    SCOPED_TRACE(std::string(c.name) + ": " + c.json);
    auto got = parse_overrides(c.json);
    // The streamed message is evaluated only when the assertion fails, that is when got holds a
    // list, so got->size() is read only then.
    ASSERT_FALSE(got.has_value()) << "read " << got->size() << " overrides";
    // Every fault, from the lexer or from the vocabulary checks, comes back as the Malformed
    // alternative.
    ASSERT_TRUE(std::holds_alternative<CapabilityError::Malformed>(got.error().value));
    EXPECT_THAT(got.error().message(), HasSubstr(c.fault));
    // The regex is anchored at the end: the position text is appended after the description.
    EXPECT_THAT(got.error().message(), ::testing::ContainsRegex(" at line [0-9]+ column [0-9]+$"));
  }
}

// Positions count from 1, columns in bytes. In "[1,2]" the lexer reads the ',' after 1, which
// number_at steps back over, giving offset 1, column 2; "7" ends the input, so nothing is stepped
// back and it stays at column 1. A missing field points at the element's closing brace, and an
// unknown key at its closing quote, offset 8 in [{"bogus":1}], hence column 9.
TEST(ParseOverrides, NamesTheLineAndColumnOfTheFault) {
  const struct {
    const char* name;
    std::string json;
    std::string description;
  } cases[] = {
      {"top-level object", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"number followed by more input", "[1,2]",
       "invalid type: integer `1`, expected struct CapOverride at line 1 column 2"},
      {"number at the end of the input", "7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"on a later line", "[\n  {\"subject\": 5}\n]",
       "invalid type: integer `5`, expected enum CapSubject at line 2 column 15"},
      {"missing field at the closing brace",
       "[\n {\"subject\":{\"Role\":\"Owner\"},\n  \"scope\":\"Workspace\",\n  "
       "\"effect\":\"Grant\"\n }\n]",
       "missing field `verb` at line 5 column 2"},
      {"unknown key at the key", R"([{"bogus":1}])",
       "unknown field `bogus`, expected one of `subject`, `scope`, `effect`, `verb`, `id`, "
       "`expiry`, `granted_by` "
       "at line 1 column 9"},
      {"byte order mark", "\xEF\xBB\xBF[]", "expected value, found a byte order mark at line 1 column 1"},
      {"syntax error", "[\n,]",
       "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at line "
       "2 column 1"},
      {"end of input", "[",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_overrides(c.json);
    ASSERT_FALSE(got.has_value());
    // The whole message is compared, description and position together.
    EXPECT_EQ(got.error().message(), c.description);
  }
}

// Nesting far beyond anything the vocabulary uses is refused as a wrong type,
// without exhausting the stack or memory.
TEST(ParseOverrides, SurvivesDeepNesting) {
  // 200000 levels, far past kKeptDepth, which is 6; the builder keeps deeper containers as empty
  // shells.
  constexpr int kDepth = 200000;
  // The root list's first element is a list, read as an override in array form, whose first item,
  // the subject, is again a list, hence the sequence fault for CapSubject.
  const std::string lists = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto got = parse_overrides(lists);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("invalid type: sequence, expected enum CapSubject"));

  std::string objects;
  // 200000 nested one-key objects ending in 1, placed as the value of id, which must be a string,
  // so the outermost map is what gets reported.
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  got = parse_overrides(doc({element("id", objects)}));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("invalid type: map, expected a string"));
}

// The accepted spellings are hyphenated, 32 plain digits, hyphenated in braces, and hyphenated
// after the lower-case prefix urn:uuid:; braces around plain digits, an upper-case prefix, a
// prefix before plain digits, a leading space and a sign are each refused.
TEST(CapParseUuid, AcceptsTheFourFormsInEitherCase) {
  const Uuid want = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"67E5504410B1426F9247BB680E5FE0C8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-BB680E5FE0C8", true},
      {"", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", false},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0cg", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"+7e55044-10b1-426f-9247-bb680e5fe0c8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_uuid(c.text);
    // has_value is asserted first, so *got below is read only for the accepted texts.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, want);
    }
  }
  // Formatting gives lower-case hyphenated text whatever spelling was parsed.
  EXPECT_EQ(format_uuid(want), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

// Each test gets a fresh directory for its files and a sink whose recorded log events the checks
// read.
class LoadOverrides : public ::testing::Test {
protected:
  vemo::testing::TempDir dir;
  log::CaptureSink sink;
};

TEST_F(LoadOverrides, WarnsAndGivesNothingForAnUnreadableOrMalformedFile) {
  const std::string missing = dir.sub("missing.json");
  const std::string malformed = dir.sub("malformed.json");
  // Lacking scope, the first required field after subject: the fault points at the element's
  // closing brace, offset 28, column 29.
  vemo::testing::write_file(malformed, R"([{"subject":{"Role":"Owner"}}])");
  const struct {
    const char* name;
    std::string path;
    const char* message;
    std::string error;
  } cases[] = {
      {"absent", missing, "capability file unreadable; launching with manifest permissions only",
       "No such file or directory (os error 2)"},
      {"a directory", dir.path(), "capability file unreadable; launching with manifest permissions only",
       "Is a directory (os error 21)"},
      {"malformed", malformed, "capability file malformed; launching with manifest permissions only",
       "missing field `scope` at line 1 column 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each case must log exactly one event of its own.
    sink.clear();
    // Both kinds of failure give an empty list, so the launch goes on with nothing added.
    EXPECT_TRUE(load_overrides(c.path).empty());
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "launcher::capabilities");
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(log::field(events[0], "path"), c.path);
    EXPECT_EQ(log::field(events[0], "error"), c.error);
  }
}

// A FIFO, a device or an oversized file given as the capability file is
// unreadable at once: the launch goes on with the manifest's permissions.
TEST_F(LoadOverrides, AnythingButASmallRegularFileIsUnreadable) {
  for (const auto& c : vemo::testing::kNotAFiles) {
    SCOPED_TRACE(c.name);
    // The file name is the kind's numeric value, so each kind gets its own path in the directory.
    const std::string path = dir.sub(std::to_string(static_cast<int>(c.kind)) + ".json");
    vemo::testing::place_not_a_file(c.kind, path, kMaxCapabilityFileSize);
    // Count, message and error field come back as one string, so a single EXPECT_EQ below reports
    // all three; a wrong number of events returns that count instead.
    const std::string got = vemo::testing::in_child_within(std::chrono::seconds(10), [&] {
      sink.clear();
      const std::size_t n = load_overrides(path).size();
      const auto events = sink.events();
      if (events.size() != 1) return "events: " + std::to_string(events.size());
      return std::to_string(n) + " overrides; " + events[0].message + "; " +
             log::field(events[0], "error").value_or("no error field");
    });
    EXPECT_EQ(got, std::string("0 overrides; capability file unreadable; launching with manifest permissions only; ") +
                       c.error);
  }
}

// A valid file logs nothing at all; "[]\n" shows that white space after the list is accepted.
TEST_F(LoadOverrides, ReadsAValidFileQuietly) {
  const std::string empty = dir.sub("empty.json");
  const std::string one = dir.sub("one.json");
  vemo::testing::write_file(empty, "[]\n");
  vemo::testing::write_file(one, doc({element("scope", R"({"FsPath":"/srv/share"})")}));
  EXPECT_TRUE(load_overrides(empty).empty());
  // The one element is element() with its scope replaced, so it reads as the base override with an
  // FsPath scope.
  EXPECT_EQ(load_overrides(one), std::vector<CapOverride>{grant("a", Scope::fs_path("/srv/share"), CapVerb::Read)});
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vemo::launcher::capabilities

/*
 * Checks that decode_identity_record, parse_identity_record and to_pretty_json read, refuse and
 * write identity records as expected. full_record builds one schema-1 JSON text that uses every
 * key, and expected_full builds the IdentityRecord it should decode to. Most cases derive their
 * input by splicing that text with replaced(), so the two fixtures must stay in step. Table-driven
 * tests run each case under SCOPED_TRACE. Accepted inputs are compared with expected_full after a
 * per-case adjustment. Refusals are checked against the exact error message or a fragment of it,
 * and can require that a given fragment is missing. Write tests compare the pretty output and read
 * it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "vemo/identity/record.h"

namespace vemo::identity {
namespace {

// Views the string's bytes without copying, so the span lives only as long as the string; in calls
// like bytes_of(full_record()) the temporary lasts until the decode call returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds "[100,101,...,131]", skipping the comma before the first element; the refusal case that
// cuts ",131]" depends on 131 being the last value.
std::string key_json() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i + 100);
  return s + "]";
}

// Shared by the JSON fixture, the expected record and the search strings, so all three spell the
// same locator.
const std::string kLocator(64, 'a');

// A schema-1 record using every key.
std::string full_record() {
  // The pieces must contain the exact substrings the cases search for, such as "schema_version":1
  // and ,"secret_ref":{...}, or replaced() will flag the fixture.
  return R"({"display_name":"Ada","avatar_color":[1,2,3],"threshold_identity":{"single_device":true,)"
         R"("group_public_key":)" +
         key_json() +
         R"(,"threshold":1,"total_shares":1,"share_index":0,"secret_bytes":[9,8,7]},)"
         R"("created_at":"2024-01-01","schema_version":1,"secret_ref":{"backend":"broker-file-v1","locator":")" +
         kLocator + R"("}})";
}

// Replaces only the first match. If the text is missing, it records a non-fatal failure and
// returns the text unchanged, so the case still runs but the test fails.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "fixture lacks " << from;
  } else {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Mirrors full_record field by field; group_public_key holds 100..131 to match key_json.
IdentityRecord expected_full() {
  IdentityRecord r;
  r.display_name = "Ada";
  r.avatar_color = {1, 2, 3};
  r.threshold_identity.single_device = true;
  for (int i = 0; i < 32; ++i) r.threshold_identity.group_public_key[i] = static_cast<std::uint8_t>(i + 100);
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.share_index = 0;
  r.threshold_identity.secret_bytes = {9, 8, 7};
  r.created_at = "2024-01-01";
  r.schema_version = 1;
  r.secret_ref = SecretReference{"broker-file-v1", kLocator};
  return r;
}

TEST(IdentityRecordDecode, ObjectFormReadsEveryKey) {
  auto r = decode_identity_record(bytes_of(full_record()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expected_full());
}

// Inputs that decode, each compared with the full record after one change.
TEST(IdentityRecordDecode, AcceptedVariations) {
  // adjust edits a fresh copy of expected_full into the wanted record; captureless lambdas convert
  // to the plain function pointer.
  struct Case {
    const char* name;
    std::string input;
    void (*adjust)(IdentityRecord&);
  };
  const std::string key = key_json();
  // The last three cases use positional arrays: a record of 6 values, or of 5 without secret_ref;
  // nested objects may be arrays too, and an identity of 5 values has no secret_bytes.
  const Case cases[] = {
      {"white space after the value", full_record() + " \n\t\r ", [](IdentityRecord&) {}},
      {"created_at absent is empty", replaced(full_record(), R"("created_at":"2024-01-01",)", ""),
       [](IdentityRecord& r) { r.created_at.clear(); }},
      {"secret_ref null is none",
       replaced(full_record(), R"({"backend":"broker-file-v1","locator":")" + kLocator + "\"}", "null"),
       [](IdentityRecord& r) { r.secret_ref.reset(); }},
      {"secret_ref absent is none",
       replaced(full_record(), R"(,"secret_ref":{"backend":"broker-file-v1","locator":")" + kLocator + "\"}", ""),
       [](IdentityRecord& r) { r.secret_ref.reset(); }},
      {"secret_bytes absent is empty", replaced(full_record(), R"(,"secret_bytes":[9,8,7])", ""),
       [](IdentityRecord& r) { r.threshold_identity.secret_bytes.clear(); }},
      {"unknown keys at every level are skipped, nested values too",
       replaced(replaced(replaced(full_record(), R"({"display_name")",
                                  R"({"extra":{"a":[1,{"b":null}],"a":2},"extra":"again","display_name")"),
                         R"({"single_device")", R"({"note":[[],{}],"single_device")"),
                R"({"backend")", R"({"x":true,"backend")"),
       [](IdentityRecord&) {}},
      {"key order is free",
       replaced(replaced(full_record(), R"("display_name":"Ada",)", ""), R"("schema_version":1)",
                R"("schema_version":1,"display_name":"Ada")"),
       [](IdentityRecord&) {}},
      {"schema 2", replaced(full_record(), R"("schema_version":1)", R"("schema_version":2)"),
       [](IdentityRecord& r) { r.schema_version = 2; }},
      {"-0 is zero", replaced(full_record(), R"("share_index":0)", R"("share_index":-0)"), [](IdentityRecord&) {}},
      {"record as an array of 6 values",
       R"(["Ada",[1,2,3],{"single_device":true,"group_public_key":)" + key +
           R"(,"threshold":1,"total_shares":1,"share_index":0,"secret_bytes":[9,8,7]},"2024-01-01",1,)"
           R"({"backend":"broker-file-v1","locator":")" +
           kLocator + "\"}]",
       [](IdentityRecord&) {}},
      {"record array of 5 values has no secret_ref, nested arrays for the other objects",
       R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1,0,[9,8,7]],"2024-01-01",1])",
       [](IdentityRecord& r) { r.secret_ref.reset(); }},
      {"identity array of 5 values has no secret_bytes",
       R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1,0],"2024-01-01",1,["broker-file-v1",")" + kLocator + "\"]]",
       [](IdentityRecord& r) { r.threshold_identity.secret_bytes.clear(); }},
  };
  for (const auto& c : cases) {
    // Tags any failure below with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto r = decode_identity_record(bytes_of(c.input));
    // ASSERT ends the whole test at the first case that fails to decode, so later cases do not
    // run.
    ASSERT_TRUE(r) << r.error().message();
    IdentityRecord want = expected_full();
    c.adjust(want);
    EXPECT_EQ(*r, want);
  }
}

TEST(IdentityRecordDecode, Refusals) {
  // Exact compares the whole message; Contains only looks for text inside it, for parser messages
  // whose wording is not pinned.
  enum Match { Exact, Contains };
  struct Case {
    const char* name;
    std::string input;
    Match match;
    std::string text;         // IdentityError::message
    std::string absent = "";  // must not appear in the text
  };
  const std::string full = full_record();
  const std::string key = key_json();
  // Prefix of refusals raised while reading JSON; unknown schema versions are reported without it,
  // as the schema 3 and schema 0 cases show.
  const std::string j = "identity JSON malformed: ";
  // Missing-field errors name the first absent key in declared order, which is why removing
  // avatar_color and schema_version reports avatar_color. For the secret_bytes cases, the message
  // leaves out the offending value and `absent` checks that it does.
  const Case cases[] = {
      {"missing display_name", replaced(full, R"("display_name":"Ada",)", ""), Exact,
       j + "missing field `display_name`"},
      {"first missing key in table order",
       replaced(replaced(full, R"("avatar_color":[1,2,3],)", ""), R"(,"schema_version":1)", ""), Exact,
       j + "missing field `avatar_color`"},
      {"missing schema_version", replaced(full, R"(,"schema_version":1)", ""), Exact,
       j + "missing field `schema_version`"},
      {"missing nested share_index", replaced(full, R"(,"share_index":0)", ""), Exact,
       j + "missing field `share_index`"},
      {"missing locator", replaced(full, R"(,"locator":")" + kLocator + "\"", ""), Exact,
       j + "missing field `locator`"},
      {"repeated locator", replaced(full, R"("locator":)", R"("locator":"x","locator":)"), Exact,
       j + "duplicate field `locator`"},
      {"repeated display_name", replaced(full, R"("display_name":"Ada",)", R"("display_name":"A","display_name":"B",)"),
       Exact, j + "duplicate field `display_name`"},
      {"repeated secret_ref even when null", replaced(full, R"("secret_ref":)", R"("secret_ref":null,"secret_ref":)"),
       Exact, j + "duplicate field `secret_ref`"},
      {"created_at null", replaced(full, R"("created_at":"2024-01-01")", R"("created_at":null)"), Exact,
       j + "invalid type: null, expected a string"},
      {"display_name a number", replaced(full, R"("display_name":"Ada")", R"("display_name":7)"), Exact,
       j + "invalid type: integer `7`, expected a string"},
      {"single_device a string", replaced(full, R"("single_device":true)", R"("single_device":"yes")"), Exact,
       j + "invalid type: string \"yes\", expected a boolean"},
      {"avatar_color of 2", replaced(full, "[1,2,3]", "[1,2]"), Exact,
       j + "invalid length 2, expected an array of length 3"},
      {"avatar_color of 4", replaced(full, "[1,2,3]", "[1,2,3,{}]"), Exact,
       j + "invalid length 4, expected an array of length 3"},
      {"avatar_color an object", replaced(full, "[1,2,3]", "{}"), Exact,
       j + "invalid type: map, expected an array of length 3"},
      {"avatar byte 256", replaced(full, "[1,2,3]", "[1,256,3]"), Exact,
       j + "invalid value: integer `256`, expected u8"},
      {"avatar byte -1", replaced(full, "[1,2,3]", "[1,-1,3]"), Exact, j + "invalid value: integer `-1`, expected u8"},
      {"avatar byte 1.5", replaced(full, "[1,2,3]", "[1,1.5,3]"), Exact,
       j + "invalid type: floating point `1.5`, expected u8"},
      {"group_public_key of 31", replaced(full, ",131]", "]"), Exact,
       j + "invalid length 31, expected an array of length 32"},
      {"threshold 65536", replaced(full, R"("threshold":1)", R"("threshold":65536)"), Exact,
       j + "invalid value: integer `65536`, expected u16"},
      {"schema_version above u32", replaced(full, R"("schema_version":1)", R"("schema_version":4294967296)"), Exact,
       j + "invalid value: integer `4294967296`, expected u32"},
      {"schema_version 1.0", replaced(full, R"("schema_version":1)", R"("schema_version":1.0)"), Exact,
       j + "invalid type: floating point `1.0`, expected u32"},
      {"top level a number", "5", Exact, j + "invalid type: integer `5`, expected struct IdentityRecord"},
      {"threshold_identity a string", replaced(full, R"("threshold_identity":{)", R"("threshold_identity":"x","y":{)"),
       Exact, j + "invalid type: string \"x\", expected struct SerializableIdentity"},
      {"secret_ref a number", replaced(full, R"("secret_ref":{)", R"("secret_ref":5,"z":{)"), Exact,
       j + "invalid type: integer `5`, expected struct SecretReference"},
      {"record array of 4", R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1,0],"x"])", Exact,
       j + "invalid length 4, expected struct IdentityRecord with 6 elements"},
      {"record array of 7", R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1,0],"x",1,null,[]])", Exact,
       j + "invalid length 7, expected struct IdentityRecord with 6 elements"},
      {"identity array of 4", R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1],"x",1])", Exact,
       j + "invalid length 4, expected struct SerializableIdentity with 6 elements"},
      {"reference array of 1", R"(["Ada",[1,2,3],[true,)" + key + R"(,1,1,0],"x",1,["broker-file-v1"]])", Exact,
       j + "invalid length 1, expected struct SecretReference with 2 elements"},
      // Secret bytes never show in a refusal, whatever form they were given in.
      {"secret_bytes as a hex string", replaced(full, "[9,8,7]", R"("c0ffee0123")"), Exact,
       j + "invalid type: string, expected a sequence", "c0ffee"},
      {"secret byte out of range", replaced(full, "[9,8,7]", "[9,8,7123]"), Exact,
       j + "invalid value: integer, expected u8", "7123"},
      {"secret byte as a string", replaced(full, "[9,8,7]", R"([9,"secret8",7])"), Exact,
       j + "invalid type: string, expected u8", "secret8"},
      {"syntax error inside secret_bytes", replaced(full, "[9,8,7]", "[9,8,7x3]"), Contains, "syntax error", "7x3"},
      {"schema 3", replaced(full, R"("schema_version":1)", R"("schema_version":3)"), Exact,
       "unknown identity schema version: 3"},
      {"schema 0", replaced(full, R"("schema_version":1)", R"("schema_version":0)"), Exact,
       "unknown identity schema version: 0"},
      {"trailing characters", full + " x", Contains, "syntax error"},
      {"two values", full + full, Contains, "syntax error"},
      // The reader takes a NUL byte for the end of its input; only white
      // space may follow the value, so whatever comes after one counts.
      {"NUL and junk after the value", full + std::string("\0garbage{{{", 11), Exact,
       j + "parse error at line 1, column " + std::to_string(full.size() + 1) +
           ": syntax error while parsing value - invalid literal; expected end of input"},
      {"NUL alone after white space", full + std::string("\n \0", 3), Exact,
       j + "parse error at line 2, column 2: syntax error while parsing value - invalid literal; "
           "expected end of input"},
      {"NUL inside a string", replaced(full, "Ada", std::string("A\0da", 4)), Contains, "control character U+0000"},
      {"empty input", "", Contains, "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF" + full, Contains, j + "expected value"},
      {"comment", "/* c */" + full, Contains, "syntax error"},
      {"invalid UTF-8 in a string", replaced(full, "Ada", "A\xFF"), Contains, "syntax error"},
      {"number overflow", replaced(full, R"("threshold":1)", R"("threshold":1e999)"), Contains,
       j + "number out of range at line 1", "1e999"},
  };
  // Every case must be refused; the message is then checked in the way its Match selects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_identity_record(bytes_of(c.input));
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    if (c.match == Exact) {
      EXPECT_EQ(msg, c.text);
    } else {
      EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
    }
    // An empty `absent` means there is no fragment to rule out.
    if (!c.absent.empty()) {
      EXPECT_EQ(msg.find(c.absent), std::string::npos) << msg;
    }
  }
}

// parse_identity_record wraps decode failures as a Connection error of kind InvalidData and adds
// "service connection failed: " to the message. Here only avatar_color is given, so display_name
// is the first missing field.
TEST(IdentityRecordDecode, ParseErrorIsAServiceConnectionFailureOfInvalidData) {
  auto r = parse_identity_record(bytes_of(R"({"avatar_color":[1,2,3]})"));
  ASSERT_FALSE(r);
  const auto* conn = std::get_if<service_client_error::Connection>(&r.error().variant());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->error.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "service connection failed: identity JSON malformed: missing field `display_name`");

  // Schema version 9 is refused through the same wrapper, with no JSON-malformed prefix inside.
  auto schema =
      parse_identity_record(bytes_of(replaced(full_record(), R"("schema_version":1)", R"("schema_version":9)")));
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().message(), "service connection failed: unknown identity schema version: 9");
}

// Copies the text of the written buffer into a std::string so the tests can compare and search it.
std::string text_of(const SecretBytes& b) { return std::string(as_text(b)); }

// The form secured records are written in: schema 2, a reference, no secret.
TEST(IdentityRecordWrite, PrettyFormOfASecuredRecord) {
  // share_index, created_at and secret_bytes are left at their defaults; the expected text shows
  // them as 0 and "", with secret_bytes omitted.
  IdentityRecord r;
  r.display_name = "Ada";
  r.avatar_color = {0, 20, 205};
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key.fill(7);
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.schema_version = 2;
  r.secret_ref = SecretReference{"broker-file-v1", std::string(64, '0')};

  std::string key_lines;
  // 32 lines of "      7" at six-space indent, with a comma on every line except the last.
  for (int i = 0; i < 32; ++i) key_lines += std::string("      7") + (i < 31 ? ",\n" : "\n");
  // The layout has a two-space indent per level, ": " after keys and one array element per line,
  // with no newline after the closing brace.
  const std::string want =
      "{\n"
      "  \"display_name\": \"Ada\",\n"
      "  \"avatar_color\": [\n"
      "    0,\n"
      "    20,\n"
      "    205\n"
      "  ],\n"
      "  \"threshold_identity\": {\n"
      "    \"single_device\": true,\n"
      "    \"group_public_key\": [\n" +
      key_lines +
      "    ],\n"
      "    \"threshold\": 1,\n"
      "    \"total_shares\": 1,\n"
      "    \"share_index\": 0\n"
      "  },\n"
      "  \"created_at\": \"\",\n"
      "  \"schema_version\": 2,\n"
      "  \"secret_ref\": {\n"
      "    \"backend\": \"broker-file-v1\",\n"
      "    \"locator\": \"" +
      std::string(64, '0') +
      "\"\n"
      "  }\n"
      "}";
  auto out = to_pretty_json(r);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(text_of(*out), want);
}

// The first half checks that secret_bytes is written last in threshold_identity, one byte per
// line, and that the output decodes back to an equal record.
TEST(IdentityRecordWrite, SecretBytesWrittenOnlyWhenPresentAndRoundTrip) {
  IdentityRecord with_secret = expected_full();
  auto out = to_pretty_json(with_secret);
  ASSERT_TRUE(out);
  EXPECT_NE(text_of(*out).find("    \"secret_bytes\": [\n      9,\n      8,\n      7\n    ]\n  },"), std::string::npos)
      << text_of(*out);
  auto back = decode_identity_record(as_span(*out));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, with_secret);

  // With no secret bytes and no reference, both keys are left out, and decoding treats their
  // absence as empty and none, giving back the same record.
  IdentityRecord bare = expected_full();
  bare.threshold_identity.secret_bytes.clear();
  bare.secret_ref.reset();
  auto bare_out = to_pretty_json(bare);
  ASSERT_TRUE(bare_out);
  EXPECT_EQ(text_of(*bare_out).find("secret_bytes"), std::string::npos);
  EXPECT_EQ(text_of(*bare_out).find("secret_ref"), std::string::npos);
  auto bare_back = decode_identity_record(as_span(*bare_out));
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, bare);
}

// Unknown keys are skipped on read and are not kept in the record, so the writer never emits them.
TEST(IdentityRecordWrite, UnknownKeysAreNotWrittenBack) {
  auto r =
      decode_identity_record(bytes_of(replaced(full_record(), R"({"display_name")", R"({"extra":1,"display_name")")));
  ASSERT_TRUE(r);
  auto out = to_pretty_json(*r);
  ASSERT_TRUE(out);
  EXPECT_EQ(text_of(*out).find("extra"), std::string::npos);
}

TEST(IdentityRecordWrite, StringsAreEscaped) {
  IdentityRecord r = expected_full();
  r.display_name = "a\"b\\c\nd\x01\u00e9";
  auto out = to_pretty_json(r);
  ASSERT_TRUE(out);
  EXPECT_NE(text_of(*out).find(R"("display_name": "a\"b\\c\nd\u0001)"
                               "\u00e9\""),
            std::string::npos)
      << text_of(*out);
  auto back = decode_identity_record(as_span(*out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->display_name, r.display_name);
}

// 0xFF is not valid UTF-8, so the writer refuses with InvalidData instead of producing output.
TEST(IdentityRecordWrite, TextThatIsNotUtf8CannotBeWritten) {
  IdentityRecord r = expected_full();
  r.created_at = "bad \xFF";
  auto out = to_pretty_json(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::InvalidData);
}

}  // namespace
}  // namespace vemo::identity

// The capability-file writer: exact bytes, escaping checked against an
// independent encoder, and a round trip through the reader.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/capabilities.h"
#include "capabilities/test_support.h"

namespace vemo::launcher::capabilities {
namespace {

using test::grant;

// If writing fails, this records a non-fatal failure and still returns whatever out holds, so the
// calling test can go on.
std::string written(const std::vector<CapOverride>& list) {
  std::string out;
  auto ok = write_overrides_json(out, list);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  return out;
}

TEST(WriteOverrides, WritesTheGrantFileLine) {
  // The space in the path is written unescaped. The empty id, Never expiry and missing granter
  // show their default written forms.
  const auto o = grant("dev.vemo.file-explorer", Scope::fs_path("/run/user/1000/vemo/shares/a b"), CapVerb::Read);
  EXPECT_EQ(
      written({o}),
      R"([{"subject":{"Principal":{"App":"dev.vemo.file-explorer"}},"scope":{"FsPath":"/run/user/1000/vemo/shares/a b"},)"
      R"("effect":"Grant","verb":"Read","id":"","expiry":"Never","granted_by":null}])");
}

TEST(WriteOverrides, AppendsToTheBuffer) {
  // Starts from "x" to show that both writers append to out rather than replace it.
  std::string out = "x";
  ASSERT_TRUE(write_overrides_json(out, {}).has_value());
  EXPECT_EQ(out, "x[]");
  const auto o = grant("a", Scope::workspace(), CapVerb::Read);
  ASSERT_TRUE(write_override_json(out, o).has_value());
  EXPECT_EQ(out, R"(x[]{"subject":{"Principal":{"App":"a"}},"scope":"Workspace","effect":"Grant","verb":"Read",)"
                 R"("id":"","expiry":"Never","granted_by":null})");
  const std::vector<CapOverride> two = {o, o};
  // substr(3) drops "x[]" and keeps only the text of the single override. Two copies must then
  // appear joined by a comma.
  const std::string one_text = out.substr(3);
  out.clear();
  ASSERT_TRUE(write_overrides_json(out, two).has_value());
  EXPECT_EQ(out, "[" + one_text + "," + one_text + "]");
}

// Each value in the form the writer gives it, one field varied per row.
TEST(WriteOverrides, WritesEachValueInItsOneForm) {
  // Only the first and last of the 32 bytes are set, so key_text is "255", thirty ",0" and then
  // ",9".
  UserKey key{};
  key[0] = 255;
  key[31] = 9;
  std::string key_text = "255";
  for (int i = 1; i < 31; ++i) key_text += ",0";
  key_text += ",9";
  // These bytes must come out as the lowercase hyphenated text given in the resource-instance row.
  const Uuid id = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  const auto base = grant("a", Scope::workspace(), CapVerb::Read);
  // Copies base and changes one field, so each row differs from the default override in exactly
  // the field it checks.
  auto edit = [&](auto&& f) {
    CapOverride o = base;
    f(o);
    return o;
  };
  const struct {
    const char* name;
    CapOverride o;
    std::string part;  // what the row's field is written as
  } cases[] = {
      {"role subject", edit([](CapOverride& o) { o.subject = CapSubject::role(RoleKind::Commenter); }),
       R"("subject":{"Role":"Commenter"})"},
      {"user subject", edit([&](CapOverride& o) { o.subject = CapSubject::user(key); }),
       R"("subject":{"User":[)" + key_text + "]}"},
      {"token principal", edit([](CapOverride& o) { o.subject = CapSubject::principal(CapPrincipal::token("t")); }),
       R"("subject":{"Principal":{"Token":"t"}})"},
      {"app scope", edit([](CapOverride& o) { o.scope = Scope::app("x"); }), R"("scope":{"App":"x"})"},
      {"resource type", edit([](CapOverride& o) { o.scope = Scope::resource_type(ResourceKind::ChatLog); }),
       R"("scope":{"ResourceType":"ChatLog"})"},
      {"resource instance", edit([&](CapOverride& o) { o.scope = Scope::resource_instance(id); }),
       R"("scope":{"ResourceInstance":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {"device", edit([](CapOverride& o) { o.scope = Scope::device("camera"); }), R"("scope":{"Device":"camera"})"},
      {"host", edit([](CapOverride& o) { o.scope = Scope::net_host(".example.org"); }),
       R"("scope":{"NetHost":".example.org"})"},
      {"action", edit([](CapOverride& o) { o.scope = Scope::action("x", "open"); }),
       R"("scope":{"Action":{"app":"x","action":"open"}})"},
      {"room", edit([](CapOverride& o) { o.scope = Scope::room("r"); }), R"("scope":{"Room":"r"})"},
      {"record", edit([](CapOverride& o) { o.scope = Scope::fs_record("f"); }), R"("scope":{"FsRecord":"f"})"},
      {"restrict", edit([](CapOverride& o) { o.effect = CapEffect::Restrict; }), R"("effect":"Restrict")"},
      {"invite", edit([](CapOverride& o) { o.verb = CapVerb::Invite; }), R"("verb":"Invite")"},
      {"id", edit([](CapOverride& o) { o.id = "g-1"; }), R"("id":"g-1")"},
      {"time", edit([](CapOverride& o) { o.expiry = CapExpiry::at_unix(18446744073709551615u); }),
       R"("expiry":{"AtUnix":18446744073709551615})"},
      {"end of session", edit([](CapOverride& o) { o.expiry = CapExpiry::end_of_session(); }),
       R"("expiry":"EndOfSession")"},
      {"after use", edit([](CapOverride& o) { o.expiry = CapExpiry::after_use(); }), R"("expiry":"AfterUse")"},
      {"granter", edit([](CapOverride& o) { o.granted_by = CapPrincipal::room("lobby"); }),
       R"("granted_by":{"Room":"lobby"})"},
  };
  // Each row must contain its expected fragment, and the output must have no space, tab or line
  // break anywhere. None of the row values contain whitespace, so any whitespace found came from
  // the writer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = written({c.o});
    EXPECT_THAT(out, ::testing::HasSubstr(c.part));
    EXPECT_EQ(out.find_first_of(" \n\t\r"), std::string::npos) << out;
  }
}

// Every variant of every value, written and read back.
TEST(WriteOverrides, ReadsBackEqual) {
  UserKey key{};
  // The bytes run from 255 down to 224, so every byte in the key is different.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  // The first and last bytes are 0xff and 0xab, so the round trip covers both the high-digit and
  // letter-digit cases.
  const Uuid id = {0xff, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xab};
  const std::vector<CapSubject> subjects = {CapSubject::role(RoleKind::Owner),
                                            CapSubject::role(RoleKind::Editor),
                                            CapSubject::role(RoleKind::Commenter),
                                            CapSubject::role(RoleKind::Viewer),
                                            CapSubject::role(RoleKind::Denied),
                                            CapSubject::user(key),
                                            CapSubject::principal(CapPrincipal::person("p")),
                                            CapSubject::principal(CapPrincipal::app("a")),
                                            CapSubject::principal(CapPrincipal::agent("g")),
                                            CapSubject::principal(CapPrincipal::token("t")),
                                            CapSubject::principal(CapPrincipal::room("r"))};
  const std::vector<Scope> scopes = {Scope::workspace(),
                                     Scope::app("dev.vemo.notes"),
                                     Scope::resource_type(ResourceKind::Note),
                                     Scope::resource_type(ResourceKind::File),
                                     Scope::resource_type(ResourceKind::Cluster),
                                     Scope::resource_type(ResourceKind::Kanban),
                                     Scope::resource_type(ResourceKind::ChatLog),
                                     Scope::resource_instance(id),
                                     Scope::fs_path("/home/u/Docs/r\xc3\xa9sum\xc3\xa9 \"final\"\\v2\n"),
                                     Scope::device("microphone"),
                                     Scope::net_host("*"),
                                     Scope::action("dev.vemo.mail", "send"),
                                     Scope::room("\x01\x1f\x7f"),
                                     Scope::fs_record("rec/1")};
  const std::vector<CapExpiry> expiries = {CapExpiry::never(), CapExpiry::at_unix(0), CapExpiry::at_unix(1700000000),
                                           CapExpiry::end_of_session(), CapExpiry::after_use()};
  std::vector<CapOverride> list;
  // Runs 14 times, which is the size of scopes, so each scope appears once while subjects and
  // expiries wrap around. For example, i = 13 gives the Commenter subject, FsRecord scope,
  // Restrict, verb 3, id "id-13", EndOfSession and a granter of kind 3.
  for (std::size_t i = 0; i < std::max({subjects.size(), scopes.size(), expiries.size(), std::size_t{5}}); ++i) {
    CapOverride o{.subject = subjects[i % subjects.size()],
                  .scope = scopes[i % scopes.size()],
                  .effect = i % 2 == 0 ? CapEffect::Grant : CapEffect::Restrict,
                  .verb = static_cast<CapVerb>(i % 5),
                  .id = i % 3 == 0 ? "" : fmt::format("id-{}", i),
                  .expiry = expiries[i % expiries.size()],
                  .granted_by = i % 4 == 0 ? std::nullopt
                                           : std::optional(CapPrincipal{static_cast<CapPrincipal::Kind>(i % 5), "by"})};
    list.push_back(std::move(o));
  }
  const std::string out = written(list);
  // The reader must rebuild values equal to the originals. This needs operator== on CapOverride
  // and relies on the reader accepting every escape the writer produces.
  auto back = parse_overrides(out);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << out;
  EXPECT_EQ(*back, list);
}

// The escaping must match a standard compact JSON encoder byte for byte.
// nlohmann's encoder (already a build dependency, and not what the writer is
// built on) escapes exactly the same set: the five short escapes, \u00xx for
// the other controls, everything else unchanged in UTF-8.
TEST(WriteOverrides, EscapesLikeAnIndependentEncoder) {
  std::string all_controls;
  // Covers all 32 control bytes, 0x00 to 0x1f, including the NUL byte.
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ tab \t one \x01",
      all_controls,
      "/slashes/ stay /",
      "del \x7f and e-acute \xc3\xa9",
      "line separator \xe2\x80\xa8 and emoji \xf0\x9f\x98\x80",
      "{\"json\":[1,2]}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    // The same text goes into every string field: the principal, the path, the id and the granter.
    CapOverride o = grant(t, Scope::fs_path(t), CapVerb::Read);
    o.id = t;
    o.granted_by = CapPrincipal::person(t);
    // Keys in insertion order, as the file writes them.
    nlohmann::ordered_json theirs;
    // ordered_json keeps keys in insertion order, so inserting them in the writer's field order
    // makes dump() directly comparable.
    theirs["subject"]["Principal"]["App"] = t;
    theirs["scope"]["FsPath"] = t;
    theirs["effect"] = "Grant";
    theirs["verb"] = "Read";
    theirs["id"] = t;
    theirs["expiry"] = "Never";
    theirs["granted_by"]["Person"] = t;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.push_back(std::move(theirs));
    // dump() with no arguments gives compact output with no spaces, which matches the writer's
    // format.
    EXPECT_EQ(written({o}), list.dump());
  }
}

TEST(WriteOverrides, RefusesTextThatIsNotUtf8) {
  // The valid override comes first, to show that the earlier valid element is not written out
  // either when a later one fails.
  const auto good = grant("a", Scope::fs_path("/ok"), CapVerb::Read);
  const struct {
    const char* name;
    CapOverride o;
  } cases[] = {
      {"path", grant("a", Scope::fs_path("/home/u/caf\xe9"), CapVerb::Read)},
      {"principal", grant("a\xff", Scope::workspace(), CapVerb::Read)},
      {"action", grant("a", Scope::action("x", "\xc3"), CapVerb::Read)},
      {"id",
       [] {
         auto o = grant("a", Scope::workspace(), CapVerb::Read);
         o.id = "\xed\xa0\x80";  // an encoded surrogate
         return o;
       }()},
      {"granter",
       [] {
         auto o = grant("a", Scope::workspace(), CapVerb::Read);
         o.granted_by = CapPrincipal::agent("\x80");
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    auto list = write_overrides_json(out, std::vector<CapOverride>{good, c.o});
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(std::holds_alternative<CapabilityError::NotUtf8>(list.error().value));
    EXPECT_THAT(list.error().message(), ::testing::StartsWith("capability override text is not valid UTF-8: \""));
    // Nothing was appended, not even the opening '['.
    EXPECT_EQ(out, "kept");
    // Writing the single bad override on its own must also fail and leave out unchanged.
    auto one = write_override_json(out, c.o);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace vemo::launcher::capabilities

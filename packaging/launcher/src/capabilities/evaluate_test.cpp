// The evaluator and the matching rules.
#include <gtest/gtest.h>

#include "capabilities/capabilities.h"
#include "capabilities/test_support.h"

namespace vemo::launcher::capabilities {
namespace {

using test::grant;
using test::restrict;
using test::with_expiry;

// In enumerator order; the loops below index this array and kVerbNames with the same position.
constexpr CapVerb kVerbs[] = {CapVerb::Read, CapVerb::Comment, CapVerb::Write, CapVerb::Invite, CapVerb::Admin};
// Also indexed by a verb cast to int, which relies on the enumerators being numbered 0 to 4 in
// this order.
constexpr const char* kVerbNames[] = {"Read", "Comment", "Write", "Invite", "Admin"};

// Checks all 25 pairs. The Invite row is the one that breaks the chain: it implies Read but not
// Comment or Write.
TEST(CapVerbImplies, FollowsTheTableOfRights) {
  // Rows: the granted verb; columns: the asked verb, both in kVerbs order.
  constexpr bool kTable[5][5] = {
      {true, false, false, false, false},  // Read
      {true, true, false, false, false},   // Comment
      {true, true, true, false, false},    // Write
      {true, false, false, true, false},   // Invite
      {true, true, true, true, true},      // Admin
  };
  for (int g = 0; g < 5; ++g) {
    for (int a = 0; a < 5; ++a) {
      EXPECT_EQ(implies(kVerbs[g], kVerbs[a]), kTable[g][a]) << kVerbNames[g] << " implies " << kVerbNames[a];
    }
  }
}

// A context with one app identity, no user key and no role. The Denied shortcut never fires, and
// only overrides whose subject matches that identity apply.
const PrincipalContext kApp{{CapPrincipal::app("a")}, std::nullopt, std::nullopt};

// With everything granted, a restriction of verb R caps the rights at R.
TEST(EvaluateOverrides, ARestrictionBlocksTheVerbsItsVerbDoesNotCover) {
  // Each row lists the asked verbs that a restriction of that verb blocks, which are exactly the
  // verbs it does not imply. So Invite blocks Comment and Write but leaves Read and Invite
  // allowed.
  const struct {
    CapVerb restriction;
    std::vector<CapVerb> blocked;
  } cases[] = {
      {CapVerb::Read, {CapVerb::Comment, CapVerb::Write, CapVerb::Invite, CapVerb::Admin}},
      {CapVerb::Comment, {CapVerb::Write, CapVerb::Invite, CapVerb::Admin}},
      {CapVerb::Write, {CapVerb::Invite, CapVerb::Admin}},
      {CapVerb::Invite, {CapVerb::Comment, CapVerb::Write, CapVerb::Admin}},
      {CapVerb::Admin, {}},
  };
  for (const auto& c : cases) {
    // The workspace Admin grant implies every verb, so granted is always set. The answer can only
    // be Allowed or Restricted, never NotGranted.
    const std::vector<CapOverride> list = {grant("a", Scope::workspace(), CapVerb::Admin),
                                           restrict("a", Scope::workspace(), c.restriction)};
    for (std::size_t i = 0; i < 5; ++i) {
      const bool blocked = std::find(c.blocked.begin(), c.blocked.end(), kVerbs[i]) != c.blocked.end();
      // A workspace scope covers the workspace request, so both overrides are weighed for every
      // asked verb.
      EXPECT_EQ(evaluate_overrides(kVerbs[i], kApp, {ResourceRequest::Workspace{}}, list, 100),
                blocked ? CapDecision::Restricted : CapDecision::Allowed)
          << "restrict " << kVerbNames[static_cast<int>(c.restriction)] << ", ask " << kVerbNames[i];
    }
  }
}

// Each case is evaluated against the same request for /home/u/doc at time 1000, so path scopes
// decide by whether they cover that path.
TEST(EvaluateOverrides, DecidesFromTheWholeList) {
  constexpr std::uint64_t kNow = 1000;
  const ResourceRequest doc{ResourceRequest::FsPath{"/home/u/doc"}};
  // A covering Write grant whose id and granted_by are set to arbitrary values, used by the case
  // showing that neither field affects the decision.
  CapOverride other_id = grant("a", Scope::fs_path("/home/u"), CapVerb::Write);
  other_id.id = "whatever";
  other_id.granted_by = CapPrincipal::person("nobody");
  // Notable rows: a Comment grant does not imply Write, so it counts as no grant at all. A Read
  // restriction on /home covers the document and does not imply Write, so the grant becomes
  // Restricted. An AtUnix of exactly 1000 is expired, while 1001 is not.
  const struct {
    const char* name;
    CapVerb asked;
    PrincipalContext context;
    std::vector<CapOverride> list;
    CapDecision want;
  } cases[] = {
      {"nothing at all", CapVerb::Read, kApp, {}, CapDecision::NotGranted},
      {"a covering grant",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::fs_path("/home/u"), CapVerb::Write)},
       CapDecision::Allowed},
      {"a grant of a lesser verb",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::fs_path("/home/u"), CapVerb::Comment)},
       CapDecision::NotGranted},
      {"only restrictions",
       CapVerb::Read,
       kApp,
       {restrict("a", Scope::workspace(), CapVerb::Read)},
       CapDecision::NotGranted},
      {"granted and restricted elsewhere in the list",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::fs_path("/home/u/doc"), CapVerb::Write),
        restrict("a", Scope::fs_path("/home"), CapVerb::Read)},
       CapDecision::Restricted},
      {"a restriction on a path that does not cover",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::fs_path("/home/u/doc"), CapVerb::Write),
        restrict("a", Scope::fs_path("/srv"), CapVerb::Read)},
       CapDecision::Allowed},
      {"a grant to another app",
       CapVerb::Read,
       kApp,
       {grant("b", Scope::workspace(), CapVerb::Admin)},
       CapDecision::NotGranted},
      {"a restriction of another app",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::workspace(), CapVerb::Write), restrict("b", Scope::workspace(), CapVerb::Read)},
       CapDecision::Allowed},
      {"expired at now",
       CapVerb::Read,
       kApp,
       {with_expiry(grant("a", Scope::workspace(), CapVerb::Read), CapExpiry::at_unix(kNow))},
       CapDecision::NotGranted},
      {"expiring after now",
       CapVerb::Read,
       kApp,
       {with_expiry(grant("a", Scope::workspace(), CapVerb::Read), CapExpiry::at_unix(kNow + 1))},
       CapDecision::Allowed},
      {"an expired restriction",
       CapVerb::Write,
       kApp,
       {grant("a", Scope::workspace(), CapVerb::Write),
        with_expiry(restrict("a", Scope::workspace(), CapVerb::Read), CapExpiry::at_unix(kNow - 1))},
       CapDecision::Allowed},
      {"end of session is in force",
       CapVerb::Read,
       kApp,
       {with_expiry(grant("a", Scope::workspace(), CapVerb::Read), CapExpiry::end_of_session())},
       CapDecision::Allowed},
      {"after use is in force",
       CapVerb::Read,
       kApp,
       {with_expiry(grant("a", Scope::workspace(), CapVerb::Read), CapExpiry::after_use())},
       CapDecision::Allowed},
      {"id and granter play no part", CapVerb::Write, kApp, {other_id}, CapDecision::Allowed},
      {"denied role despite an admin grant to the role",
       CapVerb::Read,
       PrincipalContext{{}, std::nullopt, RoleKind::Denied},
       {CapOverride{CapSubject::role(RoleKind::Denied), Scope::workspace(), CapEffect::Grant, CapVerb::Admin, "",
                    CapExpiry::never(), std::nullopt}},
       CapDecision::NotGranted},
      {"denied role despite an admin grant to its identity",
       CapVerb::Read,
       PrincipalContext{{CapPrincipal::app("a")}, std::nullopt, RoleKind::Denied},
       {grant("a", Scope::workspace(), CapVerb::Admin)},
       CapDecision::NotGranted},
      {"a role grant",
       CapVerb::Comment,
       PrincipalContext{{}, std::nullopt, RoleKind::Commenter},
       {CapOverride{CapSubject::role(RoleKind::Commenter), Scope::workspace(), CapEffect::Grant, CapVerb::Comment, "",
                    CapExpiry::never(), std::nullopt}},
       CapDecision::Allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_overrides(c.asked, c.context, doc, c.list, kNow), c.want);
  }
}

// Byte i is i*9+0xa0 modulo 256, which runs past 0xff. Byte 11 is 160+99 = 259, giving 03, so the
// expected text also checks the wrap and that each byte gives two digits.
TEST(CapKeyHex, IsSixtyFourLowerCaseDigits) {
  UserKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 0xa0);
  EXPECT_EQ(key_hex(key), CapPrincipal::person("a0a9b2bbc4cdd6dfe8f1fa030c151e273039424b545d666f78818a939ca5aeb7"));
}

// Matching is exact throughout. The same key in upper-case hex, or under the App kind, does not
// count as the user.
TEST(CapSubjectMatches, ByRoleUserKeyAndPrincipal) {
  UserKey key{};
  key.fill(0xab);
  UserKey other = key;
  // Differs from key only in the final byte, so a match must compare the whole key.
  other[31] = 0xac;
  const std::string key_text = key_hex(key).text;
  std::string upper = key_text;
  // An upper-case copy of the hex, used to show that neither the identity list nor the
  // person-for-key rule folds case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    CapSubject subject;
    PrincipalContext context;
    bool want;
  } cases[] = {
      {"role equal", CapSubject::role(RoleKind::Viewer), {{}, std::nullopt, RoleKind::Viewer}, true},
      {"role different", CapSubject::role(RoleKind::Viewer), {{}, std::nullopt, RoleKind::Editor}, false},
      {"role absent", CapSubject::role(RoleKind::Viewer), {{}, std::nullopt, std::nullopt}, false},
      {"user key equal", CapSubject::user(key), {{}, key, std::nullopt}, true},
      {"user key different in the last byte", CapSubject::user(key), {{}, other, std::nullopt}, false},
      {"user key absent", CapSubject::user(key), {{}, std::nullopt, std::nullopt}, false},
      {"user key as a person identity",
       CapSubject::user(key),
       {{CapPrincipal::person(key_text)}, std::nullopt, std::nullopt},
       true},
      {"user key as an upper-case person identity",
       CapSubject::user(key),
       {{CapPrincipal::person(upper)}, std::nullopt, std::nullopt},
       false},
      {"user key as an app identity",
       CapSubject::user(key),
       {{CapPrincipal::app(key_text)}, std::nullopt, std::nullopt},
       false},
      {"principal among the identities",
       CapSubject::principal(CapPrincipal::agent("bot")),
       {{CapPrincipal::app("a"), CapPrincipal::agent("bot")}, std::nullopt, std::nullopt},
       true},
      {"principal of another variant",
       CapSubject::principal(CapPrincipal::person("a")),
       {{CapPrincipal::app("a")}, std::nullopt, std::nullopt},
       false},
      {"principal in other letter case",
       CapSubject::principal(CapPrincipal::app("A")),
       {{CapPrincipal::app("a")}, std::nullopt, std::nullopt},
       false},
      {"person naming the context's key",
       CapSubject::principal(CapPrincipal::person(key_text)),
       {{}, key, std::nullopt},
       true},
      {"person naming the key in upper case",
       CapSubject::principal(CapPrincipal::person(upper)),
       {{}, key, std::nullopt},
       false},
      {"app naming the context's key",
       CapSubject::principal(CapPrincipal::app(key_text)),
       {{}, key, std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subject_matches(c.subject, c.context), c.want);
  }
}

TEST(CapScopeMatches, PairsEachScopeWithItsRequests) {
  // Two ids that differ only in their last byte, for the instance cases.
  const Uuid id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Uuid other_id = id;
  other_id[15] = 0;
  using R = ResourceRequest;
  // One request of each variant; the workspace scope must match all of them.
  const std::vector<std::pair<const char*, ResourceRequest>> every_request = {
      {"workspace", {R::Workspace{}}},
      {"app", {R::App{"x"}}},
      {"resource", {R::Resource{ResourceKind::Note, id, "x"}}},
      {"path", {R::FsPath{"/a"}}},
      {"device", {R::Device{"camera"}}},
      {"host", {R::NetHost{"example.org"}}},
      {"action", {R::Action{"x", "open"}}},
      {"room", {R::Room{"r"}}},
      {"record", {R::FsRecord{"f"}}},
  };
  for (const auto& [name, request] : every_request) {
    EXPECT_TRUE(scope_matches(Scope::workspace(), request)) << "workspace scope, " << name << " request";
  }
  // Each scope is paired with its own request and with a near miss. Some misses are requests of
  // another variant carrying the same text, such as a room scope against a record named r, or a
  // path scope against a device named /dev.
  const struct {
    const char* name;
    Scope scope;
    ResourceRequest request;
    bool want;
  } cases[] = {
      {"app: app", Scope::app("x"), {R::App{"x"}}, true},
      {"app: other app", Scope::app("x"), {R::App{"y"}}, false},
      {"app: its action", Scope::app("x"), {R::Action{"x", "open"}}, true},
      {"app: another app's action", Scope::app("x"), {R::Action{"y", "open"}}, false},
      {"app: a resource it owns", Scope::app("x"), {R::Resource{ResourceKind::File, id, "x"}}, true},
      {"app: an unowned resource", Scope::app("x"), {R::Resource{ResourceKind::File, id, std::nullopt}}, false},
      {"app: the workspace", Scope::app("x"), {R::Workspace{}}, false},
      {"app: a path", Scope::app("x"), {R::FsPath{"x"}}, false},
      {"type: same kind",
       Scope::resource_type(ResourceKind::Kanban),
       {R::Resource{ResourceKind::Kanban, id, {}}},
       true},
      {"type: other kind",
       Scope::resource_type(ResourceKind::Kanban),
       {R::Resource{ResourceKind::Note, id, {}}},
       false},
      {"instance: same id", Scope::resource_instance(id), {R::Resource{ResourceKind::Note, id, {}}}, true},
      {"instance: other id", Scope::resource_instance(id), {R::Resource{ResourceKind::Note, other_id, {}}}, false},
      {"path: below", Scope::fs_path("/home/u"), {R::FsPath{"/home/u/doc"}}, true},
      {"path: sibling prefix", Scope::fs_path("/home/u"), {R::FsPath{"/home/us"}}, false},
      {"path: a device request", Scope::fs_path("/dev"), {R::Device{"/dev"}}, false},
      {"device: same", Scope::device("camera"), {R::Device{"camera"}}, true},
      {"device: other case", Scope::device("camera"), {R::Device{"Camera"}}, false},
      {"host: by pattern", Scope::net_host(".example.org"), {R::NetHost{"api.example.org"}}, true},
      {"host: not covered", Scope::net_host(".example.org"), {R::NetHost{"example.com"}}, false},
      {"action: same", Scope::action("x", "open"), {R::Action{"x", "open"}}, true},
      {"action: other action", Scope::action("x", "open"), {R::Action{"x", "send"}}, false},
      {"action: other app", Scope::action("x", "open"), {R::Action{"y", "open"}}, false},
      {"action: the app", Scope::action("x", "open"), {R::App{"x"}}, false},
      {"room: same", Scope::room("r"), {R::Room{"r"}}, true},
      {"room: other", Scope::room("r"), {R::Room{"s"}}, false},
      {"room: a record of that name", Scope::room("r"), {R::FsRecord{"r"}}, false},
      {"record: same", Scope::fs_record("f"), {R::FsRecord{"f"}}, true},
      {"record: other", Scope::fs_record("f"), {R::FsRecord{"g"}}, false},
      {"record: the workspace", Scope::fs_record("f"), {R::Workspace{}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scope_matches(c.scope, c.request), c.want);
  }
}

// Patterns are exact or dot-suffix only. "*.example.org" matches only itself, literally, and
// trailing dots are not stripped. ".example.org" matches the host ".example.org" because that host
// ends with the whole pattern.
TEST(CapHostMatches, FollowsThePatternRule) {
  const struct {
    const char* pattern;
    const char* host;
    bool want;
  } cases[] = {
      {"*", "example.org", true},
      {"*", "", true},
      {"example.org", "example.org", true},
      {"Example.ORG", "example.org", true},
      {"example.org", "EXAMPLE.org", true},
      {"example.org", "www.example.org", false},
      {"example.org", "example.org.", false},
      {".example.org", "example.org", true},
      {".example.org", "a.b.example.org", true},
      {".Example.org", "API.example.ORG", true},
      {".example.org", "badexample.org", false},
      {".example.org", "example.org.", false},
      {".example.org", ".example.org", true},
      {"*.example.org", "a.example.org", false},
      {"*.example.org", "*.example.org", true},
      {"", "", true},
      {"", "a", false},
      {"\xc3\x89xample.org", "\xc3\xa9xample.org", false},  // only A to Z fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_matches(c.pattern, c.host), c.want) << "'" << c.pattern << "' with '" << c.host << "'";
  }
}

// These cases pin the textual rules. "/a//" strips one slash to "/a/", so it misses "/a" yet
// covers "/a/". "/a/." is not reduced. A relative scope "a" covers "a/b". Letter case is kept.
TEST(CapPathCovers, ComparesWholeComponentsWithoutNormalising) {
  const struct {
    const char* scope;
    const char* requested;
    bool want;
  } cases[] = {
      {"", "relative", true}, {"/", "relative", true},   {"/", "/anything", true}, {"/a", "/a", true},
      {"/a", "/a/", true},    {"/a", "/a/b", true},      {"/a/", "/a", true},      {"/a/", "/a/b", true},
      {"/a", "/ab", false},   {"/a//", "/a", false},     {"/a//", "/a//b", true},  {"/a//", "/a/", true},
      {"/a/b", "/a", false},  {"/a", "/a/../etc", true}, {"/a/.", "/a", false},    {"a", "a/b", true},
      {"/A", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_covers(c.scope, c.requested), c.want) << "'" << c.scope << "' covers '" << c.requested << "'";
  }
}

}  // namespace
}  // namespace vemo::launcher::capabilities

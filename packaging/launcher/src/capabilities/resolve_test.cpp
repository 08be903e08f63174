// Resolution of an override list into one app's sandbox widenings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "capabilities/capabilities.h"
#include "capabilities/test_support.h"
#include "harness.h"

// The tables name only the fields a row expects to be non-empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vemo::launcher::capabilities {
namespace {

using test::grant;
using test::restrict;
using test::with_expiry;
using Paths = std::vector<std::string>;

// Fixed clock for every case: an AtUnix expiry counts as passed once now reaches it, so
// at_unix(kNow) is already expired while at_unix(kNow + 1) still applies.
constexpr std::uint64_t kNow = 1'700'000'000;
// The app id handed to resolve; matching is exact, so the row granting "Dev.Vemo.Notes" gets
// nothing.
constexpr const char* kApp = "dev.vemo.notes";
// Must match resolve's warning text byte for byte, since check fails on any captured event
// carrying another message.
constexpr const char* kInvalidPath = "ignoring filesystem capability: not an absolute path below the root";

// Grants the app one verb on a path; resolve binds it read-write only when Write is allowed there,
// so the rows expect Read, Comment and Invite read-only and Write or Admin read-write.
CapOverride path(const char* p, CapVerb v) { return grant(kApp, Scope::fs_path(p), v); }
// Devices and hosts are granted Read because resolve asks only Read of them before listing them.
CapOverride device(const char* d) { return grant(kApp, Scope::device(d), CapVerb::Read); }
CapOverride host(const char* h) { return grant(kApp, Scope::net_host(h), CapVerb::Read); }
// A workspace grant decides participation and, landing in the index's everywhere_ set, also covers
// every nominated path.
CapOverride workspace(CapVerb v) { return grant(kApp, Scope::workspace(), v); }

// Stands in for the host's devices.
const std::map<std::string, Paths> kDevices = {
    {"camera", {"/dev/video0", "/dev/video1"}}, {"microphone", {"/run/user/1000/pipewire-0", "/dev/snd"}},
    {"render", {"/dev/dri/renderD128"}},        {"render-again", {"/dev//dri/./renderD128/", "/dev/dri/card0"}},
    {"granted-path", {"/srv/media"}},
};

// Unknown names yield no paths, so a device such as "scanner" is listed in devices yet adds
// nothing to rw; the vector is returned by value, so resolve may move each path out of it.
std::vector<std::string> fake_devices(const std::string& name) {
  auto it = kDevices.find(name);
  return it == kDevices.end() ? Paths{} : it->second;
}

// One table row: resolve's input and each expected output, with unnamed fields left empty so a row
// spells out only what it expects to be non-empty.
struct Case {
  const char* name;
  std::vector<CapOverride> list;
  Paths ro, rw, devices, hosts;
  Participation participation = Participation::None;
  Paths warned = {};  // paths named by invalid-path warnings, in order
};

// Resolves one row at kNow against fake_devices and compares every output field; network is
// expected true exactly when hosts is non-empty, the rule resolve applies after collecting hosts.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // Created before resolve runs so that the warnings it logs can be read back below.
  log::CaptureSink sink;
  const ResolvedCapabilities got = resolve(kApp, c.list, kNow, fake_devices);
  EXPECT_EQ(got.ro, c.ro);
  EXPECT_EQ(got.rw, c.rw);
  EXPECT_EQ(got.devices, c.devices);
  EXPECT_EQ(got.hosts, c.hosts);
  EXPECT_EQ(got.network, !c.hosts.empty());
  EXPECT_EQ(got.participation, c.participation);
  Paths warned;
  // Every captured event must be the invalid-path warning; their path fields, in log order, must
  // equal the row's warned list, and a missing field shows as a placeholder so the mismatch names
  // itself.
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "launcher::capabilities");
    EXPECT_EQ(e.message, kInvalidPath);
    warned.push_back(log::field(e, "path").value_or("<no path field>"));
  }
  EXPECT_EQ(warned, c.warned);
}

TEST(ResolveCapabilities, TurnsPathGrantsIntoBindings) {
  // Worked lookups: a scope "/srv/a/" is stored as "/srv/a" and covers "/srv/a/b"; "//" is stored
  // as "/" and covers "//srv", where "/" sits at index 1, but not "/srv", where no "/" follows
  // index 0; the bare root goes to everywhere_. A Read restriction over a Write grant keeps Read
  // allowed but Write restricted, hence read-only. Order follows unsigned bytes: "/a/b" precedes
  // "/ab" since "/" (0x2F) is below "b", and the byte 0xC3 sorts after "z".
  const Case cases[] = {
      {.name = "a write grant", .list = {path("/home/u/doc", CapVerb::Write)}, .rw = {"/home/u/doc"}},
      {.name = "a read restriction above it keeps read only",
       .list = {path("/home/u/doc", CapVerb::Write), restrict(kApp, Scope::fs_path("/home"), CapVerb::Read)},
       .ro = {"/home/u/doc"}},
      {.name = "comment and invite bind read-only, admin read-write",
       .list = {path("/c", CapVerb::Comment), path("/i", CapVerb::Invite), path("/m", CapVerb::Admin)},
       .ro = {"/c", "/i"},
       .rw = {"/m"}},
      {.name = "read then write of one path is listed once, writable",
       .list = {path("/p", CapVerb::Read), path("/p", CapVerb::Write)},
       .rw = {"/p"}},
      {.name = "write then read of one path stays writable",
       .list = {path("/p", CapVerb::Write), path("/p", CapVerb::Read)},
       .rw = {"/p"}},
      {.name = "sorted by unsigned bytes",
       .list = {path("/z", CapVerb::Read), path("/\xc3\xa9", CapVerb::Read), path("/b", CapVerb::Read),
                path("/ab", CapVerb::Read), path("/a/b", CapVerb::Read), path("/a", CapVerb::Read)},
       .ro = {"/a", "/a/b", "/ab", "/b", "/z", "/\xc3\xa9"}},
      {.name = "a grant not yet expired applies",
       .list = {with_expiry(path("/x", CapVerb::Read), CapExpiry::at_unix(kNow + 1))},
       .ro = {"/x"}},
      {.name = "a grant expiring now gives nothing",
       .list = {with_expiry(path("/x", CapVerb::Read), CapExpiry::at_unix(kNow))}},
      {.name = "an expired grant still nominates a path the workspace grant covers",
       .list = {with_expiry(path("/x", CapVerb::Read), CapExpiry::at_unix(kNow - 1)), workspace(CapVerb::Write)},
       .rw = {"/x"},
       .participation = Participation::Author},
      // Which scopes cover a granted path: the path itself, a parent
      // ending before a "/", with one trailing "/" dropped, nothing else.
      {.name = "a restriction on a parent written with a trailing slash",
       .list = {path("/srv/a/b", CapVerb::Write), restrict(kApp, Scope::fs_path("/srv/a/"), CapVerb::Read)},
       .ro = {"/srv/a/b"}},
      {.name = "a restriction on the root restricts every path",
       .list = {path("/srv/a", CapVerb::Write), restrict(kApp, Scope::fs_path("/"), CapVerb::Read)},
       .ro = {"/srv/a"}},
      {.name = "a restriction on a doubled slash covers only paths that begin with one",
       .list = {path("/srv", CapVerb::Write), path("//srv", CapVerb::Write),
                restrict(kApp, Scope::fs_path("//"), CapVerb::Read)},
       .ro = {"//srv"},
       .rw = {"/srv"}},
      {.name = "a restriction on a longer name or a deeper path does not count",
       .list = {path("/srv/a", CapVerb::Write), restrict(kApp, Scope::fs_path("/srv/ab"), CapVerb::Read),
                restrict(kApp, Scope::fs_path("/srv/a/b"), CapVerb::Read),
                restrict(kApp, Scope::fs_path("/sr"), CapVerb::Read)},
       .rw = {"/srv/a"}},
      {.name = "another app's restriction and an expired one do not count",
       .list = {path("/p", CapVerb::Write), path("/q", CapVerb::Write),
                restrict("dev.vemo.other", Scope::fs_path("/p"), CapVerb::Read),
                with_expiry(restrict(kApp, Scope::fs_path("/q"), CapVerb::Read), CapExpiry::at_unix(kNow))},
       .rw = {"/p", "/q"}},
      {.name = "a workspace restriction restricts every path",
       .list = {path("/p", CapVerb::Write), restrict(kApp, Scope::workspace(), CapVerb::Comment)},
       .ro = {"/p"}},
      {.name = "a grant on a parent gives a nominated child its right",
       .list = {path("/d/e/f", CapVerb::Read), path("/d/", CapVerb::Write)},
       .rw = {"/d/", "/d/e/f"}},
      {.name = "other scopes bind nothing",
       .list = {grant(kApp, Scope::app("x"), CapVerb::Admin), grant(kApp, Scope::room("r"), CapVerb::Admin),
                grant(kApp, Scope::fs_record("f"), CapVerb::Admin),
                grant(kApp, Scope::action("x", "open"), CapVerb::Admin)}},
  };
  // SCOPED_TRACE in check tags each failure with the row's name, so one loop serves the whole
  // table.
  for (const auto& c : cases) check(c);
}

TEST(ResolveCapabilities, BindsOnlyAbsolutePathsBelowTheRoot) {
  // Built with an explicit length of 7 bytes; constructing from the literal alone would stop at
  // the NUL and yield "/".
  const std::string nul_path("/\0/home", 7);
  // bindable_path runs only after the evaluator allows the path, so an expired invalid grant stays
  // silent, and it runs once per nominating grant, so "rel" granted twice warns twice. Empty
  // segments pass ("/a//b"), "..b" is no ".." segment, and "/a" and "/a/" stay separate entries
  // since bindings are keyed by raw text. The root fails for lacking a non-empty segment, yet its
  // Write grant still covers "/x" and "/y/z".
  const Case cases[] = {
      {.name = "invalid paths warn and are skipped",
       .list = {path("relative/p", CapVerb::Read), path("", CapVerb::Read), path("/", CapVerb::Read),
                path("//", CapVerb::Read), path("/a/../b", CapVerb::Read), path("/a/./b", CapVerb::Read),
                path("/..", CapVerb::Read), path("/a/.", CapVerb::Read)},
       .warned = {"relative/p", "", "/", "//", "/a/../b", "/a/./b", "/..", "/a/."}},
      {.name = "unusual but valid paths are bound as written",
       .list = {path("/a//b", CapVerb::Read), path("/a/..b", CapVerb::Read), path("/a", CapVerb::Read),
                path("/a/", CapVerb::Read), path("/.hidden", CapVerb::Read)},
       .ro = {"/.hidden", "/a", "/a/", "/a/..b", "/a//b"}},
      {.name = "a write grant on the root is not bound but covers the others",
       .list = {path("/", CapVerb::Write), path("/x", CapVerb::Read), path("/y/z", CapVerb::Comment)},
       .rw = {"/x", "/y/z"},
       .warned = {"/"}},
      {.name = "two grants of one invalid path warn twice",
       .list = {path("rel", CapVerb::Read), path("rel", CapVerb::Write)},
       .warned = {"rel", "rel"}},
      {.name = "an invalid path the evaluator does not allow is silent",
       .list = {with_expiry(path("rel", CapVerb::Read), CapExpiry::at_unix(1))}},
      // A NUL would cut the path short where it becomes an argument: this
      // one would bind the root.
      {.name = "a path holding a NUL byte",
       .list = {grant(kApp, Scope::fs_path(nul_path), CapVerb::Read)},
       .warned = {nul_path}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ResolveCapabilities, CollectsDevicesHostsAndParticipation) {
  // Hosts and devices keep first-grant order, deduplicated by exact text. Device nodes are
  // appended after the sorted grant paths, in device grant order; a node is skipped when its
  // normalized form, which ignores doubled "/", "." and a trailing "/", matches a read-write grant
  // path or an earlier node, so "/dev//dri/./renderD128/" and "/srv/media" are not bound again.
  // Participation is Author when Write on the workspace is allowed, else ReadOnly when Read is.
  const Case cases[] = {
      {.name = "hosts deduplicated in grant order",
       .list = {host(".example.org"), host(".example.org"), host("*")},
       .hosts = {".example.org", "*"}},
      {.name = "an expired host grant", .list = {with_expiry(host("a.org"), CapExpiry::at_unix(kNow))}},
      {.name = "a read restriction on every host leaves read granted",
       .list = {host("a.org"), restrict(kApp, Scope::net_host("*"), CapVerb::Read)},
       .hosts = {"a.org"}},
      {.name = "a comment grant under a write restriction still reads the host",
       .list = {grant(kApp, Scope::net_host("a.org"), CapVerb::Comment),
                restrict(kApp, Scope::net_host(".org"), CapVerb::Write)},
       .hosts = {"a.org"}},
      {.name = "device paths follow the sorted grant paths",
       .list = {device("microphone"), path("/srv/b", CapVerb::Write), device("camera"), path("/srv/a", CapVerb::Write)},
       .rw = {"/srv/a", "/srv/b", "/run/user/1000/pipewire-0", "/dev/snd", "/dev/video0", "/dev/video1"},
       .devices = {"microphone", "camera"}},
      {.name = "a device path already bound is bound once",
       .list = {device("render"), device("render-again"), path("/srv/media", CapVerb::Write), device("granted-path")},
       .rw = {"/srv/media", "/dev/dri/renderD128", "/dev/dri/card0"},
       .devices = {"render", "render-again", "granted-path"}},
      {.name = "a device granted twice is listed once",
       .list = {device("camera"), device("camera")},
       .rw = {"/dev/video0", "/dev/video1"},
       .devices = {"camera"}},
      {.name = "a device without nodes is still listed", .list = {device("scanner")}, .devices = {"scanner"}},
      {.name = "device names compare exactly", .list = {device("Camera")}, .devices = {"Camera"}},
      {.name = "an expired device grant", .list = {with_expiry(device("camera"), CapExpiry::at_unix(kNow - 5))}},
      {.name = "only restrictions",
       .list = {restrict(kApp, Scope::workspace(), CapVerb::Read),
                restrict(kApp, Scope::fs_path("/x"), CapVerb::Admin)}},
      {.name = "read on the workspace", .list = {workspace(CapVerb::Read)}, .participation = Participation::ReadOnly},
      {.name = "write on the workspace",
       .list = {workspace(CapVerb::Read), workspace(CapVerb::Write)},
       .participation = Participation::Author},
      {.name = "a comment restriction brings it back",
       .list = {workspace(CapVerb::Read), workspace(CapVerb::Write),
                restrict(kApp, Scope::workspace(), CapVerb::Comment)},
       .participation = Participation::ReadOnly},
      {.name = "a path grant is not the workspace", .list = {path("/x", CapVerb::Admin)}, .rw = {"/x"}},
      {.name = "an app-scoped grant is not the workspace", .list = {grant(kApp, Scope::app(kApp), CapVerb::Admin)}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ResolveCapabilities, AppliesOnlyToThisAppsPrincipal) {
  // Builds a grant and then swaps its subject, reaching subject kinds that grant() does not
  // produce.
  auto for_subject = [](CapSubject subject, Scope scope) {
    CapOverride o = grant(kApp, std::move(scope), CapVerb::Admin);
    o.subject = std::move(subject);
    return o;
  };
  // Every row but the last expects an empty result: the context resolve evaluates carries only the
  // app principal and leaves role and user empty, and the last row shows another app's restriction
  // on the root leaving this app's grant of "/p" untouched.
  const Case cases[] = {
      {.name = "the app id in other letter case",
       .list = {grant("Dev.Vemo.Notes", Scope::fs_path("/p"), CapVerb::Write)}},
      {.name = "a person named like the app",
       .list = {for_subject(CapSubject::principal(CapPrincipal::person(kApp)), Scope::fs_path("/p"))}},
      {.name = "an agent named like the app",
       .list = {for_subject(CapSubject::principal(CapPrincipal::agent(kApp)), Scope::net_host("*"))}},
      {.name = "a role", .list = {for_subject(CapSubject::role(RoleKind::Owner), Scope::workspace())}},
      {.name = "a user key", .list = {for_subject(CapSubject::user(UserKey{}), Scope::device("camera"))}},
      {.name = "another app", .list = {grant("dev.vemo.mail", Scope::net_host("*"), CapVerb::Read)}},
      {.name = "another app's restriction leaves this one alone",
       .list = {path("/p", CapVerb::Write), restrict("dev.vemo.mail", Scope::fs_path("/"), CapVerb::Read)},
       .rw = {"/p"}},
  };
  for (const auto& c : cases) check(c);
}

// A file as the compositor hands it over, pretty-printed and mixing forms.
TEST(ResolveCapabilities, ResolvesACapabilityFileAsTheCompositorWritesIt) {
  vemo::testing::TempDir dir;
  const std::string file = dir.sub("caps.json");
  // The file mixes keyed objects, positional arrays, omitted optional fields and two spellings of
  // an effect, so one resolve covers each form loaded together.
  vemo::testing::write_file(file, R"([
  {
    "subject": {"Principal": {"App": "dev.vemo.notes"}},
    "scope": {"FsPath": "/home/u/Documents/"},
    "effect": "Grant",
    "verb": "Write",
    "id": "g-1",
    "expiry": "Never",
    "granted_by": {"Person": "4f1c"}
  },
  {
    "subject": {"Principal": {"App": "dev.vemo.notes"}},
    "scope": {"FsPath": "/home/u/Documents/shared"},
    "effect": "Grant",
    "verb": "Read"
  },
  {
    "subject": {"Principal": {"App": "dev.vemo.notes"}},
    "scope": {"FsPath": "/home/u/Documents/shared"},
    "effect": {"Restrict": null},
    "verb": "Read",
    "expiry": {"AtUnix": 4102444800}
  },
  [{"Principal": {"App": "dev.vemo.notes"}}, {"FsPath": "/media/photos"}, "Grant", "Comment"],
  [{"Principal": {"App": "dev.vemo.notes"}}, {"FsPath": "/media/old"}, "Grant", "Write", "", {"AtUnix": 1000}, null],
  {"subject": {"Principal": {"App": "dev.vemo.notes"}}, "scope": {"Device": "camera"}, "effect": "Grant", "verb": "Read"},
  {"subject": {"Principal": {"App": "dev.vemo.notes"}}, "scope": {"NetHost": ".sync.example.org"}, "effect": "Grant", "verb": "Read"},
  {"subject": {"Principal": {"App": "dev.vemo.notes"}}, "scope": {"NetHost": "cdn.example.net"}, "effect": "Grant", "verb": "Read",
   "expiry": "EndOfSession"},
  {"subject": {"Principal": {"App": "dev.vemo.mail"}}, "scope": {"NetHost": "*"}, "effect": "Grant", "verb": "Read"},
  {"subject": {"Principal": {"App": "dev.vemo.notes"}}, "scope": {"Workspace": null}, "effect": "Grant", "verb": "Read"}
]
)");
  // Neither loading nor resolving may log anything; checked once both have run.
  log::CaptureSink sink;
  const auto overrides = load_overrides(file);
  // All ten entries, including the other app's, must load, or the expectations below would test a
  // shorter list.
  ASSERT_EQ(overrides.size(), 10u);
  std::vector<std::string> asked;
  // The callback records each name resolve asks about; devices are deduplicated before lookup, so
  // camera is asked once.
  const auto got = resolve(kApp, overrides, kNow, [&](const std::string& name) {
    asked.push_back(name);
    return fake_devices(name);
  });
  // The workspace grant lets the app read every path it was granted, even
  // where that grant itself expired; the restriction on "shared" caps it
  // below the write grant of its parent.
  EXPECT_EQ(got.ro, (Paths{"/home/u/Documents/shared", "/media/old", "/media/photos"}));
  // "/home/u/Documents/" is the only grant path allowed Write; "/media/photos" has only Comment,
  // and the camera's two nodes follow the grant paths with no duplicate to drop.
  EXPECT_EQ(got.rw, (Paths{"/home/u/Documents/", "/dev/video0", "/dev/video1"}));
  EXPECT_EQ(got.devices, Paths{"camera"});
  EXPECT_EQ(asked, Paths{"camera"});
  // The EndOfSession host is still in force at resolve time, while the mail app's "*" grant has
  // another subject and is never nominated.
  EXPECT_EQ(got.hosts, (Paths{".sync.example.org", "cdn.example.net"}));
  EXPECT_TRUE(got.network);
  // Only Read on the workspace is granted, so participation stops at ReadOnly.
  EXPECT_EQ(got.participation, Participation::ReadOnly);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vemo::launcher::capabilities

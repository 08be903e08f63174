/*
 * Tests the services module in two layers. The pure helpers come first: directory and socket
 * paths, name validation, and the exact frame bytes. Then connect_declared, shell_ui_handoff and
 * connect_identity run against FakePeer listeners bound in a temporary runtime directory, and the
 * test reads back what each peer received and which warnings were logged. The ServicesTest fixture
 * keeps the temporary directory, the RuntimeDir, the peers by name and a log capture for each
 * test. The launcher's connections are cleared before a peer reads, so that peer sees everything
 * written and then end of file.
 */
#include "services/services.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "harness.h"

namespace vemo::launcher::services {
namespace {

using vemo::testing::TempDir;

// A peer listening at {runtime}/vemo/services/{name}.sock.
class FakePeer {
public:
  // The address is zero-initialized, so the copied path stays NUL-terminated while it is shorter
  // than sun_path. bind and listen failures are reported with EXPECT, so the test goes on and
  // fails later at the connect.
  FakePeer(const std::string& path) : path_(path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    // A backlog lets the launcher's connect complete before the test accepts anything, so
    // connect_declared can write its frame and return while the peer still holds the connection
    // unaccepted.
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }
  // Closes the listener, leaving a socket file nobody listens on.
  void go_stale() { fd_.reset(); }
  // Accepts one connection and reads what the launcher sent so far.
  std::string received() {
    // Only the accepted socket is nonblocking; the listener blocks, so this waits for a
    // connection. Callers that may have none check has_pending_connection first.
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) return "<no connection>";
    std::string out;
    char buf[4096];
    while (true) {
      // Because the socket is nonblocking, recv returns -1 with EAGAIN once the buffered bytes are
      // drained, and 0 at end of file; both end the loop, so only bytes already sent are returned.
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What arrived on each connection made so far, in the order they were
  // made; every writer must have closed its end.
  std::vector<std::string> received_on_each() {
    std::vector<std::string> out;
    while (has_pending_connection()) out.push_back(received());
    return out;
  }
  bool has_pending_connection() {
    struct pollfd p {
      fd_.get(), POLLIN, 0
    };
    // With a zero timeout, poll only reports whether a connection already waits on the listener;
    // it returns 1 when the single descriptor is readable.
    return ::poll(&p, 1, 0) == 1;
  }
  // This exposes the raw listener so a test can accept and close a connection itself, away from
  // received().
  int listener() const { return fd_.get(); }

private:
  std::string path_;
  UniqueFd fd_;
};

// Each test gets a fresh runtime directory with vemo/services already made, so peers can bind
// where the launcher looks.
class ServicesTest : public ::testing::Test {
protected:
  void SetUp() override {
    vemo::testing::make_dirs(dir_.sub("vemo/services"));
    runtime_ = std::make_unique<RuntimeDir>(dir_.path());
  }
  // The path comes from socket_path, the same function the launcher uses, so the peers and the
  // code under test cannot disagree on where a socket lives.
  std::string sock(const std::string& name) { return socket_path(*runtime_, name); }
  FakePeer& peer(const std::string& name) {
    // Assigning destroys any earlier peer of the same name, which closes its listener but leaves
    // its socket file; binding that path again needs an unlink first.
    peers_[name] = std::make_unique<FakePeer>(sock(name));
    return *peers_[name];
  }
  // Only Warn-level messages are kept, in the order they were logged, so tests can compare the
  // full list of warnings.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& e : capture_.events()) {
      if (e.level == log::Level::Warn) out.push_back(e.message);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<RuntimeDir> runtime_;
  std::map<std::string, std::unique_ptr<FakePeer>> peers_;
  log::CaptureSink capture_;
};

// Least significant byte first: le32(40) gives the bytes 0x28, 0, 0, 0.
std::string le32(std::uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}
// Most significant byte first: be32(40) gives the bytes 0, 0, 0, 0x28.
std::string be32(std::uint32_t n) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

TEST(ServicesDir, InTheRuntimeDirectory) {
  EXPECT_EQ(services_dir(RuntimeDir("/run/user/1000")), "/run/user/1000/vemo/services");
  // A trailing slash on the runtime path does not double the separator.
  EXPECT_EQ(services_dir(RuntimeDir("/tmp/rt/")), "/tmp/rt/vemo/services");
  EXPECT_EQ(socket_path(RuntimeDir("/r"), "shell-ui"), "/r/vemo/services/shell-ui.sock");
}

TEST(ServiceNames, OnlyPlainNamesAreAccepted) {
  struct Row {
    std::string name;
    bool valid;
  };
  const Row rows[] = {
      {"shell-ui", true},
      {"model-gateway", true},
      {"a.b_c-1", true},
      {"X", true},
      {"", false},
      {"../../../../var/run/docker", false},
      {"./app-host", false},
      {".hidden", false},
      {"-flag", false},
      {"a..b", false},
      {"a/b", false},
      {"with space", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  // The name is quoted for the failure message because some rows hold a NUL or non-ASCII bytes.
  for (const auto& r : rows) EXPECT_EQ(valid_service_name(r.name), r.valid) << text::debug_quote(r.name);
}

TEST(Frames, BytesOnTheWire) {
  const std::string app = R"({"app_id":"a.b","protocol":1})";
  const std::string room = R"({"app_id":"a","protocol":1,"workspace_id":"w"})";
  const std::string store = R"({"app_id":"dev.vemo.store","protocol":1})";
  const std::string identity = R"({"app_id":"a","workspace_id":"w"})";
  auto len = [](const std::string& b) { return static_cast<std::uint32_t>(b.size()); };
  // The model gateway body is framed by a little-endian 32-bit length only.
  EXPECT_EQ(*model_gateway_frame("a.b"), le32(len(app)) + app);
  EXPECT_EQ(*compat_frame("a", "w"), le32(len(room)) + room);
  // The collab frame puts the literal "VCL1" before the little-endian length; compat has no such
  // prefix.
  EXPECT_EQ(*collab_frame("a", "w"), "VCL1" + le32(len(room)) + room);
  EXPECT_EQ(*app_host_frame("dev.vemo.store"), "VAH1" + be32(len(store)) + store);
  // The store body is 40 bytes long, so the big-endian length reads 0, 0, 0, 0x28; this pins the
  // byte order that app_host_frame uses.
  EXPECT_EQ(be32(len(store)), std::string("\0\0\0\x28", 4)) << "most significant byte first";
  EXPECT_EQ(*identity_frame("a", "w"), le32(len(identity)) + identity);
  // shell-ui takes a newline-terminated JSON line with no length prefix.
  EXPECT_EQ(shell_ui_line("a"), "{\"app_id\":\"a\",\"protocol\":1}\n");
}

TEST_F(ServicesTest, DeclaredServicesInNameOrderWithTheirHandoffs) {
  auto& shell = peer("shell-ui");
  auto& gateway = peer("model-gateway");
  // The declared map is sorted by name, so model-gateway comes before shell-ui, and target numbers
  // are handed out from 17 in that order.
  auto r = connect_declared(*runtime_, {{"shell-ui", "required@1"}, {"model-gateway", "optional@2"}}, false, "org.x",
                            std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "model-gateway");
  EXPECT_EQ((*r)[0].target_fd, 17);
  EXPECT_EQ((*r)[1].name, "shell-ui");
  EXPECT_EQ((*r)[1].target_fd, 18);
  // shell-ui gets its line only from shell_ui_handoff, which is called with the connections
  // connect_declared returned.
  ASSERT_TRUE(shell_ui_handoff(*runtime_, *r, "org.x"));
  r->clear();  // the launcher's copies close; the peers see the end
  EXPECT_EQ(gateway.received(), *model_gateway_frame("org.x"));
  EXPECT_EQ(shell.received(), shell_ui_line("org.x"));
  EXPECT_TRUE(warnings().empty());
}

// Fifteen services get 17 to 30 and then 32: number 31 is passed over, because connect_identity
// uses it (see the identity test).
TEST_F(ServicesTest, FifteenServicesSkipThirtyOne) {
  std::map<std::string, std::string> declared;
  for (int i = 0; i < 15; ++i) {
    const std::string name = fmt::format("svc{:02}", i);
    peer(name);
    declared[name] = "required@1";
  }
  auto r = connect_declared(*runtime_, declared, false, "org.x", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<int> targets;
  for (auto& c : *r) targets.push_back(c.target_fd);
  EXPECT_EQ(targets, (std::vector<int>{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32}));
}

TEST_F(ServicesTest, MissingStaleAndAcceptingPeers) {
  struct Row {
    const char* name;
    const char* requirement;
    enum { Missing, Stale, Accepting } peer;
    std::optional<std::string> error;    // the ServiceError text, when the launch ends
    std::optional<std::string> warning;  // the one warning, when skipped
    std::size_t connected;
  };
  const std::string path = dir_.sub("vemo/services/svc.sock");
  const Row rows[] = {
      {"required missing", "required@3", Row::Missing,
       "required service `svc` (protocol vemo.svc.svc@3) was not found at `" + path + "`", std::nullopt, 0},
      {"optional missing", "optional@3", Row::Missing, std::nullopt,
       "optional service `svc` not available at " + path + " — continuing without it", 0},
      {"required stale", "required@1", Row::Stale,
       "failed to open service socket `" + path + "`: Connection refused (os error 111)", std::nullopt, 0},
      {"optional stale", "optional@1", Row::Stale, std::nullopt,
       "optional service `svc` has a socket at " + path +
           " that refuses connections (Connection refused (os error 111)) — continuing without it",
       0},
      {"required accepting", "required@1", Row::Accepting, std::nullopt, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(path.c_str());
    capture_.clear();
    std::unique_ptr<FakePeer> p;
    if (row.peer != Row::Missing) p = std::make_unique<FakePeer>(path);
    // A bound socket whose listener is closed leaves the file in place, and connecting to it fails
    // with ECONNREFUSED, which is the stale case.
    if (row.peer == Row::Stale) p->go_stale();
    auto r = connect_declared(*runtime_, {{"svc", row.requirement}}, false, "org.x", std::nullopt);
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *row.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), row.connected);
    // A skipped optional service produces exactly one warning; the others produce none.
    EXPECT_EQ(warnings(), row.warning ? std::vector<std::string>{*row.warning} : std::vector<std::string>{});
  }
}

TEST_F(ServicesTest, RequiredMissingIsTheExitSeventyVariant) {
  auto r = connect_declared(*runtime_, {{"gone", "required@1"}}, false, "org.x", std::nullopt);
  ASSERT_FALSE(r);
  // The error's alternative is checked here, not its text, since callers can tell the errors apart
  // by variant.
  EXPECT_TRUE(r.error().is<service_error::RequiredMissing>());
}

TEST_F(ServicesTest, RefusalsThatHoldEvenWithNoServices) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> declared;
    std::string app_id;
    std::string error;
  };
  const Row rows[] = {
      {"no @",
       {{"svc", "required"}},
       "org.x",
       "malformed service requirement `required`: " +
           manifest::ServiceRequirementError(manifest::ServiceRequirementError::MissingVersion{"required"}).message()},
      {"app-host for another package",
       {{"app-host", "optional@1"}},
       "org.x",
       "service `app-host` is restricted to the signed Vemo Store package"},
      {"identity",
       {{"identity", "optional@1"}},
       "org.x",
       "service `identity` cannot be declared: the launcher connects it itself, with its own handoff, when a "
       "workspace is given"},
      {"a path in the name",
       {{"../../../../var/run/docker", "optional@1"}},
       "org.x",
       "refusing service name \"../../../../var/run/docker\": a service name starts with an ASCII letter or digit, "
       "continues with letters, digits, '.', '_' or '-', and holds no \"..\""},
  };
  for (const auto& row : rows) {
    // Each refusal is checked with no_services both false and true: these checks happen before the
    // no-services skip, so that flag cannot hide them.
    for (bool no_services : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (no_services ? " (no-services)" : ""));
      auto r = connect_declared(*runtime_, row.declared, no_services, row.app_id, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

TEST_F(ServicesTest, InvalidNameRefusedBeforeAnyServiceIsContacted) {
  auto& first = peer("aaa");
  auto r =
      connect_declared(*runtime_, {{"aaa", "required@1"}, {"zz/../x", "optional@1"}}, false, "org.x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<service_error::InvalidName>());
  EXPECT_FALSE(first.has_pending_connection());
}

TEST_F(ServicesTest, AppHostForTheStoreGetsItsBigEndianFrame) {
  auto& host = peer("app-host");
  // app-host is accepted only for the app id dev.vemo.store, and its frame is written during
  // connect_declared.
  auto r = connect_declared(*runtime_, {{"app-host", "required@1"}}, false, "dev.vemo.store", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  r->clear();
  EXPECT_EQ(host.received(), *app_host_frame("dev.vemo.store"));
}

TEST_F(ServicesTest, WorkspaceServices) {
  auto& compat = peer("compat");
  auto& collab = peer("collab");
  {
    SCOPED_TRACE("optional without a workspace is skipped and uses no number");
    auto r =
        connect_declared(*runtime_, {{"compat", "optional@1"}, {"zeta", "optional@1"}}, false, "org.x", std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(warnings(), (std::vector<std::string>{"optional workspace service skipped",
                                                    "optional service `zeta` not available at " + sock("zeta") +
                                                        " — continuing without it"}));
    auto ev = capture_.find(log::Level::Warn, "optional workspace service skipped");
    ASSERT_TRUE(ev);
    // The skip warning carries the error's text as its error field, as skip_optional does for
    // optional services.
    EXPECT_EQ(log::field(*ev, "error"), "required compatibility service has no authenticated workspace launch context");
    (void)compat.received();
  }
  {
    SCOPED_TRACE("required without a workspace");
    // Without a workspace id, a required collab service ends the launch.
    auto r = connect_declared(*runtime_, {{"collab", "required@1"}}, false, "org.x", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "required collaboration service has no authenticated workspace launch context");
    (void)collab.received();
  }
  {
    SCOPED_TRACE("with a workspace both get their frames");
    // With a workspace id, both workspace services are connected and each receives its frame
    // naming the app and the workspace.
    auto r = connect_declared(*runtime_, {{"collab", "required@1"}, {"compat", "required@1"}}, false, "org.x",
                              std::string("room-1"));
    ASSERT_TRUE(r) << r.error().message();
    r->clear();
    EXPECT_EQ(collab.received(), *collab_frame("org.x", "room-1"));
    EXPECT_EQ(compat.received(), *compat_frame("org.x", "room-1"));
  }
}

TEST_F(ServicesTest, NoServicesWarnsOncePerServiceAndConnectsNothing) {
  auto& shell = peer("shell-ui");
  // With no_services set, each declared service is skipped with one warning naming whether it was
  // required, in name order, and nothing connects.
  auto r = connect_declared(*runtime_, {{"shell-ui", "required@1"}, {"model-gateway", "optional@2"}}, true, "org.x",
                            std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"service `model-gateway` skipped: --no-services in effect (required=false)",
                                      "service `shell-ui` skipped: --no-services in effect (required=true)"}));
  EXPECT_FALSE(shell.has_pending_connection());
}

TEST_F(ServicesTest, ShellUiPeerThatClosedGivesAnErrorNotSigpipe) {
  auto& shell = peer("shell-ui");
  auto r = connect_declared(*runtime_, {{"shell-ui", "required@1"}}, false, "org.x", std::nullopt);
  ASSERT_TRUE(r);
  { UniqueFd conn(::accept4(shell.listener(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // The test accepted and closed the launcher's connection, so writing the line fails with EPIPE;
  // this expects that failure as an error value and not as a SIGPIPE that would kill the process.
  auto h = shell_ui_handoff(*runtime_, *r, "org.x");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "failed to open service socket `" + sock("shell-ui") + "`: Broken pipe (os error 32)");
}

// The services that take the launcher's word for who is calling read the
// first frame on a connection as the launcher's. An app that got such a
// connection before the launcher wrote on it would vouch for itself.
TEST_F(ServicesTest, EveryHandoffConnectionStartsWithTheLaunchersFrame) {
  // The frame an app would write to pass itself off as any app in any workspace.
  const std::string forged = *identity_frame("<any>", "<any>");
  const std::string refused =
      "service `identity` cannot be declared: the launcher connects it itself, with its own handoff, when a "
      "workspace is given";
  struct Row {
    const char* name;
    std::string service;
    std::string requirement;
    std::optional<std::string> workspace;
    std::optional<std::string> error;  // the launch ends with this text
    std::string frame;                 // otherwise, first on every connection to the service
  };
  // Declaring identity is refused whether it is required or optional and whether or not a
  // workspace is given.
  const Row rows[] = {
      {"identity declared, with a workspace", "identity", "required@1", "room-1", refused, ""},
      {"identity declared optional, with a workspace", "identity", "optional@1", "room-1", refused, ""},
      {"identity declared, without a workspace", "identity", "optional@1", std::nullopt, refused, ""},
      {"compat", "compat", "required@1", "room-1", std::nullopt, *compat_frame("org.x", "room-1")},
      {"collab", "collab", "required@1", "room-1", std::nullopt, *collab_frame("org.x", "room-1")},
      {"shell-ui", "shell-ui", "required@1", "room-1", std::nullopt, shell_ui_line("org.x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& service = peer(row.service);
    // Other rows also get an identity peer, so connect_identity has something to connect when a
    // workspace is given.
    if (row.service != "identity") peer("identity");
    // The sandbox's share is filled only when every step succeeds, and in launch order: declared
    // services, then the shell-ui handoff, then identity.
    std::vector<ServiceConnection> app;  // what the sandbox would get
    auto declared = connect_declared(*runtime_, {{row.service, row.requirement}}, false, "org.x", row.workspace);
    std::optional<std::string> error;
    if (!declared) {
      error = declared.error().message();
    } else if (auto shell = shell_ui_handoff(*runtime_, *declared, "org.x"); !shell) {
      error = shell.error().message();
    } else if (auto id = connect_identity(*runtime_, "org.x", row.workspace, false); !id) {
      error = id.error().message();
    } else {
      app = std::move(*declared);
      if (*id) app.push_back(std::move(**id));
    }
    EXPECT_EQ(error, row.error);
    // The app writes the frame of its choice on everything it got.
    for (const auto& c : app) {
      if (c.name == row.service) {
        EXPECT_TRUE(send_all(c.fd.get(), forged));
      }
    }
    // Closing every connection lets the peer read each one to its end.
    app.clear();
    const auto seen = service.received_on_each();
    for (const auto& bytes : seen) {
      const std::string frame = row.service == "identity" ? *identity_frame("org.x", "room-1") : row.frame;
      // Forged bytes may follow the launcher's frame but never come before it; any connection that
      // reached the identity peer must open with the launcher's identity frame.
      EXPECT_TRUE(bytes.starts_with(frame)) << text::escape_control(bytes);
    }
    if (!row.error) {
      // On success the service was connected exactly once, so there is no second connection the
      // app could have reached first.
      EXPECT_EQ(seen.size(), 1u);
    }
    peers_.clear();
    // Peers close their listeners but leave socket files, so the files are unlinked before the
    // next row binds the same paths.
    for (const char* name : {"identity", "compat", "collab", "shell-ui"}) ::unlink(sock(name).c_str());
  }
}

TEST_F(ServicesTest, IdentityService) {
  {
    SCOPED_TRACE("no workspace, or no-services: nothing, silently");
    // Without a workspace, or with no_services set, there is no identity connection and no
    // warning.
    EXPECT_FALSE(connect_identity(*runtime_, "org.x", std::nullopt, false).value());
    EXPECT_FALSE(connect_identity(*runtime_, "org.x", std::string("w"), true).value());
    EXPECT_TRUE(warnings().empty());
  }
  {
    SCOPED_TRACE("missing");
    // With a workspace and nothing listening, the launch goes on without identity and logs one
    // warning.
    EXPECT_FALSE(connect_identity(*runtime_, "org.x", std::string("w"), false).value());
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"identity service is unavailable; app receives public metadata only"});
  }
  auto& id = peer("identity");
  {
    SCOPED_TRACE("present: target 31 and its frame");
    auto c = connect_identity(*runtime_, "org.x", std::string("w"), false);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->name, "identity");
    // The identity connection uses number 31, the one connect_declared passes over.
    EXPECT_EQ((*c)->target_fd, 31);
    c->reset();
    EXPECT_EQ(id.received(), *identity_frame("org.x", "w"));
  }
  {
    SCOPED_TRACE("refusing connections");
    capture_.clear();
    // A socket file that refuses connections gives a separate warning, with the socket path in its
    // path field.
    id.go_stale();
    EXPECT_FALSE(connect_identity(*runtime_, "org.x", std::string("w"), false).value());
    auto ev = capture_.find(log::Level::Warn, "identity service refused connection");
    ASSERT_TRUE(ev);
    EXPECT_EQ(log::field(*ev, "path"), sock("identity"));
  }
}

// Where another user can stand on the way to the services (the services
// directory a link, a directory on the way that others can write, or
// another user's), no socket there is connected, whoever listens: a
// required service refuses the launch naming the directory and what is
// wrong with it, an optional one and the identity service are left out
// with a warning.
TEST(ServicesUnsafe, NoSocketIsConnectedThroughADirectoryOfOthers) {
  struct Row {
    const char* name;
    // Each spoil changes the fresh directory after the peers are bound, so the sockets exist and
    // listen and only the path to them is at fault.
    std::function<void(const TempDir&)> spoil;
    std::string place;    // below the runtime directory
    std::string problem;  // after the place's path
  };
  std::vector<Row> rows = {
      {"services a link to the peers' directory",
       [](const TempDir& d) {
         ASSERT_EQ(::rename(d.sub("vemo/services").c_str(), d.sub("elsewhere").c_str()), 0);
         // The real directory is moved away and a link put in its place, so the peers could still
         // be reached through the link.
         ASSERT_EQ(::symlink(d.sub("elsewhere").c_str(), d.sub("vemo/services").c_str()), 0);
       },
       "/vemo/services", " is a symbolic link"},
      {"vemo writable by everyone", [](const TempDir& d) { ASSERT_EQ(::chmod(d.sub("vemo").c_str(), 0777), 0); },
       "/vemo", " is writable by users other than its owner (mode 0777)"},
      {"the runtime directory writable by everyone, sticky",
       [](const TempDir& d) { ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0); }, "",
       " is writable by users other than its owner (mode 1777)"},
  };
  // Changing a directory's owner to another uid needs root, so this row is added only when the
  // test runs as root.
  if (vemo::testing::is_root()) {
    rows.push_back(
        {"another user's services directory",
         [](const TempDir& d) { ASSERT_EQ(::chown(d.sub("vemo/services").c_str(), vemo::testing::other_uid(), 0), 0); },
         "/vemo/services", " belongs to uid 65533, not to uid 0"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Made 0755 so that only the spoil makes a directory writable by others.
    vemo::testing::make_dirs(dir.sub("vemo/services"), 0755);
    FakePeer svc(dir.sub("vemo/services/svc.sock"));
    FakePeer identity(dir.sub("vemo/services/identity.sock"));
    row.spoil(dir);
    // Expected text: the offending directory's path followed by what is wrong with it.
    const std::string problem = dir.path() + row.place + row.problem;
    log::CaptureSink capture;
    RuntimeDir runtime(dir.path());

    auto required = connect_declared(runtime, {{"svc", "required@1"}}, false, "org.x", std::nullopt);
    ASSERT_FALSE(required);
    EXPECT_TRUE(required.error().is<service_error::UnsafeDir>());
    // A required service ends the launch with UnsafeDir and the problem text.
    EXPECT_EQ(required.error().message(), "refusing to connect required service `svc`: " + problem);

    auto optional = connect_declared(runtime, {{"svc", "optional@1"}}, false, "org.x", std::nullopt);
    ASSERT_TRUE(optional) << optional.error().message();
    EXPECT_TRUE(optional->empty());
    // An optional service is left out with a warning built from the same problem text.
    EXPECT_TRUE(capture.find(log::Level::Warn,
                             "optional service `svc` not connected: " + problem + " — continuing without it"));

    auto id = connect_identity(runtime, "org.x", std::string("w"), false);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_FALSE(*id);
    const auto ev =
        capture.find(log::Level::Warn, "identity service is unavailable; app receives public metadata only");
    ASSERT_TRUE(ev);
    // Identity is left out too; its warning carries the problem as its error field.
    EXPECT_EQ(log::field(*ev, "error"), problem);

    // No connection reached either listener, whatever the outcome for each service.
    EXPECT_FALSE(svc.has_pending_connection());
    EXPECT_FALSE(identity.has_pending_connection());
  }
}

}  // namespace
}  // namespace vemo::launcher::services

/*
 * Tests for choosing the identity record, starting the identity broker and the broker thread's
 * lifetime. The fixture builds a temporary store under XDG_CONFIG_HOME, at `config/vemo/identity`,
 * and sets PATH to a directory without secret-tool. Whether a record was secured is read from its
 * schema version: 1 as written by the fixtures, 2 once securing rewrote it. The thread tests find
 * broker threads by name in /proc/self/task. Since a dropped start detaches its thread, they wait
 * for earlier brokers to end before counting.
 */
#include "run/broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "signing_fixtures.h"
#include "vemo/identity/record.h"
#include "vemo/identity/store.h"

namespace vemo::launcher::run {
namespace {

using capabilities::Participation;
namespace vt = vemo::testing;

using identity::test::rfc8032_record_json;

// A record that cannot be loaded reads as 0, so a missing or broken record never matches an
// expected 1 or 2.
std::uint32_t schema_of(const std::string& path) {
  auto r = identity::load_identity_record(path);
  return r ? r->schema_version : 0;
}

// secret-tool runs from the process PATH; these tests keep it away from any
// real keyring by giving the process a PATH without it.
class ScopedPath {
public:
  // An unset PATH leaves `old_` empty, and the destructor then unsets PATH rather than setting it
  // to an empty string.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

private:
  std::optional<std::string> old_;
};

// Members initialise in declaration order, so `tmp` must come first: the PATH guard, the store
// root and `env` all take paths from it.
class IdentityBrokerHandoff : public ::testing::Test {
protected:
  vt::TempDir tmp;
  ScopedPath no_secret_tool{tmp.path()};
  std::string root = tmp.sub("config/vemo/identity");
  // With XDG_CONFIG_HOME at `tmp/config`, `root` is the store root that identity_root derives from
  // this env.
  env::Env env{{"XDG_CONFIG_HOME", tmp.sub("config")}, {"HOME", tmp.sub("home")}};

  void SetUp() override { vt::make_dirs(root, 0700); }
  // Writes or overwrites a record in the store with mode 0600; by default it uses the fixture's
  // valid record at schema 1.
  std::string in_store(const std::string& name, const std::string& json = rfc8032_record_json()) {
    const std::string path = root + "/" + name;
    vt::write_file(path, json, 0600);
    return path;
  }
  // A record under `tmp/elsewhere`, whose parent is not the store root, so start_identity_broker
  // loads it without securing it.
  std::string outside(const std::string& json = rfc8032_record_json()) {
    vt::make_dirs(tmp.sub("elsewhere"), 0700);
    const std::string path = tmp.sub("elsewhere/primary.json");
    vt::write_file(path, json, 0600);
    return path;
  }
};

TEST_F(IdentityBrokerHandoff, IdentityPath) {
  LaunchRequest given;
  given.identity = "/nowhere/x.json";
  EXPECT_EQ(identity_path(given, env), std::filesystem::path("/nowhere/x.json")) << "not tested for existence";
  // The store is empty before `in_store` below writes primary.json.
  EXPECT_EQ(identity_path(LaunchRequest{}, env), std::nullopt) << "no active record yet";
  in_store("primary.json");
  EXPECT_EQ(identity_path(LaunchRequest{}, env), std::filesystem::path(root + "/primary.json"));
  // An empty env yields no store root, so there is no fallback even though the record exists.
  EXPECT_EQ(identity_path(LaunchRequest{}, env::Env{}), std::nullopt) << "no store root";
}

TEST_F(IdentityBrokerHandoff, WhenABrokerStarts) {
  const std::string active = in_store("primary.json");
  const std::string other = outside();
  struct Case {
    const char* name;
    Participation participation;
    std::optional<std::string> identity;
    bool runs;
    std::uint32_t active_schema_after;
    std::uint32_t other_schema_after;
  };
  // Rows run in order: the active record stays secured once a row secured it.
  const Case cases[] = {
      {"read-only with a given identity", Participation::ReadOnly, other, false, 1, 1},
      {"read-only with the active identity", Participation::ReadOnly, std::nullopt, false, 1, 1},
      {"a record outside the store is loaded unsecured", Participation::Author, other, true, 1, 1},
      {"none is not read-only: the active record is secured", Participation::None, std::nullopt, true, 2, 1},
  };
  // Each row builds a fresh request. The expected path is the given identity, or else the store's
  // active record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest request;
    request.identity = c.identity;
    auto started = start_identity_broker(c.participation, request, env);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(started->running(), c.runs);
    EXPECT_EQ(started->record_path(), std::filesystem::path(c.identity.value_or(active)));
    EXPECT_EQ(schema_of(active), c.active_schema_after);
    EXPECT_EQ(schema_of(other), c.other_schema_after);
  }
}

TEST_F(IdentityBrokerHandoff, AStoreRecordIsRecognisedByItsComponents) {
  struct Case {
    const char* name;
    std::string config_home;  // XDG_CONFIG_HOME
    std::string identity;     // the path given with the launch
    std::uint32_t schema_after;
  };
  const std::string config = tmp.sub("config");
  const Case cases[] = {
      {"as the store names it", config, root + "/primary.json", 2},
      {"a repeated separator", config, root + "//primary.json", 2},
      {"a \".\" component before the name", config, root + "/./primary.json", 2},
      {"a \".\" component inside the root", config, config + "/./vemo/identity/primary.json", 2},
      {"a root given with a trailing separator", config + "/", root + "/primary.json", 2},
      {"a root given with a \".\" component", config + "/.", root + "/primary.json", 2},
      // ".." may cross a symbolic link, so it is never resolved by hand: the
      // record is loaded as it is, unsecured.
      {"a \"..\" component", config, root + "/../identity/primary.json", 1},
  };
  // Each row rewrites the record first, so every case starts from an unsecured record at schema 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = in_store("primary.json");
    ASSERT_EQ(schema_of(record), 1u);
    LaunchRequest request;
    request.identity = c.identity;
    // Only XDG_CONFIG_HOME varies, so the store root is spelled differently from the record path
    // while naming the same directory.
    auto started = start_identity_broker(Participation::Author, request,
                                         env::Env{{"XDG_CONFIG_HOME", c.config_home}, {"HOME", tmp.sub("home")}});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->running());
    EXPECT_EQ(schema_of(record), c.schema_after);
  }
}

TEST_F(IdentityBrokerHandoff, NoRecordNoBroker) {
  auto started = start_identity_broker(Participation::Author, LaunchRequest{}, env);
  ASSERT_TRUE(started) << started.error().message();
  // A missing record is not an error: the launch goes on without a broker and with no record path.
  EXPECT_FALSE(started->running());
  EXPECT_EQ(started->record_path(), std::nullopt);
}

TEST_F(IdentityBrokerHandoff, Refusals) {
  const std::string prefix = "refusing authored launch: identity signing broker could not start (";
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  // The cases are built before the loop, so their records are written up front. `absent.json` lies
  // in `tmp`, not the store, so it fails at loading. `Upper.json` is in the store and fails when
  // its id is secured.
  const Case cases[] = {
      {"missing record", tmp.sub("absent.json"),
       "service connection failed: reading identity file failed: No such file or directory (os error 2)"},
      {"short seed in the store, refused by securing", in_store("short.json", rfc8032_record_json(31)),
       "service connection failed: identity secret_bytes must be 32 bytes, got 31"},
      {"store record whose name breaks the id rule", in_store("Upper.json"),
       "identity id must start with a lowercase letter and contain only lowercase letters, numbers, '-' or '_'"},
      {"short seed elsewhere, refused by loading", outside(rfc8032_record_json(31)),
       "service connection failed: identity secret_bytes must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest request;
    request.identity = c.path;
    auto started = start_identity_broker(Participation::Author, request, env);
    ASSERT_FALSE(started);
    // Every refusal is the fixed prefix, the underlying error's message, and a closing
    // parenthesis.
    EXPECT_EQ(started.error().message(), prefix + c.reason + ")");
  }
}

// Ids of our threads that carry the broker's name.
std::vector<std::string> broker_threads() {
  std::vector<std::string> found;
  // Each entry is one thread of this process; its `comm` holds the kernel's truncated name,
  // compared with kBrokerThreadName.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read: it is then no
    // longer one of ours.
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (!std::getline(in, comm)) continue;
    if (comm == kBrokerThreadName) found.push_back(e.path().filename().string());
  }
  return found;
}

// Polls for up to ten seconds and returns false on timeout. Detached brokers end only after they
// see the end of their stream.
bool wait_for_no_broker_threads() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!broker_threads().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sends one fixed five-byte request and reads a five-byte reply header. Bytes 3 and 4 hold the
// body length, high byte first: 0x01 and 0x02 give 258. Failures come back as short descriptions
// in place of a body.
std::string describe(int fd) {
  if (!send_all(fd, std::string("\x01\x00\x00\x00\x00", 5))) return "send failed";
  char head[5];
  if (!read_exact(fd, head)) return "no reply";
  const std::size_t len = (std::size_t{static_cast<unsigned char>(head[3])} << 8) | static_cast<unsigned char>(head[4]);
  std::string body(len, '\0');
  if (!read_exact(fd, body)) return "short reply";
  return body;
}

TEST_F(IdentityBrokerHandoff, ShutdownOfTheLauncherEndEndsTheThreadWhileTheAppEndStaysOpen) {
  // Without this wait, a broker detached by an earlier test could make the count below 2.
  ASSERT_TRUE(wait_for_no_broker_threads()) << "brokers detached by earlier tests";
  LaunchRequest request;
  request.identity = outside();
  auto started = start_identity_broker(Participation::Author, request, env);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(broker_threads().size(), 1u) << "the thread carries the truncated name";
  std::optional<BrokerHandoff> h = started->take();
  ASSERT_TRUE(h);
  EXPECT_FALSE(started->running());
  // The launcher end is duplicated with F_DUPFD_CLOEXEC from 3, so it never takes 0, 1 or 2.
  EXPECT_GE(h->launcher_end.get(), 3);
  EXPECT_TRUE(::fcntl(h->launcher_end.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(h->app_end.get(), F_GETFD) & FD_CLOEXEC);
  // The broker answers on the app end with the identity it loaded from the fixture record.
  EXPECT_NE(describe(h->app_end.get()).find(R"("display_name":"Ada")"), std::string::npos);

  // The app end stays open, as a process left in the sandbox would keep it.
  ::shutdown(h->launcher_end.get(), SHUT_RDWR);
  // shutdown acts on the socket the broker serves, not only on this descriptor, so the broker's
  // stream ends even though the app end stays open. The join below then returns.
  h->launcher_end.reset();
  h->thread.join();
  EXPECT_TRUE(broker_threads().empty());
}

// Leaving the scope runs the start's destructor: both descriptors close and the thread is
// detached, so its peer is gone and the thread ends on its own.
TEST_F(IdentityBrokerHandoff, DroppingTheStartDetachesAndTheThreadEndsByItself) {
  LaunchRequest request;
  request.identity = outside();
  {
    auto started = start_identity_broker(Participation::Author, request, env);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(started->running());
  }
  // Both descriptors closed and the thread detached (a joinable thread
  // dropped would have ended the process); it sees the end of its stream.
  EXPECT_TRUE(wait_for_no_broker_threads());
}

}  // namespace
}  // namespace vemo::launcher::run

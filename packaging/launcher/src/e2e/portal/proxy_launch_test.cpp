// Launches of a package that declares a via-host portal, all the way:
// `vemo-launcher run` as the unprivileged test user, a private session bus
// of that user with one client holding a portal name and another holding a
// name the proxy must hide, the real proxy on the host, and dbus-send inside
// the sandbox. The launcher runs in a mount namespace with a /run/user of
// its own, so the proxy's socket never lands in the machine's real runtime
// directories.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "harness.h"
#include "staged_package.h"

namespace vemo::launcher::portal {
namespace {

namespace vt = vemo::testing;
using namespace std::chrono_literals;

const std::string kPortal = "org.freedesktop.portal.Desktop";
const std::string kHidden = "org.example.Hidden";

// Reads what `fd` delivers into `text` until it holds `marker`; false on
// end of stream or after 5 s.
bool read_until(int fd, std::string& text, const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (text.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string uid_text() { return std::to_string(vt::test_uid()); }

// Runs `argv` as the test user, its stdout on a pipe.
std::expected<Spawned, IoError> spawn_as_user(std::vector<std::string> argv, const std::vector<std::string>& env) {
  SpawnOptions o;
  o.program = "/usr/bin/setpriv";
  o.argv = {"setpriv", "--reuid=" + uid_text(), "--regid=" + uid_text(), "--clear-groups"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.env = env;
  o.in = Stdio::Null;
  o.out = Stdio::Pipe;
  return spawn(o);
}

// A session bus of the test user's own, in a directory of its own, and the
// bus-name-owner holding the portal name and the hidden name, each on a
// connection of its own.
class PrivateBus {
public:
  explicit PrivateBus(const vt::UserWorld& world) : world_(world), dir_(vt::test_uid()) {}

  ::testing::AssertionResult start(const std::string& stage_dir) {
    auto daemon = spawn_as_user({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + dir_.sub("bus"), "--print-address=1"},
                                world_.env_entries());
    if (!daemon) return ::testing::AssertionFailure() << "dbus-daemon: " << daemon.error().message();
    daemon_ = std::move(*daemon);
    std::string printed;
    if (!read_until(daemon_->stdout_pipe.get(), printed, "\n")) {
      return ::testing::AssertionFailure() << "dbus-daemon printed no address: " << printed;
    }
    address = printed.substr(0, printed.find('\n'));

    const std::string owner_bin = vt::stage_program(VEMO_BUS_NAME_OWNER_BIN, stage_dir);
    auto owner = spawn_as_user({owner_bin, address, kPortal, kHidden}, world_.env_entries());
    if (!owner) return ::testing::AssertionFailure() << "bus-name-owner: " << owner.error().message();
    owner_ = std::move(*owner);
    if (!read_until(owner_->stdout_pipe.get(), owner_out_, "ready\n")) {
      return ::testing::AssertionFailure() << "bus-name-owner is not ready: " << owner_out_;
    }
    std::istringstream lines(owner_out_.substr(0, owner_out_.find("ready\n")));
    for (std::string word, name, unique; lines >> word >> name >> unique;) unique_names[name] = unique;
    owner_out_.erase(0, owner_out_.find("ready\n") + 6);
    if (unique_names.size() != 2) return ::testing::AssertionFailure() << "owners: " << owner_out_;
    return ::testing::AssertionSuccess();
  }

  // Ends the name owner; the method calls it answered, one line each.
  std::vector<std::string> calls_answered() {
    owner_->child.terminate();
    if (auto rest = read_to_end(owner_->stdout_pipe.get())) owner_out_ += *rest;
    std::vector<std::string> calls;
    std::istringstream lines(owner_out_);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

  std::string address;
  std::map<std::string, std::string> unique_names;  // well-known name -> its owner's unique name

private:
  const vt::UserWorld& world_;
  vt::TempDir dir_;
  std::optional<Spawned> daemon_;
  std::optional<Spawned> owner_;
  std::string owner_out_;
};

// `vemo-launcher run` of a package declaring a via-host portal whose app
// runs `calls` (see bus-calls) with dbus-send, as the test user, in a mount
// namespace with a private /run/user, after `setup` ran there as root.
vt::RunResult launch(const vt::UserWorld& world, const env::Env& extra_env, const std::string& calls,
                     const std::string& setup = "") {
  const vt::StagedPackage stage(
      "package_id = \"dev.vemo.portal-probe\"\nversion = \"1.0.0\"\n\n[package]\nkind = \"app\"\n\n"
      "[entrypoint]\nbin = \"bin/bus-calls\"\ntype = \"gui\"\n\n[sandbox.portals]\n"
      "\"org.freedesktop.portal.Settings\" = \"via-host\"\n\"org.freedesktop.portal.Camera\" = \"deny\"\n",
      {{VEMO_BUS_CALLS_BIN, ""}, {"/usr/bin/dbus-send", ""}});
  vt::RunOptions o;
  vt::in_private_run_user(
      o, vt::test_uid(),
      {stage.launcher(), "run", "--manifest", stage.manifest(), "--payload-root", stage.payload(), "--open=" + calls},
      setup);
  env::Env env = world.env();
  env["VEMO_LOG"] = "info";
  for (const auto& [k, v] : extra_env) env[k] = v;
  o.env = env::to_entries(env);
  o.timeout_ms = 60000;
  return vt::run(o);
}

// What bus-calls printed for each call, by the call's arguments.
std::map<std::string, std::string> results_by_call(const std::string& out) {
  std::map<std::string, std::string> results;
  std::string* current = nullptr;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("--- ")) {
      current = &results[line.substr(4)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return results;
}

std::string bus_call(const std::string& member_and_args) {
  return "--session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus." +
         member_and_args;
}

TEST(PortalProxyLaunch, AppReachesThePortalNameAndNothingElse) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  vt::TempDir stage;
  vt::UserWorld world(vt::test_uid());
  PrivateBus bus(world);
  ASSERT_TRUE(bus.start(stage.path()));
  const std::string portal_owner = bus.unique_names.at(kPortal);
  const std::string hidden_owner = bus.unique_names.at(kHidden);

  // On the bus itself both names are there: what the app does not see is
  // the proxy's filtering, not a name that never came.
  vt::RunOptions direct;
  direct.program = "/usr/bin/dbus-send";
  direct.args = {"--bus=" + bus.address, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.ListNames"};
  direct.uid = vt::test_uid();
  direct.env = world.env_entries();
  const auto listed = vt::run(direct);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const auto& name : {kPortal, kHidden}) {
    ASSERT_NE(listed.out.find("string \"" + name + "\""), std::string::npos) << listed.out;
  }

  struct Call {
    std::string name;
    std::string args;
    int exit;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  const std::string quoted_hidden_owner = "\"" + hidden_owner + "\"";
  const Call calls[] = {
      {"the names listed",
       bus_call("ListNames"),
       0,
       {"string \"org.freedesktop.DBus\"", "string \"" + kPortal + "\""},
       {kHidden, quoted_hidden_owner}},
      {"the portal name has an owner", bus_call("NameHasOwner string:" + kPortal), 0, {"boolean true"}, {}},
      {"the portal name's owner",
       bus_call("GetNameOwner string:" + kPortal),
       0,
       {"string \"" + portal_owner + "\""},
       {}},
      {"the hidden name has no owner", bus_call("NameHasOwner string:" + kHidden), 0, {"boolean false"}, {}},
      {"the hidden name's owner",
       bus_call("GetNameOwner string:" + kHidden),
       1,
       {"Error org.freedesktop.DBus.Error.NameHasNoOwner"},
       {quoted_hidden_owner}},
      {"a call to the portal",
       "--session --print-reply --dest=" + kPortal +
           " /org/freedesktop/portal/desktop org.freedesktop.portal.Settings.ReadAll",
       0,
       {"method return", "sender=" + portal_owner + " "},
       {}},
      {"a call to the hidden name",
       "--session --print-reply --dest=" + kHidden + " /org/example/Hidden org.example.Hidden.Ping",
       1,
       {"Error org.freedesktop.DBus.Error.ServiceUnknown"},
       {"method return"}},
      {"a call to the hidden name's owner",
       "--session --print-reply --dest=" + hidden_owner + " /org/example/Hidden org.example.Hidden.Ping",
       1,
       {"Error org.freedesktop.DBus.Error.NameHasNoOwner"},
       {"method return"}},
  };
  std::string list;
  for (const auto& c : calls) list += c.args + ";";

  const auto r = launch(world, {{"DBUS_SESSION_BUS_ADDRESS", bus.address}}, list);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE((r.out + r.err).find("xdg-dbus-proxy spawned for portal access"), std::string::npos) << r.err;

  const auto results = results_by_call(r.out);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const auto it = results.find(c.args);
    ASSERT_NE(it, results.end()) << r.out << r.err;
    EXPECT_NE(it->second.find("exit " + std::to_string(c.exit) + "\n"), std::string::npos) << it->second;
    for (const auto& s : c.shows) EXPECT_NE(it->second.find(s), std::string::npos) << s << "\n" << it->second;
    for (const auto& s : c.hides) EXPECT_EQ(it->second.find(s), std::string::npos) << s << "\n" << it->second;
  }
  // The portal's owner was reached once, and the hidden name's never.
  EXPECT_EQ(bus.calls_answered(),
            std::vector<std::string>{"call " + kPortal + " org.freedesktop.portal.Settings.ReadAll"});
}

// Without a proxy the launch goes on and the app has no bus: a proxy program
// that exits at once, without a socket; and a /run/user/UID (where the
// proxy's socket lies) that other users can write, where no proxy is
// started and the warning says what is wrong with the directory.
TEST(PortalProxyLaunch, NoProxyLeavesTheAppWithoutABus) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  const std::string run_user = "/run/user/" + std::to_string(vt::test_uid());
  struct Row {
    const char* name;
    env::Env env;
    std::string setup;  // as root, in the launch's mount namespace
    std::string warned;
  };
  const Row rows[] = {
      {"a proxy that cannot start",
       {{"VEMO_LAUNCHER_DBUS_PROXY_BIN", "/bin/false"}},
       "",
       "xdg-dbus-proxy failed to spawn; portal access stays unavailable error=xdg-dbus-proxy did not create its "
       "listener socket at "},
      {"a runtime directory others can write",
       {},
       "chmod 1777 " + run_user,
       "xdg-dbus-proxy failed to spawn; portal access stays unavailable error=the proxy socket directory cannot be "
       "used: " +
           run_user + " is writable by users other than its owner (mode 1777)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vt::TempDir stage;
    vt::UserWorld world(vt::test_uid());
    PrivateBus bus(world);
    ASSERT_TRUE(bus.start(stage.path()));
    const std::string call = bus_call("ListNames");
    env::Env env = row.env;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    env["NO_COLOR"] = "1";
    const auto r = launch(world, env, call, row.setup);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string logged = r.out + r.err;
    EXPECT_NE(logged.find(row.warned), std::string::npos) << logged;
    EXPECT_EQ(logged.find("xdg-dbus-proxy spawned for portal access"), std::string::npos) << logged;

    const auto results = results_by_call(r.out);
    const auto it = results.find(call);
    ASSERT_NE(it, results.end()) << r.out << r.err;
    EXPECT_NE(it->second.find("Failed to open connection to \"session\" message bus"), std::string::npos) << it->second;
    EXPECT_NE(it->second.find("exit 1\n"), std::string::npos) << it->second;
    EXPECT_EQ(it->second.find(kPortal), std::string::npos) << it->second;
    EXPECT_TRUE(bus.calls_answered().empty());
  }
}

}  // namespace
}  // namespace vemo::launcher::portal

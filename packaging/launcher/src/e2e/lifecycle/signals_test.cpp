// How launches end, tried the way a desktop session ends them: SIGTERM,
// SIGINT and SIGHUP to the launcher's pid, and SIGKILL at any moment. Each
// launch runs `vemo-launcher run` as the unprivileged test user with the
// egress gate (a granted host), the portal proxy (a via-host portal and a
// private session bus) and the identity broker (the user's identity) all
// running, in a mount namespace whose /run/user/<uid> is a directory of the
// test, so the sockets a launch leaves there can be looked at afterwards.
// The test adopts every orphan (as a subreaper), so any process of a launch
// that outlives its launcher comes back to it and is counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "harness.h"
#include "staged_package.h"
#include "signing_fixtures.h"
#include "vemo/identity/record.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
namespace vt = vemo::testing;
using namespace std::chrono_literals;

constexpr const char* kPackage = "org.example.lifecycle";

// A service package, so the probe gets its arguments; it is granted one
// host (the gate runs) and declares a via-host portal (the proxy runs).
const std::string kManifest = vt::probe_service_manifest("org.example.lifecycle") + R"(
[sandbox.net]
mode = "off"

[sandbox.portals]
"org.freedesktop.portal.Settings" = "via-host"
)";

constexpr const char* kCapabilities =
    R"([{"subject": {"Principal": {"App": "org.example.lifecycle"}}, "scope": {"NetHost": "127.0.0.1"}, )"
    R"("effect": "Grant", "verb": "Read"}])";

// Processes whose parent is this process, from the kernel's lists.
std::set<pid_t> own_children() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream listed(task.path() / "children");
    for (pid_t pid; listed >> pid;) out.insert(pid);
  }
  return out;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

// Socket files anywhere below `dir`.
std::vector<std::string> sockets_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_socket(ec)) out.push_back(it->path().string());
  }
  return out;
}

// One `vemo-launcher run` in flight: its pid is the launcher's, what the
// app prints and the launcher logs come on a pipe, standard error goes to a
// file.
class Launch {
public:
  Launch(Spawned spawned, std::string err) : spawned_(std::move(spawned)), err_(std::move(err)) {}

  pid_t pid() const { return spawned_.child.pid(); }

  // Reads the app's output until it holds `marker`; false on end of
  // output or after 30 s.
  bool wait_for(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out_.find(marker) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{spawned_.stdout_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(spawned_.stdout_pipe.get(), buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The launcher's wait status, once it has ended (killed after 30 s).
  std::optional<int> finish() {
    for (auto waited = 0ms; waited < 30s; waited += 20ms) {
      auto r = spawned_.child.try_wait();
      if (!r) return std::nullopt;
      if (r->has_value()) {
        drain();
        return **r;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid(), SIGKILL);
    (void)spawned_.child.wait();
    return std::nullopt;
  }

  const std::string& out() const { return out_; }

private:
  // What is left on the pipe; a process that outlived the launcher may
  // hold it open, so this stops once nothing more comes.
  void drain() {
    for (;;) {
      pollfd p{spawned_.stdout_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) return;
      char buf[4096];
      const ssize_t n = ::read(spawned_.stdout_pipe.get(), buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }

public:
  std::string err() const { return vt::read_file(err_); }

private:
  Spawned spawned_;
  std::string err_;
  std::string out_;
};

class LaunchLifecycle : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user and to launch as another user";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    vt::write_file(stage_.sub("caps.json"), kCapabilities);

    const std::string identity_dir = world_.env().at("XDG_CONFIG_HOME") + "/vemo/identity";
    vt::make_dirs(identity_dir, 0700);
    vt::write_file(identity_dir + "/primary.json", identity::test::rfc8032_record_json(), 0600);
    vt::make_dirs(run_user_, 0700);
    vt::chown_tree(world_.root.path(), vt::test_uid());

    start_bus();
  }

  void TearDown() override {
    if (bus_) bus_->child.terminate();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A session bus of the test user's, for the proxy to connect to. It
  // starts no services, so that nothing it would start counts as a process
  // of a launch.
  void start_bus() {
    const std::string uid = std::to_string(vt::test_uid());
    const std::string config = stage_.sub("bus.conf");
    vt::write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" +
                       world_.root.sub("bus") +
                       "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    SpawnOptions o;
    o.program = "/usr/bin/setpriv";
    o.argv = {"setpriv",        "--reuid=" + uid,       "--regid=" + uid,
              "--clear-groups", "/usr/bin/dbus-daemon", "--config-file=" + config,
              "--nofork",       "--nopidfile",          "--print-address=1"};
    o.env = world_.env_entries();
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    auto bus = spawn(o);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    std::string printed;
    char c;
    while (::read(bus_->stdout_pipe.get(), &c, 1) == 1 && c != '\n') printed += c;
    ASSERT_FALSE(printed.empty()) << "dbus-daemon printed no address";
    bus_address_ = printed;
  }

  // `setup` runs as root in the launch's mount namespace before the
  // launcher starts.
  Launch launch(const std::vector<std::string>& probe, const std::string& setup = "") {
    std::vector<std::string> args = {"run",
                                     "--manifest",
                                     stage_.manifest(),
                                     "--payload-root",
                                     stage_.payload(),
                                     "--capabilities",
                                     stage_.sub("caps.json"),
                                     "--service",
                                     "--"};
    args.insert(args.end(), probe.begin(), probe.end());
    return launch_with(args, setup, {});
  }

  // The launcher with `args`, and `extra` in its environment.
  Launch launch_with(const std::vector<std::string>& args, const std::string& setup, const env::Env& extra) {
    vt::RunOptions o;
    std::vector<std::string> argv = {stage_.launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string mounts = "mount --bind \"$0\" /run/user/" + std::to_string(vt::test_uid());
    if (!setup.empty()) mounts += " && " + setup;
    vt::in_private_run_user(o, vt::test_uid(), argv, mounts, run_user_);
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    env["VEMO_LOG"] = "info";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    for (const auto& [name, value] : extra) env[name] = value;
    const std::string err = stage_.sub("launch-" + std::to_string(launches_++) + ".err");
    auto err_fd = open_fd(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err_fd) std::abort();
    SpawnOptions s;
    s.program = o.program;
    s.argv = {o.program};
    s.argv.insert(s.argv.end(), o.args.begin(), o.args.end());
    s.env = env::to_entries(env);
    s.in = Stdio::Null;
    s.out = Stdio::Pipe;
    s.fds = {{err_fd->get(), 2}};
    auto spawned = spawn(s);
    if (!spawned) std::abort();
    return Launch(std::move(*spawned), err);
  }

  // The orphans that came back to the test and still run a second later:
  // processes of a launch that outlived it. They are killed then, so that
  // one case does not spill into the next.
  std::vector<std::string> left_after_a_second() {
    std::set<pid_t> known;
    if (bus_) known.insert(bus_->child.pid());
    std::vector<std::string> alive;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    do {
      alive.clear();
      std::vector<pid_t> pids;
      for (const pid_t pid : own_children()) {
        if (known.contains(pid)) continue;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) continue;  // it had ended
        pids.push_back(pid);
        alive.push_back(std::to_string(pid) + " " + command_of(pid));
      }
      if (alive.empty()) return alive;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (const pid_t pid : pids) {
          ::kill(pid, SIGKILL);
          int status = 0;
          ::waitpid(pid, &status, 0);
        }
        return alive;
      }
      std::this_thread::sleep_for(20ms);
    } while (true);
  }

  std::vector<std::string> sockets_left() const { return sockets_below(run_user_); }

  // For launches whose bubblewrap stalls at one step of its setup (see
  // bwrap_stall.cpp): a copy of bubblewrap, the library that stalls it, and
  // an installed command.
  void prepare_stalls() {
    fs::copy_file("/usr/bin/bwrap", bwrap_, fs::copy_options::overwrite_existing);
    fs::copy_file(VEMO_BWRAP_STALL_LIB, stall_, fs::copy_options::overwrite_existing);
    fs::permissions(bwrap_, fs::perms(0755));
    fs::permissions(stall_, fs::perms(0755));
    const std::string installed = stage_.sub("installed.toml");
    vt::write_file(installed,
                   "package_id = \"org.example.installed\"\nversion = \"1.0\"\n\n[entrypoint]\n"
                   "bin = \"bin/probe\"\ntype = \"both\"\n\n[cli]\ncommands = [\"probe\"]\n");
    vt::make_dirs(apps_);
    vt::write_file(apps_ + "/registry.toml", "[[entry]]\nid = \"org.example.installed\"\npayload_root = \"" +
                                                 stage_.payload() + "\"\nmanifest_path = \"" + installed + "\"\n");
  }

  // Both with the exec stage in the sandbox and without it (an installed
  // command with Landlock switched off: then nothing of the launcher's runs
  // in the sandbox before the app).
  struct Kind {
    const char* name;
    std::vector<std::string> args;  // before the probe's
    env::Env env;
  };
  std::vector<Kind> stall_kinds() const {
    return {
        {"with the exec stage",
         {"run", "--manifest", stage_.manifest(), "--payload-root", stage_.payload(), "--capabilities",
          stage_.sub("caps.json"), "--service", "--"},
         {}},
        {"without the exec stage",
         {"run-installed", "--package", "org.example.installed", "--command", "probe", "--"},
         {{"VEMO_APPS_DATA_DIR", apps_}, {"VEMO_LAUNCHER_DISABLE_LANDLOCK", "1"}}},
    };
  }

  // The probe's "wait" launched as `kind`; returns once bubblewrap has
  // stalled at `step`, or with no launch when it never got there.
  std::optional<Launch> stalled_at(const Kind& kind, const std::string& step) {
    const std::string mark = world_.root.sub("stalled-" + step);
    ::unlink(mark.c_str());
    const std::string wrapper = stage_.sub("bwrap-" + step);
    vt::write_file(wrapper,
                   "#!/bin/sh\nexport VEMO_STALL_AT='" + step + "' VEMO_STALL_MARK='" + mark + "' LD_PRELOAD='" +
                       stall_ + "'\nexec '" + bwrap_ + "' \"$@\"\n",
                   0755);
    std::vector<std::string> args = kind.args;
    args.push_back("wait");
    Launch l = launch_with(args, "mount --bind '" + wrapper + "' /usr/bin/bwrap", kind.env);
    for (auto waited = 0ms; waited < 20s; waited += 5ms) {
      if (fs::exists(mark)) return l;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "bubblewrap never reached the step\n" << l.err();
    return std::nullopt;
  }

  std::string app_dir() const { return world_.env().at("XDG_DATA_HOME") + "/vemo-rooms/personal/" + kPackage; }

  vt::UserWorld world_{vt::test_uid()};
  vt::StagedPackage stage_{kManifest, {{VEMO_PROBE_BIN, "probe"}}};
  std::string run_user_ = world_.root.sub("run-user");
  std::optional<Spawned> bus_;
  std::string bus_address_;
  int launches_ = 0;
  std::string bwrap_ = stage_.sub("bwrap");
  std::string stall_ = stage_.sub("libbwrap-stall.so");
  std::string apps_ = world_.root.sub("apps");
};

// Each helper of the launch, by the line the launcher logs when it starts.
void expect_helpers_ran(const Launch& l) {
  EXPECT_NE(l.out().find("xdg-dbus-proxy spawned for portal access"), std::string::npos) << l.out();
  EXPECT_NE(l.out().find("egress gate listening"), std::string::npos) << l.out();
  // The broker's descriptor is what the app keeps besides its streams.
  EXPECT_NE(l.out().find("fds-beyond-stdio 15\n"), std::string::npos) << l.out();
}

TEST_F(LaunchLifecycle, ASignalToTheLauncherReachesTheAppAndEndsTheLaunchWhole) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    SCOPED_TRACE(name);
    ::unlink((app_dir() + "/trapped").c_str());
    Launch l = launch({"fds-beyond-stdio", "trap"});
    ASSERT_TRUE(l.wait_for("trap ready\n")) << l.out() << l.err();
    ASSERT_EQ(::kill(l.pid(), sig), 0);
    const auto status = l.finish();
    ASSERT_TRUE(status) << "the launch did not end\n" << l.err();
    expect_helpers_ran(l);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 42)
        << "the launcher must end with the app's status, got " << *status << "\n"
        << l.err();
    EXPECT_NE(l.out().find("trap " + name + "\n"), std::string::npos) << l.out();
    std::string marker;
    EXPECT_NO_THROW(marker = vt::read_file(app_dir() + "/trapped"));
    EXPECT_EQ(marker, name + "\n");
    EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
    EXPECT_EQ(sockets_left(), std::vector<std::string>{});
  }
}

// An app that will not end: the second SIGTERM ends it, and the launcher
// says that SIGTERM ended the launch.
TEST_F(LaunchLifecycle, ASecondSigtermEndsAnAppThatHoldsOut) {
  Launch l = launch({"hold-term"});
  ASSERT_TRUE(l.wait_for("hold-term ready\n")) << l.out() << l.err();
  ASSERT_EQ(::kill(l.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(300ms);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(l.pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  ASSERT_EQ(ended.si_pid, 0) << "one SIGTERM is the app's to handle";
  ASSERT_EQ(::kill(l.pid(), SIGTERM), 0);
  const auto status = l.finish();
  ASSERT_TRUE(status) << l.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
  EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
  EXPECT_EQ(sockets_left(), std::vector<std::string>{});
}

// SIGKILL leaves nothing to clean up: the helpers die by themselves, and
// the sockets left behind are cleared by the user's next launch.
TEST_F(LaunchLifecycle, AKilledLauncherTakesItsLaunchWithItAndTheNextLaunchClearsItsSockets) {
  Launch killed = launch({"fds-beyond-stdio", "wait"});
  ASSERT_TRUE(killed.wait_for("wait ready\n")) << killed.out() << killed.err();
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  ASSERT_TRUE(killed.finish());
  expect_helpers_ran(killed);
  EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
  ASSERT_FALSE(sockets_left().empty()) << "a killed launcher cannot remove its sockets";

  Launch next = launch({"fds-beyond-stdio"});
  const auto status = next.finish();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << next.err();
  EXPECT_EQ(sockets_left(), std::vector<std::string>{});
  EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
}

// Killed at moments spread over its start, from before the sandbox exists
// to after the app runs.
TEST_F(LaunchLifecycle, ALauncherKilledDuringTheSpawnLeavesNothingRunning) {
  for (int delay_ms = 0; delay_ms <= 440; delay_ms += 40) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    Launch l = launch({"wait"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(l.pid(), SIGKILL), 0);
    ASSERT_TRUE(l.finish());
    EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
  }
}

// The steps of bubblewrap's own setup that a launch's bubblewrap can be
// made to stall at (see bwrap_stall.cpp): it clones the sandbox's init,
// which then waits for bubblewrap to let it go on; bubblewrap ties itself
// to its parent just before.
constexpr const char* kSetupSteps[] = {"eventfd",         "capset",  "before-pdeathsig",
                                       "after-pdeathsig", "release", "after-release"};

// Killed while bubblewrap builds the sandbox, at each step of bubblewrap's
// own setup: wherever the launcher dies, nothing of the launch may be
// left: not bubblewrap, nor an init waiting for a bubblewrap that is gone.
TEST_F(LaunchLifecycle, ALauncherKilledAtAnyStepOfBubblewrapsSetupLeavesNothing) {
  prepare_stalls();
  for (const auto& kind : stall_kinds()) {
    for (const std::string step : kSetupSteps) {
      SCOPED_TRACE(std::string(kind.name) + ", killed at " + step);
      std::optional<Launch> l = stalled_at(kind, step);
      ASSERT_TRUE(l);
      ASSERT_EQ(::kill(l->pid(), SIGKILL), 0);
      ASSERT_TRUE(l->finish());
      EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
    }
  }
}

// bubblewrap's guard killed at each step of bubblewrap's setup, and once
// the app runs: the launcher ends what the guard left (bubblewrap, an init
// still waiting for it, the app), says why, and ends with 1.
TEST_F(LaunchLifecycle, AGuardKilledAtAnyStepOfBubblewrapsSetupOrLaterEndsTheLaunchWhole) {
  const std::string said =
      "vemo-launcher: the sandbox's guard ended unexpectedly (killed by SIGKILL); the sandbox was ended with "
      "everything in it\n";
  prepare_stalls();
  for (const auto& kind : stall_kinds()) {
    std::vector<std::string> steps(std::begin(kSetupSteps), std::end(kSetupSteps));
    steps.push_back("");  // not stalled: the guard is killed once the app runs
    for (const std::string& step : steps) {
      SCOPED_TRACE(std::string(kind.name) + ", killed " + (step.empty() ? "once the app runs" : "at " + step));
      std::optional<Launch> l;
      if (step.empty()) {
        std::vector<std::string> args = kind.args;
        args.push_back("wait");
        l.emplace(launch_with(args, "", kind.env));
        ASSERT_TRUE(l->wait_for("wait ready\n")) << l->out() << l->err();
      } else {
        l = stalled_at(kind, step);
        ASSERT_TRUE(l);
      }
      const pid_t guard = vt::launch_guard_below(l->pid());
      ASSERT_GT(guard, 0) << "the launcher has no guard";
      ASSERT_EQ(::kill(guard, SIGKILL), 0);
      const auto status = l->finish();
      ASSERT_TRUE(status) << "the launch did not end\n" << l->err();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << l->err();
      EXPECT_NE(l->err().find(said), std::string::npos) << l->err();
      EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vemo::launcher

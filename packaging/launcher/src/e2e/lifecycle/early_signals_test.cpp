// Signals in the first moments of a launch, before the launch holds them
// itself: strace delivers SIGTERM, SIGINT, SIGHUP or SIGQUIT as the
// launcher enters a chosen system call, from its wait for the
// launch-registration byte on, in each command that launches. Each ends the
// launcher with 128+N and leaves nothing running. The test adopts every
// orphan (as a subreaper), so a process of a launch that outlives its
// launcher comes back to it and is counted.
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "harness.h"
#include "staged_package.h"

namespace vemo::launcher::early {
namespace {

namespace fs = std::filesystem;
namespace vt = vemo::testing;
using namespace std::chrono_literals;

constexpr const char* kPackage = "org.example.early";

const std::string kManifest = vt::probe_service_manifest(kPackage);

constexpr const char* kInstalled =
    "package_id = \"org.example.early\"\nversion = \"1.0\"\n\n[entrypoint]\nbin = \"bin/probe\"\ntype = "
    "\"both\"\n\n[cli]\ncommands = [\"probe\"]\n";

// A command as the test runs it, and the calls in its first moments where
// the signal comes.
struct Point {
  const char* name;
  std::string call;
  std::function<bool(const std::string& line)> is;
};
struct Command {
  const char* name;
  std::vector<std::string> args;
  std::vector<Point> points;
};

bool starts(const std::string& line, const std::string& with) { return line.rfind(with, 0) == 0; }
bool holds(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class EarlySignals : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    vt::write_file(stage_.sub("installed.toml"), kInstalled);
    vt::make_dirs(apps_);
    vt::write_file(apps_ + "/registry.toml", std::string("[[entry]]\nid = \"") + kPackage + "\"\npayload_root = \"" +
                                                 stage_.payload() + "\"\nmanifest_path = \"" +
                                                 stage_.sub("installed.toml") + "\"\n");
    // A host application that runs a moment, so that the launcher waits.
    vt::write_file(stage_.sub("pause"), "#!/bin/sh\nexec sleep 0.3\n", 0755);
    const std::string entries = world_.home + "/.local/share/applications";
    vt::make_dirs(entries);
    vt::write_file(entries + "/org.example.Pause.desktop",
                   "[Desktop Entry]\nType=Application\nName=Pause\nExec=" + stage_.sub("pause") + "\n");
    vt::chown_tree(world_.root.path(), vt::test_uid());
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // The launcher with `args` under strace with `strace_args`, as the test
  // user, with its launch-registration byte waiting on descriptor 5 and
  // `setup` run by a shell before.
  vt::RunResult traced(const std::vector<std::string>& args, const std::vector<std::string>& strace_args,
                       const std::string& setup = "") {
    auto registration = make_pipe();
    if (!registration || !write_all(registration->write.get(), "r")) std::abort();
    registration->write.reset();
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    env["VEMO_APPS_DATA_DIR"] = apps_;
    env["VEMO_INTERNAL_LAUNCH_REGISTRATION_FD"] = "5";
    env["XDG_DATA_DIRS"] = world_.root.sub("no-system-entries");
    vt::RunOptions o;
    o.program = find_program("strace", "/usr/bin:/bin").value_or("/usr/bin/strace");
    o.args = {"-qq"};
    o.args.insert(o.args.end(), strace_args.begin(), strace_args.end());
    o.args.insert(o.args.end(), {"--", stage_.launcher()});
    o.args.insert(o.args.end(), args.begin(), args.end());
    // A core file of a launcher that SIGQUIT ended would land in the
    // working directory.
    vt::through_shell(o, "ulimit -c 0" + (setup.empty() ? "" : "; " + setup));
    o.env = env::to_entries(env);
    o.uid = vt::test_uid();
    o.cwd = world_.home;
    o.fds = {{registration->read.get(), 5}};
    o.timeout_ms = 60000;
    return vt::run(o);
  }

  // The orphans that came back to the test and still run a second later.
  // They are killed then, so that one row does not spill into the next.
  std::vector<std::string> left_after_a_second() {
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (;;) {
      std::vector<pid_t> alive;
      for (const pid_t pid : own_children()) {
        if (::waitpid(pid, nullptr, WNOHANG) != pid) alive.push_back(pid);
      }
      if (alive.empty()) return {};
      if (std::chrono::steady_clock::now() >= deadline) {
        std::vector<std::string> named;
        for (const pid_t pid : alive) {
          named.push_back(std::to_string(pid) + " " + vt::read_file("/proc/" + std::to_string(pid) + "/comm"));
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        return named;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  static std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    std::ifstream listed("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    for (pid_t pid; listed >> pid;) out.push_back(pid);
    return out;
  }

  std::vector<Command> commands() const {
    const Point registration{"waiting for the launch-registration byte", "read",
                             [](const std::string& l) { return starts(l, "read(5,"); }};
    const Point limit{"raising its descriptor limit", "prlimit64",
                      [](const std::string& l) { return holds(l, "RLIMIT_NOFILE"); }};
    const auto opening = [](const char* name, const std::string& path) {
      return Point{name, "openat", [path](const std::string& l) { return holds(l, "\"" + path + "\""); }};
    };
    const Point registry = opening("reading the registry", apps_ + "/registry.toml");
    return {
        {"run",
         {"run", "--manifest", stage_.manifest(), "--payload-root", stage_.payload(), "--service", "--"},
         {registration,
          limit,
          opening("reading the manifest", stage_.manifest()),
          // The launch holds the signals from here on and ends on them.
          {"logging the launch's first step", "write", [](const std::string& l) { return starts(l, "write(1,"); }}}},
        {"run-installed", {"run-installed", "--package", kPackage, "--command", "probe", "--"}, {registry}},
        {"exec", {"exec", "--package", kPackage}, {registry}},
        {"run-host",
         {"run-host", "--desktop-id", "org.example.Pause"},
         {opening("reading the desktop entry", world_.home + "/.local/share/applications/org.example.Pause.desktop"),
          {"waiting for the host application", "wait4", [](const std::string&) { return true; }}}},
    };
  }

  vt::UserWorld world_{vt::test_uid()};
  vt::StagedPackage stage_{kManifest, {{VEMO_PROBE_BIN, "probe"}}};
  std::string apps_ = stage_.sub("apps");
};

TEST_F(EarlySignals, EndTheLauncherWith128PlusTheSignalAndLeaveNothing) {
  const std::string trace = world_.root.sub("trace");
  for (const Command& command : commands()) {
    std::string calls = "trace=";
    for (const Point& p : command.points) calls += p.call + ",";
    calls.pop_back();
    const vt::RunResult dry = traced(command.args, {"-o", trace, "-e", calls});
    if (dry.err.find("PTRACE_TRACEME") != std::string::npos || dry.err.find("ptrace(") != std::string::npos) {
      GTEST_SKIP() << "this kernel does not let a process trace its child: " << dry.err;
    }
    ASSERT_TRUE(dry.exited && dry.exit_code == 0) << command.name << "\n" << dry.out << dry.err;
    const std::vector<vt::TracedCall> seen = vt::traced_calls(vt::read_file(trace));
    for (const Point& p : command.points) {
      const auto at =
          std::ranges::find_if(seen, [&](const vt::TracedCall& c) { return c.call == p.call && p.is(c.line); });
      ASSERT_NE(at, seen.end()) << command.name << ": no call " << p.name << "\n" << vt::read_file(trace);
      for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        const std::string name = std::string("SIG") + sigabbrev_np(sig);
        SCOPED_TRACE(std::string(command.name) + ", " + name + " " + p.name + " (" + p.call + " #" +
                     std::to_string(at->nth) + ")");
        const vt::RunResult cut =
            traced(command.args, {"-o", "/dev/null", "-e", "trace=" + p.call, "-e",
                                  "inject=" + p.call + ":signal=" + name + ":when=" + std::to_string(at->nth)});
        ASSERT_FALSE(cut.timed_out);
        EXPECT_TRUE(cut.exited) << "ended by signal " << cut.signal << "\n" << cut.err;
        EXPECT_EQ(cut.exit_code, 128 + sig) << cut.err;
        EXPECT_EQ(left_after_a_second(), std::vector<std::string>{});
      }
    }
  }
  // A signal the launcher was started with ignored (nohup) stays ignored.
  const std::vector<Command> all = commands();
  const Command& run = all.front();
  const Point& manifest = run.points[2];
  ASSERT_TRUE(traced(run.args, {"-o", trace, "-e", "trace=openat"}).exited);
  const std::vector<vt::TracedCall> seen = vt::traced_calls(vt::read_file(trace));
  const auto at = std::ranges::find_if(seen, [&](const vt::TracedCall& c) { return manifest.is(c.line); });
  ASSERT_NE(at, seen.end());
  const vt::RunResult ignored = traced(
      run.args,
      {"-o", "/dev/null", "-e", "trace=openat", "-e", "inject=openat:signal=SIGHUP:when=" + std::to_string(at->nth)},
      "trap '' HUP");
  EXPECT_TRUE(ignored.exited && ignored.exit_code == 0) << ignored.exit_code << " " << ignored.signal << "\n"
                                                        << ignored.err;
}

}  // namespace
}  // namespace vemo::launcher::early

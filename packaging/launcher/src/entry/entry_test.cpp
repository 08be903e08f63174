// The built vemo-launcher, run as its callers run it: exact argument bytes,
// a given environment and descriptors at given numbers.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "harness.h"

namespace vemo::launcher::entry {
namespace {

using vemo::testing::ChildFd;
using vemo::testing::RunOptions;
using vemo::testing::RunResult;

constexpr const char* kVar = "VEMO_INTERNAL_LAUNCH_REGISTRATION_FD";

// The launcher copied where the unprivileged test uid can run it, and a
// temporary user world, so that a handler reached by a test never sees the
// real user's files.
class Launcher : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    bin_dir_ = std::make_unique<vemo::testing::TempDir>();
    bin_ = vemo::testing::stage_launcher(bin_dir_->path());
  }
  static void TearDownTestSuite() { bin_dir_.reset(); }

  RunResult launch(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                   std::vector<ChildFd> fds = {}) {
    RunOptions o;
    o.program = bin_;
    o.args = std::move(args);
    auto env = world_.env_entries();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    o.env = env;
    o.fds = std::move(fds);
    o.uid = vemo::testing::test_uid();
    o.timeout_ms = 20000;
    return vemo::testing::run(o);
  }

  // Spawned directly, so that the test can act while the launcher runs:
  // it waits at the handoff until the test writes to `registration`.
  struct Held {
    Spawned process;
    UniqueFd registration;
  };
  Held spawn_held(std::vector<std::string> args) {
    auto pipe = make_pipe();
    if (!pipe) std::abort();
    SpawnOptions o;
    o.program = bin_;
    o.argv = {bin_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{std::string(kVar) + "=+5", "PATH=/usr/bin:/bin"};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    o.fds = {{pipe->read.get(), 5}};
    auto spawned = spawn(o);
    if (!spawned) {
      ADD_FAILURE() << "spawn: " << spawned.error().message();
      std::abort();
    }
    // Only the launcher reads the registration pipe from here on.
    pipe->read.reset();
    return Held{std::move(*spawned), std::move(pipe->write)};
  }

  static std::string bin_;
  static std::unique_ptr<vemo::testing::TempDir> bin_dir_;
  vemo::testing::UserWorld world_{vemo::testing::test_uid()};
};

std::string Launcher::bin_;
std::unique_ptr<vemo::testing::TempDir> Launcher::bin_dir_;

const std::string kHandoffFailed = "vemo-launcher: launch-registration handoff failed: ";
const std::string kInvalidDescriptor = "vemo-launcher: invalid launch-registration descriptor\n";

TEST_F(Launcher, HandoffCases) {
  enum class Fd { None, ByteWaiting, WriterClosed, Directory };
  struct Row {
    const char* name;
    std::optional<std::string> value;
    Fd fd;
    int fd_number;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error; empty for "help on stdout"
  };
  const std::vector<Row> rows = {
      {"unset: start-up goes on at once", std::nullopt, Fd::None, 0, {"--help"}, 0, ""},
      {"+5 with a byte waiting", "+5", Fd::ByteWaiting, 5, {"--help"}, 0, ""},
      {"5 with a byte waiting", "5", Fd::ByteWaiting, 5, {"--help"}, 0, ""},
      {"not UTF-8: ignored", "\xff", Fd::None, 0, {"--help"}, 0, ""},
      {"-1", "-1", Fd::None, 0, {"--help"}, 126, kHandoffFailed + "invalid input parameter\n"},
      {"0", "0", Fd::None, 0, {"--help"}, 126, kHandoffFailed + "invalid input parameter\n"},
      {"2", "2", Fd::None, 0, {"--help"}, 126, kHandoffFailed + "invalid input parameter\n"},
      {"empty", "", Fd::None, 0, {"--help"}, 126, kInvalidDescriptor},
      {"a lone +", "+", Fd::None, 0, {"--help"}, 126, kInvalidDescriptor},
      {"a lone -", "-", Fd::None, 0, {"--help"}, 126, kInvalidDescriptor},
      {"leading space", " 5", Fd::ByteWaiting, 5, {"--help"}, 126, kInvalidDescriptor},
      {"trailing space", "5 ", Fd::ByteWaiting, 5, {"--help"}, 126, kInvalidDescriptor},
      {"one above the 32-bit range", "2147483648", Fd::None, 0, {"--help"}, 126, kInvalidDescriptor},
      {"writer closed without writing",
       "7",
       Fd::WriterClosed,
       7,
       {"--help"},
       126,
       kHandoffFailed + "failed to fill whole buffer\n"},
      {"not open", "9", Fd::None, 0, {"--help"}, 126, kHandoffFailed + "Bad file descriptor (os error 9)\n"},
      {"a read error of another kind",
       "6",
       Fd::Directory,
       6,
       {"--help"},
       126,
       kHandoffFailed + "Is a directory (os error 21)\n"},
      {"before the exec stage", "x", Fd::None, 0, {"__sandbox-exec", "--", "/bin/true"}, 126, kInvalidDescriptor},
      {"before the parser", "x", Fd::None, 0, {"--no-such-option"}, 126, kInvalidDescriptor},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env;
    if (row.value) env.push_back(std::string(kVar) + "=" + *row.value);
    std::vector<ChildFd> fds;
    UniqueFd keep;
    std::optional<Pipe> pipe;
    if (row.fd == Fd::ByteWaiting || row.fd == Fd::WriterClosed) {
      auto p = make_pipe();
      ASSERT_TRUE(p.has_value());
      if (row.fd == Fd::ByteWaiting) {
        ASSERT_TRUE(write_all(p->write.get(), "r").has_value());
      }
      p->write.reset();
      fds.push_back({p->read.get(), row.fd_number});
      pipe = std::move(*p);
    } else if (row.fd == Fd::Directory) {
      auto d = open_fd("/", O_RDONLY | O_DIRECTORY);
      ASSERT_TRUE(d.has_value());
      keep = std::move(*d);
      fds.push_back({keep.get(), row.fd_number});
    }
    const RunResult r = launch(row.args, env, fds);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, row.status);
    if (row.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with("Launch a Vemo application package in a sandbox.\n")) << r.out;
    } else {
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.out, "");
    }
  }
}

// Standard input is never the registration channel: with "0" the launcher
// leaves a byte waiting there unread.
TEST_F(Launcher, HandoffNeverReadsStandardInput) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(write_all(p->write.get(), "z").has_value());
  const RunResult r = launch({"--help"}, {std::string(kVar) + "=0"}, {{p->read.get(), 0}});
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_EQ(r.err, kHandoffFailed + "invalid input parameter\n");
  p->write.reset();
  auto left = read_to_end(p->read.get());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, "z");
}

// From the test's side of the registration pipe: the launcher takes exactly
// one byte and closes its descriptor while it still runs. It is kept running
// by a usage error too long for its standard-error pipe, which the test
// reads only at the end.
TEST_F(Launcher, HandoffConsumesOneByteAndClosesTheDescriptor) {
  Held held = spawn_held({"--" + std::string(16384, 'a')});
  ASSERT_GE(::fcntl(held.process.stderr_pipe.get(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_TRUE(write_all(held.registration.get(), "xy").has_value());

  struct pollfd pfd {
    held.registration.get(), 0, 0
  };
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the registration descriptor stayed open";
  EXPECT_TRUE(pfd.revents & POLLERR);  // no reader is left
  auto still_running = held.process.child.try_wait();
  ASSERT_TRUE(still_running.has_value());
  EXPECT_FALSE(still_running->has_value()) << "the launcher ended before the check";
  int unread = -1;
  ASSERT_EQ(::ioctl(held.registration.get(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 1);

  auto err = read_to_end(held.process.stderr_pipe.get());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->starts_with("vemo-launcher: unexpected argument '--aaaa"));
  auto status = held.process.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exit_code_of(*status), 2);
}

// A reader that goes away (`vemo-launcher --help | head -c0`) gives EPIPE,
// not a death by SIGPIPE. The launcher is held at the handoff until the
// reader is gone, so the order is certain.
TEST_F(Launcher, ClosedStandardOutputIsNotFatal) {
  Held held = spawn_held({"--help"});
  held.process.stdout_pipe.reset();
  ASSERT_TRUE(write_all(held.registration.get(), "x").has_value());
  auto status = held.process.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(Launcher, ExecStageSwitch) {
  // The exec stage has no logging: nothing on standard output, even with a
  // filter that lets everything through, and the parser never sees the
  // arguments (it would refuse "__sandbox-exec" as a subcommand).
  const RunResult r = launch({"__sandbox-exec", "--", "/bin/true"}, {"VEMO_LOG=trace"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.starts_with("vemo-launcher: ")) << r.err;

  // Only the first argument switches.
  const RunResult later = launch({"run", "__sandbox-exec"});
  EXPECT_EQ(later.exit_code, 2);
  EXPECT_TRUE(later.err.starts_with("vemo-launcher: the following required arguments were not provided")) << later.err;
}

TEST_F(Launcher, HelpAndUsageStreams) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string begins;
    std::string contains;
    std::string never;
  };
  const std::string about = "Launch a Vemo application package in a sandbox.\n";
  const std::vector<Row> rows = {
      {"no arguments", {}, 2, false, about, "Commands:", ""},
      {"--help", {"--help"}, 0, true, about, "Print help (see a summary with '-h')", ""},
      {"-h", {"-h"}, 0, true, about, "Print help (see more with '--help')", ""},
      {"help run",
       {"help", "run"},
       0,
       true,
       "Run a package directly from an unpacked payload + manifest\n",
       "Usage: vemo-launcher run [OPTIONS] --manifest <MANIFEST> --payload-root <PAYLOAD_ROOT> [REST]...",
       ""},
      {"run-host -h",
       {"run-host", "-h"},
       0,
       true,
       "Launch an application Vemo did **not** package",
       "--desktop-id",
       "UNCONFINED"},
      {"run-host --help",
       {"run-host", "--help"},
       0,
       true,
       "Launch an application Vemo did **not** package",
       ".\n\nRuns the entry's own command line UNCONFINED",
       ""},
      {"missing required option",
       {"run", "--manifest", "m"},
       2,
       false,
       "vemo-launcher: the following required arguments were not provided: '--payload-root <PAYLOAD_ROOT>'\n",
       "\nUsage: vemo-launcher run ",
       ""},
      {"conflict",
       {"run", "--manifest", "m", "--payload-root", "p", "--service", "--open", "/d"},
       2,
       false,
       "vemo-launcher: the argument '--service' cannot be used with '--open <OPEN>'\n",
       "\nUsage: ",
       ""},
      {"requirement",
       {"run-host", "--desktop-id", "d", "--x11-authority", "/a"},
       2,
       false,
       "vemo-launcher: the argument '--x11-authority <X11_AUTHORITY>' requires '--x11-display <X11_DISPLAY>'\n",
       "\nUsage: ",
       ""},
      {"option given twice",
       {"run-installed", "--package", "a", "--pkg", "b", "--command", "c"},
       2,
       false,
       "vemo-launcher: the argument '--package <PACKAGE>' cannot be used multiple times\n",
       "\nUsage: ",
       ""},
      {"text value not UTF-8",
       {"run", "--manifest", "m", "--payload-root", "p", "--app-id", "a\xff"},
       2,
       false,
       "vemo-launcher: invalid UTF-8 was detected in the value of '--app-id <APP_ID>'\n",
       "\nUsage: ",
       ""},
      {"unknown subcommand",
       {"launch"},
       2,
       false,
       "vemo-launcher: unrecognized subcommand 'launch'\n",
       "\nUsage: vemo-launcher <COMMAND>\n",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = launch(row.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, row.status);
    const std::string& shown = row.on_stdout ? r.out : r.err;
    const std::string& other = row.on_stdout ? r.err : r.out;
    EXPECT_EQ(other, "");
    EXPECT_TRUE(shown.starts_with(row.begins)) << shown;
    EXPECT_NE(shown.find(row.contains), std::string::npos) << shown;
    if (!row.never.empty()) {
      EXPECT_EQ(shown.find(row.never), std::string::npos) << shown;
    }
  }
}

// Command lines the parser accepts reach their handler: whatever the
// handler then says, it is not the parser's usage screen.
TEST_F(Launcher, AcceptedCommandLinesReachTheHandler) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"a path value that is not UTF-8",
       {"run", "--manifest", "/nonexistent/\xff\xfe.toml", "--payload-root", "/nonexistent"}},
      {"\"--\" then values beginning with \"--\"",
       {"run", "--manifest", "/nonexistent/m.toml", "--payload-root", "/nonexistent", "--service", "--", "--a", "b"}},
      {"the hidden alias and a list", {"run-installed", "--pkg", "org.example.Missing", "--command", "c", "x", "y"}},
      {"a flag after a plain value is a list value",
       {"run-installed", "--package", "org.example.Missing", "--command", "c", "--no-services", "v", "--minimal-libs"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = launch(row.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.err.find("Usage: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("vemo-launcher: ")) << r.err;
    EXPECT_NE(r.exit_code, 0);
  }
}

}  // namespace
}  // namespace vemo::launcher::entry

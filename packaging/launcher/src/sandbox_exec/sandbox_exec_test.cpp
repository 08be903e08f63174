/*
 * Tests the sandbox-exec stage in two layers. First come its pure helpers: argument parsing and
 * the descriptor ranges it closes, each checked row by row against exact values. Then `main` runs
 * for real in forked children through `run_in_child`, and each test compares the exit status,
 * standard output and standard error. The child usually becomes the probe binary, whose
 * subcommands (`fds`, `read`, `connect`, `exec-gain`) print what the sandboxed app could see or
 * do. Some children make one system call fail with `fail_syscall` to reach the stage's refusal and
 * fallback paths. Tests that start the egress relay either make it end at once on a taken port or
 * reap it as subreaper, so no process outlives them.
 */
#include "sandbox_exec/sandbox_exec.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "landlock/landlock.h"
#include "child.h"
#include "fail_syscall.h"

namespace vemo::launcher::sandbox_exec {
namespace {

using Argv = std::vector<std::string>;

// Builds arguments with only the command set and every other field at its default, so a row's
// expected value names just the fields it changes and equality still checks all the rest.
SandboxExecArgs with_command(Argv command) {
  SandboxExecArgs a;
  a.command = std::move(command);
  return a;
}

// Each row either parses to an exact `SandboxExecArgs` or fails with an exact message; a failing
// row is also run through `main` in a child to check what the stage prints and how it exits.
TEST(SandboxExecParse, OptionsAndErrors) {
  struct Row {
    const char* name;
    Argv argv;
    std::optional<SandboxExecArgs> want;  // nullopt: `error` is expected
    std::string error;
  };
  // Expected result of the "every option" row: `--ro` paths append in the order given, the second
  // `--net-gate` and `--net-gate-port` replace the first, and the arguments after `--` (including
  // a `--ro`) stay in the command.
  SandboxExecArgs full = with_command({"/app/bin", "--ro", "x"});
  full.ro = {"/usr", "/etc/machine-id"};
  full.rw = {"/tmp"};
  // Parsing keeps the descriptors as given, in order and with the repeat; sorting and merging
  // happen only in `close_ranges`.
  full.keep_fds = {17, 15, 15};
  full.net_gate = "/run/b.sock";
  full.net_gate_port = 2;
  full.net_restricted = true;
  full.no_landlock = true;
  full.jit = true;
  // `--ro` takes the next argument as its path even when that argument looks like an option.
  SandboxExecArgs ro_takes_flag = with_command({"prog"});
  ro_takes_flag.ro = {"--rw"};
  // 3 and 1024 are the accepted bounds (written "+1024" in the row); the rows for 2 and 1025 show
  // that the numbers just outside them are refused.
  SandboxExecArgs fd_bounds = with_command({"p"});
  fd_bounds.keep_fds = {3, 1024};
  SandboxExecArgs port_zero = with_command({"p"});
  port_zero.net_gate_port = 0;
  // The first `--` is consumed as the gate path, so only the second one ends the options.
  SandboxExecArgs gate_named_dashes = with_command({"p"});
  gate_named_dashes.net_gate = "--";

  // The failing numeric rows cover a word, a minus sign, an empty string, a value past 64 bits, a
  // leading space, port 65536, "-0" and a lone "+"; each is reported with the same message as a
  // missing value.
  const Row rows[] = {
      {"only the separator and a program", {"--", "/bin/true"}, with_command({"/bin/true"}), ""},
      {"every option; repeats append, the last gate wins, options after -- are the command's",
       {"--ro",
        "/usr",
        "--keep-fd",
        "17",
        "--rw",
        "/tmp",
        "--net-gate",
        "/run/a.sock",
        "--net-gate-port",
        "1",
        "--ro",
        "/etc/machine-id",
        "--keep-fd",
        "15",
        "--net-restricted",
        "--net-gate",
        "/run/b.sock",
        "--net-gate-port",
        "2",
        "--no-landlock",
        "--jit",
        "--keep-fd",
        "15",
        "--",
        "/app/bin",
        "--ro",
        "x"},
       full,
       ""},
      {"a value is the next argument whatever it looks like", {"--ro", "--rw", "--", "prog"}, ro_takes_flag, ""},
      {"a gate path may be the separator itself", {"--net-gate", "--", "--", "p"}, gate_named_dashes, ""},
      {"keep-fd bounds, with a plus sign", {"--keep-fd", "3", "--keep-fd", "+1024", "--", "p"}, fd_bounds, ""},
      {"port zero", {"--net-gate-port", "0", "--", "p"}, port_zero, ""},
      {"a value-taking option last", {"--ro"}, std::nullopt, "flag `--ro` expects a path argument"},
      {"gate option last", {"--ro", "/usr", "--net-gate"}, std::nullopt, "flag `--net-gate` expects a path argument"},
      {"keep-fd 2", {"--keep-fd", "2", "--", "p"}, std::nullopt, "flag `--keep-fd` expects a path argument"},
      {"keep-fd 1025", {"--keep-fd", "1025", "--", "p"}, std::nullopt, "flag `--keep-fd` expects a path argument"},
      {"keep-fd word", {"--keep-fd", "three", "--", "p"}, std::nullopt, "flag `--keep-fd` expects a path argument"},
      {"keep-fd negative", {"--keep-fd", "-5", "--", "p"}, std::nullopt, "flag `--keep-fd` expects a path argument"},
      {"keep-fd empty", {"--keep-fd", "", "--", "p"}, std::nullopt, "flag `--keep-fd` expects a path argument"},
      {"keep-fd beyond 64 bits",
       {"--keep-fd", "18446744073709551619", "--", "p"},
       std::nullopt,
       "flag `--keep-fd` expects a path argument"},
      {"keep-fd with a space",
       {"--keep-fd", " 5", "--", "p"},
       std::nullopt,
       "flag `--keep-fd` expects a path argument"},
      {"port 65536",
       {"--net-gate-port", "65536", "--", "p"},
       std::nullopt,
       "flag `--net-gate-port` expects a path argument"},
      {"port with a minus sign",
       {"--net-gate-port", "-0", "--", "p"},
       std::nullopt,
       "flag `--net-gate-port` expects a path argument"},
      {"port sign alone",
       {"--net-gate-port", "+", "--", "p"},
       std::nullopt,
       "flag `--net-gate-port` expects a path argument"},
      {"a single-dash word", {"-x", "--", "p"}, std::nullopt, "unknown sandbox flag `-x`"},
      {"a lone dash", {"-", "--", "p"}, std::nullopt, "unknown sandbox flag `-`"},
      {"an empty argument", {"", "--", "p"}, std::nullopt, "unknown sandbox flag ``"},
      {"options match whole arguments", {"--ro=/usr", "--", "p"}, std::nullopt, "unknown sandbox flag `--ro=/usr`"},
      {"options match case", {"--RO", "/usr", "--", "p"}, std::nullopt, "unknown sandbox flag `--RO`"},
      {"a control character stays on the line", {"--a\nb", "--", "p"}, std::nullopt, "unknown sandbox flag `--a\\nb`"},
      {"no arguments", {}, std::nullopt, "missing `--` separator"},
      {"options without the separator", {"--ro", "/usr", "--no-landlock"}, std::nullopt, "missing `--` separator"},
      {"the separator last", {"--ro", "/usr", "--"}, std::nullopt, "no command after `--`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `parse_args` returns either the arguments or an error whose `message()` is the exact text
    // the stage prints.
    const auto got = parse_args(row.argv);
    if (row.want) {
      // An ASSERT ends the whole test at its first failure; the streamed parse error shows why a
      // row meant to succeed did not.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *row.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), row.error);
    // The stage itself prints the text behind its prefix and exits 2.
    const auto r = vemo::testing::run_in_child([&] { main(row.argv); });
    // Exit status 2 marks an argument error, as opposed to 126, which the tests below expect for a
    // refused launch.
    EXPECT_TRUE(r.exited_with(2));
    // Standard error must hold exactly one line, the prefixed message, and standard output
    // nothing.
    EXPECT_EQ(r.err, "vemo-sandbox-exec: " + row.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// `close_ranges` turns the kept descriptors into inclusive ranges that cover 3 through the top of
// `unsigned`, minus the kept ones. Example: keeping {17, 15, 15} gives [3,14], [16,16] and
// [18,max]. Keeping {5, 3, 4} gives only [6,max], since no range is emitted before a run that
// starts at 3.
TEST(SandboxExecDescriptors, RangesCloseEverythingButTheKeptOnes) {
  // The upper end of the last range, so every descriptor above the highest kept one is covered,
  // not only those up to 1024.
  constexpr unsigned kMax = std::numeric_limits<unsigned>::max();
  struct Row {
    const char* name;
    std::vector<std::int32_t> keep;
    std::vector<FdRange> want;
  };
  const Row rows[] = {
      {"nothing kept", {}, {{3, kMax}}},
      {"duplicates and disorder", {17, 15, 15}, {{3, 14}, {16, 16}, {18, kMax}}},
      {"the lowest number", {3}, {{4, kMax}}},
      {"a run from 3", {5, 3, 4}, {{6, kMax}}},
      {"the highest number", {1024}, {{3, 1023}, {1025, kMax}}},
      {"neighbours", {4, 6}, {{3, 3}, {5, 5}, {7, kMax}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(close_ranges(row.keep), row.want);
  }
}

// ---- the stage for real, in forked children ------------------------------

// A loopback port this process listens on: a relay asked to listen there
// ends at once.
struct TakenPort {
  // Holding the listener keeps the port taken for as long as the struct lives; the port is kept as
  // decimal text, ready for an argument list.
  UniqueFd listener;
  std::string port;
};
// Binds port 0 on loopback, so the kernel picks a free port, and reads it back with `getsockname`;
// because the socket listens, a later bind of that port fails with "Address already in use". Any
// failing step yields nullopt.
std::optional<TakenPort> take_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::listen(fd.get(), 1) != 0) {
    return std::nullopt;
  }
  // `sin_port` is in network byte order, hence `ntohs` before formatting.
  return TakenPort{std::move(fd), std::to_string(ntohs(sa.sin_port))};
}

// Shared paths: the probe binary and its directory (granted with `--ro` so that Landlock lets the
// probe execute), and the kernel's Landlock ABI as text. The fixture dereferences `kernel_abi()`
// and so needs a kernel that reports one.
class SandboxExecRun : public ::testing::Test {
protected:
  const std::string probe_ = VEMO_EXEC_PROBE_BIN;
  const std::string probe_dir_ = std::filesystem::path(probe_).parent_path().string();
  const std::string kernel_abi_ = std::to_string(*landlock::kernel_abi());

  // The first status line of an enforced run. The scoping clause depends on the ABI: for ABI 5 it
  // reads "scoping off (kernel ABI 5 has no scoping)", and for 6 or more "scoping on (...)".
  std::string restricted_line() const {
    return "vemo-sandbox-exec: Landlock restriction status: ruleset fully enforced (every right of ABI 5; kernel "
           "ABI " +
           kernel_abi_ + "), no_new_privs set, " +
           (*landlock::kernel_abi() >= 6 ? std::string("scoping on (abstract Unix sockets, signals)")
                                        : "scoping off (kernel ABI " + kernel_abi_ + " has no scoping)") +
           "\n";
  }
};

// With no `--ro`, the probe lies under no rule, so the ruleset is enforced but `execvp` is refused
// with EACCES and the stage exits 2 after its two status lines.
TEST_F(SandboxExecRun, AProgramOutsideEveryRuleCannotBeExecuted) {
  const auto r = vemo::testing::run_in_child([&] { main({"--", probe_, "fds"}); });
  EXPECT_TRUE(r.exited_with(2));
  EXPECT_EQ(r.err, restricted_line() +
                       "vemo-sandbox-exec: landlock: fully enforced (0 ro, 0 rw, net_restricted=false, "
                       "gate_port=None)\n"
                       "vemo-sandbox-exec: execvp " +
                       probe_ + " failed: Permission denied (os error 13)\n");
  EXPECT_EQ(r.out, "");
}

// The probe's `fds` prints every open descriptor, so the output shows exactly what survived the
// stage's closing step.
TEST_F(SandboxExecRun, KeepsExactlyTheListedDescriptors) {
  struct Row {
    const char* name;
    Argv keep;
    std::string want;
  };
  const Row rows[] = {
      {"nothing kept", {}, "fds 0 1 2\n"},
      {"a repeated number and the highest",
       {"--keep-fd", "15", "--keep-fd", "17", "--keep-fd", "15", "--keep-fd", "+1024"},
       "fds 0 1 2 15 17 1024\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = vemo::testing::run_in_child([&] {
      // A limit of 4096 lets the child open descriptor 4000, well above the highest number that
      // can be kept.
      const rlimit lim{4096, 4096};
      // Setup failures return 4, which no row expects, so a broken setup cannot pass as the
      // stage's own result.
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
      // Open, inheritable descriptors around and beyond the kept ones.
      for (const int fd : {3, 14, 15, 16, 17, 18, 1023, 1024, 1025, 4000}) {
        // Opened without O_CLOEXEC, so the descriptor would be inherited through exec unless the
        // stage closes it.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        // If `open` already returned the target number, no `dup2` is needed and that descriptor
        // must not be closed.
        if (null_fd < 0 || (null_fd != fd && ::dup2(null_fd, fd) < 0)) return 4;
        if (null_fd != fd) ::close(null_fd);
      }
      Argv argv = row.keep;
      // The kept descriptors come first, then `--ro` on the probe's directory so Landlock lets it
      // execute.
      for (const char* a : {"--ro", probe_dir_.c_str(), "--", probe_.c_str(), "fds"}) argv.push_back(a);
      main(argv);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, row.want);
  }
}

// The launcher's lifeline: a pipe on 14 whose write end it holds. A stage
// that finds no writer left starts nothing, not even the relay; anything
// else on 14 is no lifeline, and the stage goes on.
TEST_F(SandboxExecRun, StartsNothingOnceTheLauncherHasEnded) {
  // A port already taken makes a started relay end at once, so that no
  // process outlives the test.
  const auto taken = take_loopback_port();
  ASSERT_TRUE(taken);
  const std::string& port = taken->port;

  // The three states of descriptor 14: a pipe with a live writer, a pipe with no writer left, and
  // a file that is not a pipe.
  enum class On14 { Lifeline, LifelineWithoutWriter, NoPipe };
  struct Row {
    const char* name;
    On14 on_14;
    bool starts;
  };
  const Row rows[] = {
      {"the launcher lives", On14::Lifeline, true},
      {"the launcher has ended", On14::LifelineWithoutWriter, false},
      {"a file that is no pipe", On14::NoPipe, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh pipe; in the "lives" row this process keeps the write end open while
    // the child runs.
    auto lifeline = make_pipe();
    ASSERT_TRUE(lifeline);
    // Dropping the only write end before the fork leaves the child's read end with no writer
    // anywhere.
    if (row.on_14 == On14::LifelineWithoutWriter) lifeline->write.reset();
    const auto r = vemo::testing::run_in_child([&] {
      const int source = row.on_14 == On14::NoPipe ? ::open("/dev/null", O_RDONLY) : lifeline->read.get();
      if (source < 0 || ::dup2(source, sandbox_exec::kLauncherFd) < 0) return 4;
      // The child's copy of the write end is not the launcher's.
      lifeline->write.reset();
      // Gate and port use the taken port, so a started relay ends at once; the relay line on
      // standard error shows whether it was started.
      main({"--no-landlock", "--net-gate", "/run/vemo/net/gate.sock", "--net-gate-port", port, "--", probe_, "fds"});
    });
    if (row.starts) {
      EXPECT_TRUE(r.exited_with(0)) << r.err;
      EXPECT_EQ(r.out, "fds 0 1 2\n");
      EXPECT_NE(r.err.find("vemo-sandbox-exec: egress relay on 127.0.0.1:" + port), std::string::npos) << r.err;
    } else {
      // Exit status 1 and the single message show that neither the relay nor the app was started.
      EXPECT_TRUE(r.exited_with(1)) << r.wait_status;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "vemo-sandbox-exec: the launcher has ended; not starting the app\n");
    }
  }
}

// The counts come from the options given: the skipped `/nonexistent/vemo` still counts toward "2
// ro", and a gate port without a gate path still shows as Some(9050).
TEST_F(SandboxExecRun, StatusLineCountsTheOptionsGiven) {
  vemo::testing::TempDir tmp;
  const auto r = vemo::testing::run_in_child([&] {
    main({"--ro", probe_dir_, "--ro", "/nonexistent/vemo", "--rw", tmp.path(), "--net-gate-port", "9050",
          "--net-restricted", "--", probe_, "read", tmp.sub("absent")});
  });
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.err,
            "vemo-sandbox-exec: skipping rule for /nonexistent/vemo (open failed: No such file or directory "
            "(os error 2))\n" +
                restricted_line() +
                "vemo-sandbox-exec: landlock: fully enforced (2 ro, 1 rw, net_restricted=true, "
                "gate_port=Some(9050))\n");
  // ENOENT, not EACCES, shows that the `--rw` directory lets the probe look up a missing file.
  EXPECT_EQ(r.out, "read " + tmp.sub("absent") + " ENOENT\n");
}

// The status line still counts options with `--no-landlock` (here none) and reads NOT enforced,
// and the command runs.
TEST_F(SandboxExecRun, NoLandlockSaysSoAndStillRunsTheCommand) {
  vemo::testing::TempDir tmp;
  vemo::testing::write_file(tmp.sub("f"), "x");
  const auto r = vemo::testing::run_in_child([&] { main({"--no-landlock", "--", probe_, "read", tmp.sub("f")}); });
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.err,
            "vemo-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (0 ro, 0 rw, net_restricted=false, "
            "gate_port=None)\n");
  EXPECT_EQ(r.out, "read " + tmp.sub("f") + " ok\n");
}

// With `landlock_create_ruleset` failing with ENOSYS, the stage lists every filesystem right it
// cannot handle and then refuses with 126; the second child shows that `--no-landlock` runs on
// that same kernel.
TEST_F(SandboxExecRun, WithoutKernelLandlockTheLaunchIsRefused) {
  const auto r = vemo::testing::run_in_child([&] {
    if (!vemo::testing::fail_syscall(SCMP_SYS(landlock_create_ruleset), ENOSYS)) return 4;
    main({"--ro", probe_dir_, "--", probe_, "fds"});
  });
  EXPECT_TRUE(r.exited_with(126));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vemo-sandbox-exec: failed to build/apply ruleset: the kernel offers no Landlock (Function not "
            "implemented (os error 38)), so it cannot handle the filesystem rights execute, write_file, read_file, "
            "read_dir, remove_dir, remove_file, make_char, make_dir, make_reg, make_sock, make_fifo, make_block, "
            "make_sym, refer, truncate, ioctl_dev\n"
            "vemo-sandbox-exec: landlock: ruleset construction failed (1 ro, 0 rw, net_restricted=false, "
            "gate_port=None)\n"
            "vemo-sandbox-exec: refusing vpkg launch because the complete Landlock v5 policy is not enforced\n");

  // Switched off on purpose, the same kernel runs the command.
  const auto off = vemo::testing::run_in_child([&] {
    if (!vemo::testing::fail_syscall(SCMP_SYS(landlock_create_ruleset), ENOSYS)) return 4;
    main({"--no-landlock", "--", probe_, "fds"});
  });
  EXPECT_TRUE(off.exited_with(0)) << off.err;
  EXPECT_EQ(off.out, "fds 0 1 2\n");
}

// `close_range` failing with EPERM makes the stage refuse with 126; the message is searched for
// because other lines may precede it.
TEST_F(SandboxExecRun, DescriptorsThatCannotBeClosedRefuseTheLaunch) {
  const auto r = vemo::testing::run_in_child([&] {
    if (!vemo::testing::fail_syscall(SCMP_SYS(close_range), EPERM)) return 4;
    main({"--no-landlock", "--", probe_, "fds"});
  });
  EXPECT_TRUE(r.exited_with(126));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vemo-sandbox-exec: refusing vpkg launch: could not close ambient descriptors: Operation not "
                       "permitted (os error 1)\n"),
            std::string::npos)
      << r.err;
}

// A gate path alone starts no relay and reports gate_port=None; path and port together log the
// relay line, whose "→" points at the gate socket.
TEST_F(SandboxExecRun, OnlyAGateWithAPortStartsTheRelayAndTheAppRunsBesideIt) {
  const auto path_only = vemo::testing::run_in_child([&] {
    main({"--net-gate", "/run/vemo/net/gate.sock", "--ro", probe_dir_, "--", probe_, "fds"});
  });
  EXPECT_TRUE(path_only.exited_with(0)) << path_only.err;
  EXPECT_EQ(path_only.err.find("egress relay"), std::string::npos) << path_only.err;
  EXPECT_NE(path_only.err.find("(1 ro, 0 rw, net_restricted=false, gate_port=None)\n"), std::string::npos);

  // A port already taken on this host's loopback makes the relay child end
  // at once (so no process outlives the test), and shows that its failure
  // leaves the app running.
  const auto taken = take_loopback_port();
  ASSERT_TRUE(taken);
  const std::string& port = taken->port;
  const auto both = vemo::testing::run_in_child([&] {
    main({"--net-gate", "/run/vemo/net/gate.sock", "--net-gate-port", port, "--no-landlock", "--", probe_, "fds"});
  });
  EXPECT_TRUE(both.exited_with(0)) << both.err;
  EXPECT_EQ(both.out, "fds 0 1 2\n");
  EXPECT_NE(both.err.find("vemo-sandbox-exec: egress relay on 127.0.0.1:" + port + " \u2192 /run/vemo/net/gate.sock\n"),
            std::string::npos)
      << both.err;
  EXPECT_NE(both.err.find("vemo-sandbox-exec: egress relay stopped: Address already in use (os error 98)\n"),
            std::string::npos)
      << both.err;
}

// The relay outlives the app; as the subreaper of the stage this process
// gets it back as a child once the app has ended, and ends it.
void end_adopted_children() {
  // Each thread's `children` file lists its direct children; since the subreaper flag was set,
  // this includes the relay once its parent, the app, has ended. A single pass sees only the
  // children present at that moment.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    // Reading stops at the end of the space-separated list; each child is killed and then reaped
    // so that it leaves no zombie.
    for (pid_t pid = 0; in >> pid;) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

TEST_F(SandboxExecRun, TheRelayListensBeforeTheAppStarts) {
  // Makes this process the subreaper, so the relay, orphaned when the app exits, is re-parented
  // here instead of to init.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Binding port 0 finds a free loopback port; the socket is closed again so that the relay itself
  // can bind that port.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(l);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  vemo::testing::TempDir tmp;
  // The output goes to files: the relay keeps the stage's standard output
  // and error open for as long as it lives.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(tmp.sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(tmp.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 120 and 121 mark setup failures in the child, apart from the stage's own codes.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    // On one CPU the stage, left to run, would become the app and connect
    // before the relay child had its turn to listen.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(121);
    // `connect` prints "ok" only if the relay already listens on the port when the app starts; the
    // gate socket path need not exist for that.
    main({"--net-gate", tmp.sub("gate.sock"), "--net-gate-port", port, "--no-landlock", "--", probe_, "connect", port});
  }
  int status = 0;
  // After exec this pid is the app's, so the wait returns the app's exit status; the relay is
  // killed afterwards.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  end_adopted_children();
  const std::string err = vemo::testing::read_file(tmp.sub("err"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(vemo::testing::read_file(tmp.sub("out")), "connect " + port + " ok\n") << err;
}

// Unless the app runs under the JIT profile, memory it mapped writable and
// not executable never becomes executable: not a page it wrote, not a second
// view of a shared page. The relay, forked earlier, is not the app.
TEST_F(SandboxExecRun, MemoryNeverBecomesExecutableUnlessJit) {
  // `exec-gain private` and `exec-gain shared` run in one process. Both are refused with EACCES
  // under the default profile, with Landlock on or off, and both succeed with `--jit`.
  struct Row {
    const char* name;
    Argv options;
    const char* outcome;
  };
  const Row rows[] = {
      {"the default profile, Landlock on", {"--ro", probe_dir_}, "EACCES"},
      {"the default profile, Landlock off", {"--no-landlock"}, "EACCES"},
      {"the JIT profile", {"--ro", probe_dir_, "--jit"}, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = vemo::testing::run_in_child([&] {
      Argv argv = row.options;
      for (const char* a : {"--", probe_.c_str(), "exec-gain", "private", "exec-gain", "shared"}) argv.push_back(a);
      main(argv);
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    // `{0}` is used twice, so both lines carry the row's outcome.
    EXPECT_EQ(r.out, fmt::format("exec-gain private {0}\nexec-gain shared {0}\n", row.outcome));
  }
}

// A kernel older than memory-deny-write-execute answers EINVAL: the stage
// says so and the app runs.
TEST_F(SandboxExecRun, AKernelWithoutMemoryDenyWriteExecuteStillRunsTheApp) {
  // `prctl` is made to fail with EINVAL; the stage logs the missing protection and goes on, and
  // the probe then gains an executable page.
  const auto r = vemo::testing::run_in_child([&] {
    if (!vemo::testing::fail_syscall(SCMP_SYS(prctl), EINVAL)) return 4;
    main({"--no-landlock", "--", probe_, "exec-gain", "private"});
  });
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out, "exec-gain private ok\n");
  EXPECT_NE(r.err.find("vemo-sandbox-exec: the kernel cannot keep memory from becoming executable (Invalid argument "
                       "(os error 22)); going on without it\n"),
            std::string::npos)
      << r.err;
}

TEST_F(SandboxExecRun, ExecSearchesThePathAndReportsFailures) {
  // PATH lists a missing directory first, so `execvp` must go past it and find the probe by its
  // bare name in the second entry.
  const auto by_name = vemo::testing::run_in_child([&] {
    ::setenv("PATH", ("/nonexistent:" + probe_dir_).c_str(), 1);
    main({"--no-landlock", "--", "exec-stage-probe", "fds"});
  });
  EXPECT_TRUE(by_name.exited_with(0)) << by_name.err;
  EXPECT_EQ(by_name.out, "fds 0 1 2\n");

  struct Row {
    const char* name;
    Argv command;
    std::string error;
  };
  const Row rows[] = {
      {"a missing program",
       {"/nonexistent/app"},
       "execvp /nonexistent/app failed: No such file or directory (os error 2)"},
      {"a NUL in the program", {std::string("/bin/tr\0ue", 10), "x"}, "program path contains an interior NUL"},
      {"a NUL in an argument", {"/bin/true", "ok", std::string("a\0b", 3)}, "argument contains an interior NUL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `exec_command` is called directly, without `main`; every row fails before or at exec and
    // exits 2 with the prefixed message.
    const auto r = vemo::testing::run_in_child([&] { exec_command(row.command); });
    EXPECT_TRUE(r.exited_with(2));
    EXPECT_EQ(r.err, "vemo-sandbox-exec: " + row.error + "\n");
  }
}

}  // namespace
}  // namespace vemo::launcher::sandbox_exec

// The compiled baseline, installed by bubblewrap from descriptor 16 as a
// launch installs it, against the probe payload. Each check also runs
// without the filter in a sandbox that holds every capability of its
// namespaces, so an EPERM under the filter shows the filter at work and not
// a missing capability.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/tty.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "harness.h"
#include "terminal.h"
#include "run/seccomp_fd.h"

namespace vemo::launcher::seccomp {
namespace {

enum class Filter { None, Baseline, Jit, JitRefused };

const char* filter_name(Filter f) {
  switch (f) {
    case Filter::None: return "no filter";
    case Filter::Baseline: return "baseline";
    case Filter::Jit: return "JIT profile";
    case Filter::JitRefused: return "JIT asked for, not entitled";
  }
  return "?";
}

class SeccompEnforcement : public ::testing::Test {
protected:
  void SetUp() override {
    const auto bwrap = find_program("bwrap", "/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(bwrap.has_value()) << "bubblewrap is not installed";
    bwrap_ = *bwrap;
    probe_ = testing::stage_program(VEMO_PROBE_BIN, stage_.path());
    // Keys the unfiltered probe adds go to a session keyring of this test
    // alone, which goes away with its last process.
    ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << std::strerror(errno);
  }

  // A fresh program descriptor per launch, as the launcher makes one: the
  // reader's position is shared with every copy of the descriptor.
  UniqueFd program_for(Filter f) {
    std::string id = "dev.vemo.notes", profile = "vemo-default";
    if (f == Filter::Jit) id = "dev.vemo.browser", profile = "vemo-jit";
    if (f == Filter::JitRefused) profile = "vemo-jit";
    // No entitlement file: the built-in list entitles dev.vemo.browser only.
    const env::Env env{{"VEMO_JIT_ENTITLED_FILE", stage_.sub("no-entitlement-file")}};
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto program = run::prepare_seccomp(id, profile, env, devnull);
    std::fclose(devnull);
    if (!program) {
      ADD_FAILURE() << "preparing the program failed";
      return UniqueFd();
    }
    return std::move(program->fd);
  }

  struct Launch {
    Filter filter = Filter::None;
    bool privileged = false;  // uid 0 and every capability inside the sandbox
    std::vector<std::string> checks;
    std::optional<int> stdin_fd;
    bool new_session_with_tty = false;  // stdin becomes the controlling terminal
  };

  testing::RunResult launch(const Launch& l) {
    UniqueFd program;
    std::vector<std::string> args;
    testing::RunOptions o;
    if (l.filter != Filter::None) {
      program = program_for(l.filter);
      args = {"--seccomp", "16"};
      o.fds.push_back({program.get(), 16});
    }
    args.insert(args.end(), {"--unshare-all", "--die-with-parent"});
    if (l.privileged) args.insert(args.end(), {"--uid", "0", "--gid", "0", "--cap-add", "ALL"});
    // The probe is staged under /tmp, so its bind comes after the tmpfs.
    args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--ro-bind", stage_.path(),
                             stage_.path(), probe_});
    args.insert(args.end(), l.checks.begin(), l.checks.end());
    if (l.new_session_with_tty) {
      o.program = "/usr/bin/setsid";
      args.insert(args.begin(), {"--ctty", bwrap_});
    } else {
      o.program = bwrap_;
    }
    o.args = args;
    o.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"};
    o.uid = testing::test_uid();
    o.timeout_ms = 30000;
    if (l.stdin_fd) o.fds.push_back({*l.stdin_fd, 0});
    return testing::run(o);
  }

  // check -> outcome, from the probe's lines; every check must have one.
  std::map<std::string, std::string> outcomes(const Launch& l) {
    const auto r = launch(l);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << filter_name(l.filter) << ": status " << r.wait_status << "\nstdout:\n"
                                              << r.out << "\nstderr:\n"
                                              << r.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    for (const auto& c : l.checks) {
      if (!out.contains(c)) out[c] = "(no outcome)";
    }
    return out;
  }

  testing::TempDir stage_;
  std::string bwrap_;
  std::string probe_;
};

TEST_F(SeccompEnforcement, EveryRuleOfTheBaselineAndTheJitProfile) {
  struct Row {
    const char* check;
    std::optional<std::string> unfiltered;  // nullopt: depends on the kernel, not checked
    std::string baseline;
    std::string jit;
  };
  const Row rows[] = {
      {"unshare-newuser", "ok", "EPERM", "EPERM"},
      {"clone-newcgroup", "ok", "EPERM", "EPERM"},
      {"clone-newipc", "ok", "EPERM", "EPERM"},
      {"clone-newnet", "ok", "EPERM", "EPERM"},
      {"clone-newns", "ok", "EPERM", "EPERM"},
      {"clone-newpid", "ok", "EPERM", "EPERM"},
      {"clone-newtime", "ok", "EPERM", "EPERM"},
      {"clone-newuser", "ok", "EPERM", "EPERM"},
      {"clone-newuts", "ok", "EPERM", "EPERM"},
      // clone3 hides its flags from the filter; it is refused whole, and the
      // C library's threads fall back to clone.
      {"clone3-newuser-newns", "ok", "ENOSYS", "ENOSYS"},
      {"clone3-plain", "ok", "ENOSYS", "ENOSYS"},
      {"thread", "ok", "ok", "ok"},
      {"fork", "ok", "ok", "ok"},
      {"mmap-rwx", "ok", "EPERM", "ok"},
      {"mmap-wx", "ok", "EPERM", "ok"},
      {"mmap-rw", "ok", "ok", "ok"},
      {"mmap-rx", "ok", "ok", "ok"},
      {"mprotect-rwx", "ok", "EPERM", "ok"},
      {"mprotect-rw", "ok", "ok", "ok"},
      {"mprotect-rx", "ok", "ok", "ok"},
      {"pkey_mprotect-rwx", "ok", "EPERM", "ok"},
      {"pkey_mprotect-rw", "ok", "ok", "ok"},
      {"pkey_mprotect-rx", "ok", "ok", "ok"},
      {"socket-packet", "ok", "EPERM", "EPERM"},
      // The kernel reads the domain as 32 bits; so does the rule.
      {"socket-packet-high", "ok", "EPERM", "EPERM"},
      {"socket-unix", "ok", "ok", "ok"},
      {"socket-inet", "ok", "ok", "ok"},
      {"socket-inet6", "ok", "ok", "ok"},
      // vsock reaches the host past the network namespace; whether the
      // kernel has it decides the unfiltered outcome.
      {"socket-vsock", std::nullopt, "EPERM", "EPERM"},
      {"socket-vsock-high", std::nullopt, "EPERM", "EPERM"},
      // Landlock's TCP rights cover plain TCP alone; multipath TCP would
      // connect and bind past them. The kernel reads the protocol as 32
      // bits; so does the rule. Whether the kernel has it decides the
      // unfiltered outcome.
      {"socket-mptcp", std::nullopt, "EPERM", "EPERM"},
      {"socket-mptcp6", std::nullopt, "EPERM", "EPERM"},
      {"socket-mptcp-high", std::nullopt, "EPERM", "EPERM"},
      {"socket-tcp", "ok", "ok", "ok"},
      // Code segments of its own making are a JIT's business alone.
      {"modify_ldt", "ok", "EPERM", "ok"},
      // io_uring runs its operations where no argument rule reaches, so it
      // is gone as if the kernel lacked it.
      {"io_uring-setup", "ok", "ENOSYS", "ENOSYS"},
      {"io_uring-socket-unix", "ok", "ENOSYS", "ENOSYS"},
      {"io_uring-socket-vsock", std::nullopt, "ENOSYS", "ENOSYS"},
      {"io_uring-enter", "EBADF", "ENOSYS", "ENOSYS"},
      {"io_uring-register", std::nullopt, "ENOSYS", "ENOSYS"},
      {"add-key:vemo-enforcement-key", "ok", "EPERM", "EPERM"},
      {"request-key:vemo-enforcement-absent", "ENOKEY", "EPERM", "EPERM"},
      // Standard input is /dev/null here; the filter answers before the
      // terminal layer would (the injection itself is the next test).
      {"tiocsti", "ENOTTY", "EPERM", "EPERM"},
      {"tiocsti-high", "ENOTTY", "EPERM", "EPERM"},
      {"tioclinux", "ENOTTY", "EPERM", "EPERM"},
      {"tiocsetd", "ENOTTY", "EPERM", "EPERM"},
      {"tiocsetd-high", "ENOTTY", "EPERM", "EPERM"},
      {"tiocexcl", "ENOTTY", "EPERM", "EPERM"},
      {"tiocexcl-high", "ENOTTY", "EPERM", "EPERM"},
      {"tiocnxcl", "ENOTTY", "EPERM", "EPERM"},
      {"tiocnxcl-high", "ENOTTY", "EPERM", "EPERM"},
      {"tioccons", "ENOTTY", "EPERM", "EPERM"},
      {"tioccons-high", "ENOTTY", "EPERM", "EPERM"},
      {"tiocsctty", "ENOTTY", "EPERM", "EPERM"},
      {"tiocsctty-high", "ENOTTY", "EPERM", "EPERM"},
      {"tiocvhangup", "ENOTTY", "EPERM", "EPERM"},
      {"tiocvhangup-high", "ENOTTY", "EPERM", "EPERM"},
      {"mount", "ok", "EPERM", "EPERM"},
      {"chroot", "ok", "EPERM", "EPERM"},
      {"ptrace", "ok", "EPERM", "EPERM"},
      {"keyctl", "ok", "EPERM", "EPERM"},
      {"userfaultfd", "ok", "EPERM", "EPERM"},
      {"process_vm_readv", "ok", "EPERM", "EPERM"},
      {"setns", "ok", "EPERM", "EPERM"},
      // Numbers of the x32 ABI are another ABI's calls: killed, never allowed.
      {"x32-getpid", std::nullopt, "signal:SIGSYS", "signal:SIGSYS"},
  };
  std::vector<std::string> checks;
  for (const auto& r : rows) checks.push_back(r.check);

  const auto unfiltered = outcomes({Filter::None, true, checks, std::nullopt, false});
  for (const auto& r : rows) {
    if (r.unfiltered) {
      EXPECT_EQ(unfiltered.at(r.check), *r.unfiltered) << r.check << " without a filter";
    }
  }
  for (const Filter f : {Filter::Baseline, Filter::Jit, Filter::JitRefused}) {
    for (const bool privileged : {true, false}) {
      SCOPED_TRACE(std::string(filter_name(f)) + (privileged ? ", every capability" : ", as a launch runs it"));
      const auto got = outcomes({f, privileged, checks, std::nullopt, false});
      for (const auto& r : rows) EXPECT_EQ(got.at(r.check), f == Filter::Jit ? r.jit : r.baseline) << r.check;
    }
  }
}

// A 32-bit call from a 64-bit process is of a foreign architecture.
TEST_F(SeccompEnforcement, ForeignArchitectureCallsAreKilled) {
  const auto unfiltered = outcomes({Filter::None, false, {"i386-getpid"}, std::nullopt, false});
  if (unfiltered.at("i386-getpid") != "ok") {
    GTEST_SKIP() << "this kernel has no 32-bit system call entry (" << unfiltered.at("i386-getpid") << ")";
  }
  EXPECT_EQ(outcomes({Filter::Baseline, false, {"i386-getpid"}, std::nullopt, false}).at("i386-getpid"),
            "signal:SIGSYS");
}

// What may be waiting in the terminal's output (the echo of injected input).
std::string drain(int master) {
  std::string out;
  char buf[256];
  while (true) {
    struct pollfd p {
      master, POLLIN, 0
    };
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The launch keeps the launcher's controlling terminal, so without the rule
// an app could type into the user's shell.
TEST_F(SeccompEnforcement, TerminalInjectionIsRefused) {
  const testing::PseudoTerminal pty;

  const std::vector<std::string> checks = {"tiocsti", "tiocsti-high"};
  const auto unfiltered = outcomes({Filter::None, false, checks, pty.slave.get(), true});
  if (unfiltered.at("tiocsti") == "EIO") GTEST_SKIP() << "this kernel refuses TIOCSTI to unprivileged callers";
  EXPECT_EQ(unfiltered.at("tiocsti"), "ok");
  EXPECT_EQ(unfiltered.at("tiocsti-high"), "ok") << "the kernel reads the request as 32 bits";
  EXPECT_EQ(drain(pty.master.get()), "ZZ") << "without the filter both bytes reach the terminal";

  for (const Filter f : {Filter::Baseline, Filter::Jit}) {
    SCOPED_TRACE(filter_name(f));
    const auto got = outcomes({f, false, checks, pty.slave.get(), true});
    EXPECT_EQ(got.at("tiocsti"), "EPERM");
    EXPECT_EQ(got.at("tiocsti-high"), "EPERM");
    EXPECT_EQ(drain(pty.master.get()), "");
  }
}

// Without the filter an app changes the terminal it shares with the user's
// shell for good: the null line discipline leaves it without input or
// output, exclusive mode makes every later open fail with EBUSY (and
// clearing it undoes the user's own). The filter refuses each request
// before the terminal sees it, and the terminal stays as it was. Taking the
// terminal as a controlling terminal, redirecting the console and hanging
// the terminal up also need capabilities the sandbox never has, so for
// those only the refusal itself is shown without a filter. What an app does
// with its own terminal keeps working.
TEST_F(SeccompEnforcement, TerminalStateChangesAreRefused) {
  struct Row {
    const char* check;
    bool host_sets_exclusive;  // the user's own exclusive mode, set before the launch
    bool controlling;          // the terminal is the sandbox's controlling terminal
    std::string unfiltered;
    bool unfiltered_changes_state;
    std::string filtered = "EPERM";
  };
  const Row rows[] = {
      {"tiocsetd", false, true, "ok", true},
      {"tiocexcl", false, true, "ok", true},
      {"tiocnxcl", true, true, "ok", true},
      // A terminal that is nobody's controlling terminal yet can be taken.
      {"tiocsctty", false, false, "ok", false},
      {"tiocsctty", false, true, "EPERM", false},
      {"tioccons", false, true, "EPERM", false},
      {"tiocvhangup", false, true, "EPERM", false},
      // The app's own use of its terminal stays open.
      {"tty-attributes", false, true, "ok", false, "ok"},
      {"tty-window-size", false, true, "ok", false, "ok"},
  };
  for (const auto& r : rows) {
    for (const Filter f : {Filter::None, Filter::Baseline, Filter::Jit}) {
      SCOPED_TRACE(std::string(r.check) + (r.controlling ? " on the controlling terminal" : " on a free terminal") +
                   ", " + filter_name(f));
      const testing::PseudoTerminal pty(testing::test_uid());
      if (r.host_sets_exclusive) {
        ASSERT_EQ(::ioctl(pty.slave.get(), TIOCEXCL), 0);
      }
      const auto before = testing::terminal_state(pty.master.get(), pty.slave.get());
      ASSERT_EQ(before.discipline, N_TTY);
      ASSERT_TRUE(before.carries_output);
      const auto got = outcomes({f, false, {r.check}, pty.slave.get(), r.controlling});
      const auto after = testing::terminal_state(pty.master.get(), pty.slave.get());
      if (f == Filter::None) {
        EXPECT_EQ(got.at(r.check), r.unfiltered);
        EXPECT_EQ(after != before, r.unfiltered_changes_state) << "before " << before << ", after " << after;
      } else {
        EXPECT_EQ(got.at(r.check), r.filtered);
        EXPECT_EQ(after, before);
      }
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::seccomp

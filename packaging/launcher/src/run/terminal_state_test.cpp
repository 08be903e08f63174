#include "run/terminal_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fd.h"
#include "terminal.h"

namespace vemo::launcher::run {
namespace {

// A pseudo-terminal; its slave end is the terminal the app was handed,
// non-blocking so that stopped output shows as EAGAIN.
struct Pty : vemo::testing::PseudoTerminal {
  Pty() {
    if (::fcntl(slave.get(), F_SETFL, O_NONBLOCK) != 0) std::abort();
  }
  termios modes() const {
    termios t{};
    if (::tcgetattr(slave.get(), &t) != 0) std::abort();
    return t;
  }
};

TEST(TerminalState, ChangedModesArePutBack) {
  Pty pty;
  const termios before = pty.modes();
  const int fds[] = {pty.slave.get()};
  const TerminalState state = TerminalState::capture(fds);
  ASSERT_FALSE(state.empty());

  termios raw = before;
  cfmakeraw(&raw);
  cfsetospeed(&raw, B9600);
  ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &raw), 0);
  ASSERT_NE(pty.modes().c_lflag, before.c_lflag);

  state.restore_modes();
  const termios after = pty.modes();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), sizeof after.c_cc),
            std::string(reinterpret_cast<const char*>(before.c_cc), sizeof before.c_cc));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// An app that stopped the terminal's output would leave the shell unable
// to print anything.
TEST(TerminalState, StoppedOutputFlowsAgain) {
  Pty pty;
  const int fds[] = {pty.slave.get()};
  const TerminalState state = TerminalState::capture(fds);
  ASSERT_EQ(::tcflow(pty.slave.get(), TCOOFF), 0);
  EXPECT_EQ(::write(pty.slave.get(), "x", 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  state.restore();
  EXPECT_EQ(::write(pty.slave.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pty.master.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

// The app shares the open file descriptions of the streams with the user's
// shell: flags it leaves there are the shell's. Each descriptor counts, not
// each terminal: two opens of one terminal are two descriptions.
TEST(TerminalState, FileStatusFlagsArePutBackOnEveryDescriptor) {
  struct Row {
    const char* name;
    int before;  // on both descriptions when captured
    int app;     // what the app leaves there
  };
  const Row rows[] = {
      {"the app leaves reads non-blocking", 0, O_NONBLOCK},
      {"the app takes a non-blocking mode away", O_NONBLOCK, 0},
      {"the app turns on appending and signal-driven input", 0, O_APPEND | O_ASYNC},
  };
  for (const auto& r : rows) {
    Pty pty;
    // A second open of the same terminal, as when standard input and
    // output were opened apart.
    const UniqueFd other(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(other.valid()) << r.name;
    const int fds[] = {pty.slave.get(), other.get()};
    for (const int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, r.before), 0) << r.name;
    const TerminalState state = TerminalState::capture(fds);
    for (const int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, r.app), 0) << r.name;
    state.restore();
    for (const int fd : fds) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND | O_ASYNC), r.before) << r.name << ", descriptor " << fd;
    }
  }
}

TEST(TerminalState, EveryTerminalAmongTheStreamsIsPutBack) {
  Pty pty;
  Pty other;
  const UniqueFd copy(::fcntl(pty.slave.get(), F_DUPFD_CLOEXEC, 0));
  auto null = open_fd("/dev/null", O_RDWR);
  ASSERT_TRUE(null);
  const int fds[] = {pty.slave.get(), copy.get(), null->get(), other.slave.get()};
  const TerminalState state = TerminalState::capture(fds);
  termios raw = pty.modes();
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(copy.get(), TCSANOW, &raw), 0);
  ASSERT_EQ(::tcsetattr(other.slave.get(), TCSANOW, &raw), 0);
  state.restore_modes();
  EXPECT_NE(pty.modes().c_lflag, raw.c_lflag);
  EXPECT_NE(other.modes().c_lflag, raw.c_lflag);
  // Neither terminal is the test's controlling terminal.
  EXPECT_FALSE(state.in_foreground());
}

}  // namespace
}  // namespace vemo::launcher::run

namespace vemo::launcher::run {
namespace {

// In a session of its own with the pty as controlling terminal, as a
// launcher at a terminal is: hands the foreground to a group of another
// process, lets that process live or end, restores, and reports who has
// the foreground then: 0 the launcher's group again, 1 the other group,
// anything else a failure of the set-up.
int foreground_after_restore(bool other_group_ends) {
  Pty pty;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setsid() < 0 || ::ioctl(pty.slave.get(), TIOCSCTTY, 0) != 0) ::_exit(10);
    const int fds[] = {pty.slave.get()};
    const TerminalState state = TerminalState::capture(fds);
    if (::tcgetpgrp(pty.slave.get()) != ::getpgrp()) ::_exit(11);
    const pid_t other = ::fork();
    if (other == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    ::setpgid(other, other);
    // As an app could, were it in the session: the foreground to its group.
    if (::tcsetpgrp(pty.slave.get(), other) != 0) ::_exit(12);
    if (other_group_ends) {
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    state.restore();
    const pid_t now = ::tcgetpgrp(pty.slave.get());
    ::kill(other, SIGKILL);
    ::_exit(now == ::getpgrp() ? 0 : now == other ? 1 : 13);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TerminalState, AForegroundLeftToAGoneGroupComesBackButALiveJobKeepsIt) {
  EXPECT_EQ(foreground_after_restore(true), 0) << "a dead group must not keep the foreground";
  EXPECT_EQ(foreground_after_restore(false), 1) << "a live job keeps the terminal the shell gave it";
}

}  // namespace
}  // namespace vemo::launcher::run

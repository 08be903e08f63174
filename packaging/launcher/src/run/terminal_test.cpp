/*
 * Checks on fresh pseudo-terminal pairs that TerminalState puts back modes an app changed,
 * restarts stopped output, and reaches every distinct terminal among the descriptors it is given.
 * Each test captures, changes the terminal through the slave end as an app would, then restores
 * and compares.
 */
#include "run/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fd.h"

namespace vemo::launcher::run {
namespace {

// A pseudo-terminal pair; the slave is the terminal the app was handed.
struct Pty {
  Pty() {
    master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) std::abort();
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes
    // output stopped with TCOOFF show as EAGAIN instead of hanging the test.
    slave = UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!slave) std::abort();
  }
  termios modes() const {
    termios t{};
    if (::tcgetattr(slave.get(), &t) != 0) std::abort();
    return t;
  }
  UniqueFd master;
  UniqueFd slave;
};

TEST(TerminalState, ChangedModesArePutBack) {
  Pty pty;
  const termios before = pty.modes();
  const int fds[] = {pty.slave.get()};
  const TerminalState state = TerminalState::capture(fds);
  ASSERT_FALSE(state.empty());

  termios raw = before;
  cfmakeraw(&raw);
  // cfmakeraw changes flags but not speeds, so the output speed is set too, to check that the
  // speed is put back as well.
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
  // Stopped output on a non-blocking descriptor fails the write instead of blocking it.
  EXPECT_EQ(::write(pty.slave.get(), "x", 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // This must be restore, not restore_modes: only the full restore calls TCOON.
  state.restore();
  EXPECT_EQ(::write(pty.slave.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(pty.master.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(TerminalState, EveryTerminalAmongTheStreamsIsPutBack) {
  Pty pty;
  Pty other;
  // The duplicate leads to the same terminal, so the terminal is kept once, and modes changed
  // through the duplicate are still undone. The /dev/null descriptor is skipped because it is not
  // a terminal.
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

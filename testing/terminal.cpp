/*
 * Opens a pseudo-terminal pair and probes a terminal's line discipline, exclusive mode and whether
 * output still flows from the slave end to the master end.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vemo::testing {

PseudoTerminal::PseudoTerminal(std::optional<uid_t> owner) {
  master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // grantpt and unlockpt must succeed before the slave end can be opened; on failure the slave
  // stays unopened and slave_path empty.
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  slave_path = ::ptsname(master.get());
  if (owner && ::chown(slave_path.c_str(), *owner, *owner) != 0) ADD_FAILURE() << "chown " << slave_path;
  slave = UniqueFd(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) ADD_FAILURE() << "open " << slave_path << ": " << std::strerror(errno);
}

std::ostream& operator<<(std::ostream& os, const TerminalState& t) {
  return os << "{discipline " << t.discipline << ", exclusive " << t.exclusive << ", carries output "
            << t.carries_output << "}";
}

TerminalState terminal_state(int master, int slave) {
  TerminalState t;
  ::ioctl(slave, TIOCGETD, &t.discipline);
  ::ioctl(slave, TIOCGEXCL, &t.exclusive);
  // Drain first, so that only the marker byte is looked for.
  char buf[256];
  // A zero-timeout poll reads only what is already waiting, so draining never blocks.
  for (struct pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
    if (::read(master, buf, sizeof buf) <= 0) break;
  }
  if (::write(slave, "!", 1) != 1) return t;
  struct pollfd p {
    master, POLLIN, 0
  };
  // The marker gets up to two seconds to reach the master end; any other byte arriving there first
  // reads as not carrying output.
  t.carries_output = ::poll(&p, 1, 2000) == 1 && ::read(master, buf, 1) == 1 && buf[0] == '!';
  return t;
}

}  // namespace vemo::testing

#pragma once
// Pseudo-terminals for tests that hand a launch a terminal, and what the
// other users of a terminal see of it afterwards.
#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/fd.h"

namespace vemo::testing {

// A fresh pseudo-terminal. The slave end is opened without becoming this
// process's controlling terminal and, when `owner` is given, belongs to it.
struct PseudoTerminal {
  explicit PseudoTerminal(std::optional<uid_t> owner = std::nullopt);
  UniqueFd master;
  UniqueFd slave;
  std::string slave_path;
};

// The state of a terminal that one user can change for all the others.
struct TerminalState {
  int discipline = -1;  // TIOCGETD
  int exclusive = -1;   // TIOCGEXCL
  // A byte written to the slave end arrives at the master end: the
  // terminal is not hung up and its line discipline passes output.
  bool carries_output = false;
  friend bool operator==(const TerminalState&, const TerminalState&) = default;
};
std::ostream& operator<<(std::ostream& os, const TerminalState& t);

// Read from the host side through the two ends. Whatever output is waiting
// on the master end is consumed.
TerminalState terminal_state(int master, int slave);

}  // namespace vemo::testing

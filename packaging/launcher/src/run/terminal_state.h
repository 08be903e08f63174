#pragma once
// What an app can change on the user's terminal through the standard
// streams it inherits, so that the launcher can put it back: the modes of
// the terminal, the file status flags of the open file descriptions the app
// shares with the user's shell and, on the launcher's controlling terminal,
// which process group is in the foreground.
#include <sys/types.h>
#include <termios.h>

#include <span>
#include <vector>

namespace vemo::launcher::run {

class TerminalState {
public:
  // The terminals among the launcher's standard input, output and error,
  // each once however many of the three it is.
  static TerminalState capture();
  static TerminalState capture(std::span<const int> fds);

  // Puts back the file status flags (an app may have left the shell's reads
  // non-blocking) and the modes that differ, lets output flow again (an app
  // may have stopped it) and, when the foreground was left to a group that
  // is gone, gives it back to the group that had it. A terminal that the
  // shell has since given to another live job keeps its modes and
  // foreground. Works from a background group too: the terminal's stop
  // signal for that is held off meanwhile. Failures are ignored: a terminal
  // that went away has nothing to restore.
  void restore() const;
  // The modes alone: for handing the terminal between the app and the
  // shell while the app is stopped.
  void restore_modes() const;

  // True when the calling process's group has the foreground of one of
  // these terminals.
  bool in_foreground() const;

  bool empty() const { return terminals_.empty(); }

private:
  struct Terminal {
    int fd;
    dev_t device;
    termios modes;
    pid_t foreground;  // -1 when this is not the launcher's controlling terminal
  };
  // Flags belong to an open file description, not to the terminal: each
  // descriptor of a terminal is kept, however many lead to the same one.
  struct Flags {
    int fd;
    int flags;
  };
  void put_back(bool foreground) const;
  std::vector<Terminal> terminals_;
  std::vector<Flags> flags_;
};

}  // namespace vemo::launcher::run

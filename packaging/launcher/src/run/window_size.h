#pragma once
// The window size of the user's terminal across a launch. The app shares
// the terminal, and its own TIOCSWINSZ reaches the launcher as the same
// SIGWINCH from the kernel as the user's resizing the window does, so the
// two cannot be told apart by the signal. The sandbox's TIOCSWINSZ calls
// are handed to the launcher instead (a notifying seccomp filter), which
// carries out itself those on the user's terminal and so knows which sizes
// were the app's. When
// the app ends, a size the app set is replaced by the last size the user
// gave the window (the one at the start, unless a real resize came since).
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <span>
#include <vector>

#include "base/fd.h"

namespace vemo::launcher::run {

class WindowSizeKeeper {
public:
  WindowSizeKeeper() = default;
  // Over the terminals among `fds` (the launcher's standard streams), as
  // they are now, answering the calls that come through `listener`.
  WindowSizeKeeper(std::span<const int> fds, UniqueFd listener);

  // The listener, to wait on; -1 when there is none (or no more: every
  // process that could call has ended).
  int fd() const { return listener_.get(); }
  // What poll said of fd(): answers the call waiting, or drops a listener
  // that nobody can call any more.
  void on_ready(short revents);
  // A SIGWINCH reached the launcher: a size that is not the one the
  // launcher knows of was the user's.
  void on_resize();
  // A size the app set and nobody changed since gives way to the user's.
  void restore() const;

private:
  struct Terminal {
    int fd;
    dev_t device;  // the file system the terminal's inode is on
    ino_t inode;
    winsize users;  // the last size the window was given from outside
    winsize known;  // the size as the launcher last saw or set it
    bool set_by_app = false;
  };
  void answer();
  Terminal* terminal_of(int fd);

  std::vector<Terminal> terminals_;
  UniqueFd listener_;
  // The kernel's notification and answer, each of the kernel's size.
  std::vector<char> request_;
  std::vector<char> response_;
};

}  // namespace vemo::launcher::run

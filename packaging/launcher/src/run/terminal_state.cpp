#include "run/terminal_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vemo::launcher::run {

namespace {

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// A background group that changes its terminal is sent SIGTTOU; blocked,
// the change is made instead.
class TtouHeld {
public:
  TtouHeld() {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old_);
  }
  ~TtouHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TtouHeld(const TtouHeld&) = delete;
  TtouHeld& operator=(const TtouHeld&) = delete;

private:
  sigset_t old_;
};

// The flags that F_SETFL can change; the others (the access mode, how it
// was opened) are the same whatever the app did.
constexpr int kSettable = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;

bool group_gone(pid_t pgrp) { return pgrp <= 0 || (::kill(-pgrp, 0) != 0 && errno == ESRCH); }

}  // namespace

TerminalState TerminalState::capture() {
  const int standard[] = {0, 1, 2};
  return capture(standard);
}

TerminalState TerminalState::capture(std::span<const int> fds) {
  TerminalState state;
  for (const int fd : fds) {
    struct stat st {};
    if (!::isatty(fd) || ::fstat(fd, &st) != 0) continue;
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) state.flags_.push_back({fd, flags});
    if (std::ranges::any_of(state.terminals_, [&](const Terminal& t) { return t.device == st.st_rdev; })) continue;
    Terminal t{fd, st.st_rdev, {}, -1};
    if (::tcgetattr(fd, &t.modes) != 0) continue;
    t.foreground = ::tcgetpgrp(fd);
    state.terminals_.push_back(t);
  }
  return state;
}

bool TerminalState::in_foreground() const {
  const pid_t own = ::getpgrp();
  return std::ranges::any_of(terminals_, [&](const Terminal& t) { return ::tcgetpgrp(t.fd) == own; });
}

void TerminalState::restore() const {
  // On the description the shell reads from, whoever has the terminal now.
  for (const Flags& f : flags_) {
    const int now = ::fcntl(f.fd, F_GETFL);
    if (now >= 0 && (now & kSettable) != (f.flags & kSettable)) {
      (void)::fcntl(f.fd, F_SETFL, (now & ~kSettable) | (f.flags & kSettable));
    }
  }
  put_back(true);
}

void TerminalState::restore_modes() const { put_back(false); }

void TerminalState::put_back(bool foreground) const {
  if (terminals_.empty()) return;
  const TtouHeld held;
  const pid_t own = ::getpgrp();
  for (const Terminal& t : terminals_) {
    const pid_t now = ::tcgetpgrp(t.fd);
    // A live job that the shell gave the terminal to meanwhile (this launch
    // having been put in the background) owns its modes and its foreground.
    if (t.foreground > 0 && now != own && !group_gone(now)) continue;
    if (foreground) (void)::tcflow(t.fd, TCOON);
    termios modes{};
    if (::tcgetattr(t.fd, &modes) == 0 && !same_modes(modes, t.modes)) (void)::tcsetattr(t.fd, TCSANOW, &t.modes);
    // Only a foreground left to a group that no longer exists is taken back.
    if (foreground && t.foreground > 0 && now != t.foreground && group_gone(now)) {
      (void)::tcsetpgrp(t.fd, t.foreground);
    }
  }
}

}  // namespace vemo::launcher::run

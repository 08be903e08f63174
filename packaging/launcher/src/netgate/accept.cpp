/*
 * Implements Acceptor::next, which takes one connection from the listener and, when accept fails
 * for a reason that is not the connection's own, sleeps a growing pause before returning the
 * error. The Paused callback fires only at the start of each run of such failures.
 */
#include "netgate/accept.h"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace vemo::launcher::netgate {

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(200);

// Errors that Linux reports from accept for the connection being taken,
// not for the listener: the next connection may well succeed.
bool belongs_to_the_connection(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET: return true;
    default: return false;
  }
}

}  // namespace

std::expected<UniqueFd, IoError> Acceptor::next() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A success ends the run of failures, so the next failure starts again at 5 ms and is
      // reported again.
      pause_ = std::chrono::milliseconds(0);
      return UniqueFd(fd);
    }
    const IoError error = IoError::last();
    if (error.is(EINTR)) continue;
    // Errors that belong to one connection return at once, with no pause and no change to pause_.
    if (belongs_to_the_connection(error.raw_os_error())) return std::unexpected(error);
    // A zero pause_ means no run of failures is under way yet.
    if (pause_.count() == 0) {
      paused_(error);
      pause_ = kFirstPause;
    } else {
      // Doubling gives 5, 10, 20, 40, 80, 160, then 200 ms on every later failure.
      pause_ = std::min(pause_ * 2, kLongestPause);
    }
    std::this_thread::sleep_for(pause_);
    return std::unexpected(error);
  }
}

}  // namespace vemo::launcher::netgate

/*
 * Gives the fuzz targets their abort path and builds a socket pair with a peer's stream already
 * queued. The stream is sent without blocking, then the peer's write side is shut so the server
 * reads to end of stream.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "target.h"

namespace vemo::fuzz {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

QueuedPeer queue_stream(std::string_view stream) {
  check(stream.size() <= kMaxQueuedStream, "queued stream too long");
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  QueuedPeer pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  while (!stream.empty()) {
    const ssize_t n = ::send(pair.peer.get(), stream.data(), stream.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero or would-block result means the buffer is full; nothing drains it in this thread, so
    // waiting would hang.
    check(n > 0, "queued stream does not fit the socket buffer");
    stream.remove_prefix(static_cast<std::size_t>(n));
  }
  check(::shutdown(pair.peer.get(), SHUT_WR) == 0, "shutting the peer's side");
  return pair;
}

}  // namespace vemo::fuzz

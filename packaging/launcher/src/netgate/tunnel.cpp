#include "netgate/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/unix_socket.h"
#include "netgate/accept.h"

namespace vemo::launcher::netgate {

namespace {

constexpr std::size_t kChunk = 8192;

// Ends at end of stream or at the first error of either side; an error
// ends this direction only.
void copy(int from, int to) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

UniqueFd dup_fd(const UniqueFd& fd) { return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)); }

}  // namespace

std::expected<TunnelDuplicates, IoError> duplicate_ends(const UniqueFd& a, const UniqueFd& b) {
  TunnelDuplicates dups{dup_fd(a), UniqueFd()};
  if (!dups.a) return std::unexpected(IoError::last());
  dups.b = dup_fd(b);
  if (!dups.b) return std::unexpected(IoError::last());
  return dups;
}

void tunnel(UniqueFd a, UniqueFd b, TunnelDuplicates dups) {
  std::thread second;
  try {
    second = std::thread([a = std::move(a), b2 = std::move(dups.b)]() mutable {
      copy(a.get(), b2.get());
      ::shutdown(b2.get(), SHUT_WR);
    });
  } catch (const std::system_error&) {
    // Without the second thread there is no tunnel: everything closes.
    return;
  }
  copy(b.get(), dups.a.get());
  ::shutdown(dups.a.get(), SHUT_WR);
  second.join();
}

void tunnel(UniqueFd a, UniqueFd b) {
  auto dups = duplicate_ends(a, b);
  if (!dups) return;
  tunnel(std::move(a), std::move(b), std::move(*dups));
}

void relay_tunnel(UniqueFd a, UniqueFd b) { tunnel(std::move(a), std::move(b)); }

IoError run_egress_relay(const std::string& gate_socket, std::uint16_t port, UniqueFd ready_fd) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return IoError::last();
  const UniqueFd listener(raw);
  const int one = 1;
  (void)::setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return IoError::last();
  if (::listen(raw, SOMAXCONN) != 0) return IoError::last();

  const auto gate = unix_address(gate_socket);
  if (!gate) return gate.error();

  if (ready_fd) {
    const char ready = 1;
    (void)!::write(ready_fd.get(), &ready, 1);
    ready_fd.reset();
  }

  Acceptor acceptor(raw, "egress relay");
  for (;;) {
    auto accepted = acceptor.next();
    if (!accepted) continue;
    UniqueFd conn = std::move(*accepted);
    try {
      std::thread([conn = std::move(conn), gate = *gate]() mutable {
        auto up = connect_unix(gate);
        if (!up) return;
        relay_tunnel(std::move(conn), std::move(*up));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: this connection is closed, the relay goes on.
    }
  }
}

}  // namespace vemo::launcher::netgate

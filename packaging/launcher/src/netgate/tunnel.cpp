#include "netgate/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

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

// One direction: its end of stream reaches `to` as a half-close.
void carry(int from, int to) {
  copy(from, to);
  ::shutdown(to, SHUT_WR);
}

UniqueFd dup_fd(const UniqueFd& fd) { return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)); }

// The direction from A to B, carried by the second thread; it lives in the
// frame of the tunnel, which waits for it to have ended.
struct SecondDirection {
  SecondDirection(UniqueFd f, UniqueFd t, std::string_view sent_first)
      : from(std::move(f)), to(std::move(t)), first(sent_first) {}

  UniqueFd from;
  UniqueFd to;
  std::string_view first;
  Signal ended;

  void carry() {
    if (first.empty() || send_all(to.get(), first)) copy(from.get(), to.get());
    ::shutdown(to.get(), SHUT_WR);
    from.reset();
    to.reset();
    ended.post();
  }
};

}  // namespace

std::expected<TunnelDuplicates, IoError> duplicate_ends(const UniqueFd& a, const UniqueFd& b) {
  TunnelDuplicates dups{dup_fd(a), UniqueFd()};
  if (!dups.a) return std::unexpected(IoError::last());
  dups.b = dup_fd(b);
  if (!dups.b) return std::unexpected(IoError::last());
  return dups;
}

std::expected<TunnelMeans, IoError> tunnel_means(const UniqueFd& a, const UniqueFd& b, ThreadPool& threads) {
  auto dups = duplicate_ends(a, b);
  if (!dups) return std::unexpected(dups.error());
  try {
    return TunnelMeans{std::move(*dups), threads.reserve()};
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
}

void tunnel(UniqueFd a, UniqueFd b, TunnelMeans means, std::string_view a_read) {
  SecondDirection second(std::move(a), std::move(means.dups.b), a_read);
  std::move(means.second).run([&second] { second.carry(); });
  carry(b.get(), means.dups.a.get());
  second.ended.wait();
}

void relay_tunnel(UniqueFd a, UniqueFd b, ThreadPool& threads) {
  std::optional<ThreadPool::Reserved> second;
  try {
    second.emplace(threads.reserve());
  } catch (const std::system_error&) {
    return;
  }
  // Each direction reads one connection and writes the other; both stay
  // open, here, until both directions have ended.
  Signal ended;
  std::move(*second).run([&] {
    carry(a.get(), b.get());
    ended.post();
  });
  carry(b.get(), a.get());
  ended.wait();
}

std::string relay_at_limit_text(std::size_t closed) {
  return fmt::format("egress relay at its limit of {} connections at once; new connections closed unserved: {}",
                     kMaxRelayConnections, closed);
}

IoError run_egress_relay(const std::string& gate_socket, std::uint16_t port, UniqueFd ready_fd, const RelayWarn& warn) {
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

  auto say = [&warn](std::string_view line) {
    if (warn) warn(line);
  };
  Acceptor acceptor(
      raw, [&say](const IoError& e) { say(fmt::format("egress relay: {}: {}", kAcceptPausedMessage, e.message())); });
  ClosedAtLimit closed([&say](std::size_t n) { say(relay_at_limit_text(n)); });
  ConnectionSlots slots(kMaxRelayConnections);
  // After the gate's address and the slots, which its threads use.
  ThreadPool threads(kParkedThreads);
  for (;;) {
    closed.wait_for_connection(raw);
    auto accepted = acceptor.next();
    if (!accepted) continue;
    auto place = slots.take();
    if (!place) {
      // Told before it is closed, so that the line is out before the app
      // hears of it.
      closed.closed();
      continue;
    }
    try {
      // The task holds the connection's place until it ends.
      threads.run([conn = std::move(*accepted), slot = std::move(*place), &gate = *gate, &threads]() mutable {
        auto up = connect_unix(gate);
        if (!up) return;
        // The app speaks first (a greeting, a request head): this thread,
        // already running, carries the app's bytes to the gate, and the
        // second one, while it starts, is not in their way.
        relay_tunnel(std::move(*up), std::move(conn), threads);
      });
    } catch (const std::system_error&) {
      // No thread for it: this connection is closed, the relay goes on.
    }
  }
}

}  // namespace vemo::launcher::netgate

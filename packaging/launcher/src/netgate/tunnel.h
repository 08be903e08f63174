#pragma once
// Byte relaying between two connected sockets, and the in-sandbox relay
// that turns the proxy port on 127.0.0.1 into connections to the gate.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/io_error.h"
#include "netgate/limit.h"
#include "netgate/threads.h"

namespace vemo::launcher::netgate {

// The second descriptor of each connection of a tunnel: the direction
// that carries A to B owns A and this B, the other one B and this A, so
// that one direction closing its pair leaves the other's alone.
struct TunnelDuplicates {
  UniqueFd a;
  UniqueFd b;
};

// Takes both duplicates (close-on-exec, lowest free number from 3).
std::expected<TunnelDuplicates, IoError> duplicate_ends(const UniqueFd& a, const UniqueFd& b);

// Everything a tunnel takes besides its two connections: the gate takes it
// before it tells the app that its connection is through, so that running
// out of descriptors or threads is answered as a failure.
struct TunnelMeans {
  TunnelDuplicates dups;
  // Carries the direction from A to B.
  ThreadPool::Reserved second;
};
std::expected<TunnelMeans, IoError> tunnel_means(const UniqueFd& a, const UniqueFd& b, ThreadPool& threads);

// Copies both directions until both have ended, passing each end of stream
// on as a half-close, then closes everything. The reserved thread carries A
// to B; it first sends `a_read`, what was already read from A, so that B
// gets every byte A sent in order.
void tunnel(UniqueFd a, UniqueFd b, TunnelMeans means, std::string_view a_read = {});
// The relay's tunnel: the same behaviour, on the two connections alone (no
// duplicates), so that a connection costs the relay two descriptors. Takes
// the second thread first; when it cannot, closes both and returns.
void relay_tunnel(UniqueFd a, UniqueFd b, ThreadPool& threads);

// The relay serves as many connections at once as the gate. Each holds two
// descriptors, so with its listener and standard input, output and error
// they fit well under the sandbox's limit of 1024, with a descriptor to
// spare for taking a connection that it then closes: a connection beyond
// this is closed at once rather than left in the listen queue.
inline constexpr std::size_t kMaxRelayConnections = kMaxGateConnections;

// Told, with the number closed since the last telling, for the connections
// closed unserved because the relay carried kMaxRelayConnections.
std::string relay_at_limit_text(std::size_t closed);

// Where the relay's warnings go, one line each (without a newline).
using RelayWarn = std::function<void(std::string_view)>;

// Listens on 127.0.0.1:`port` and forwards every connection, unchanged, to
// the Unix socket at `gate_socket`. Returns only when the listener cannot be
// set up. When `ready_fd` is given, one byte is written to it and it is
// closed once the port accepts connections (closed unwritten on failure).
// Warnings (accepting fails, connections closed at the limit) go to `warn`
// when given.
IoError run_egress_relay(const std::string& gate_socket, std::uint16_t port, UniqueFd ready_fd = UniqueFd(),
                         const RelayWarn& warn = {});

}  // namespace vemo::launcher::netgate

#pragma once
// Byte relaying between two connected sockets, and the in-sandbox relay
// that turns the proxy port on 127.0.0.1 into connections to the gate.
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo::launcher::netgate {

// Copies both directions until both have ended, passing each end of stream
// on as a half-close, then closes both. One more thread carries A to B.
void tunnel(UniqueFd a, UniqueFd b);
// The relay's tunnel: the same behaviour.
void relay_tunnel(UniqueFd a, UniqueFd b);

// Listens on 127.0.0.1:`port` and forwards every connection, unchanged, to
// the Unix socket at `gate_socket`. Returns only when the listener cannot be
// set up. When `ready_fd` is given, one byte is written to it and it is
// closed once the port accepts connections (closed unwritten on failure).
IoError run_egress_relay(const std::string& gate_socket, std::uint16_t port, UniqueFd ready_fd = UniqueFd());

}  // namespace vemo::launcher::netgate

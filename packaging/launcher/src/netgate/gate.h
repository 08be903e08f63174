#pragma once
// The egress gate: a Unix socket on the host through which a sandbox with
// an empty network namespace reaches exactly the hosts it was granted,
// speaking SOCKS5 (CONNECT) or HTTP proxy requests.
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/io_error.h"
#include "base/user_dir.h"
#include "netgate/limit.h"
#include "netgate/threads.h"

namespace vemo::launcher::netgate {

namespace egress_gate_error {
struct CreateDir {
  std::string dir;
  IoError error;
};
struct Bind {
  std::string path;
  IoError error;
};
// The socket's directory, or one on its way, is not the user's own.
struct Dir {
  UserDirError error;
};
}  // namespace egress_gate_error

class EgressGateError {
public:
  using Variant = std::variant<egress_gate_error::CreateDir, egress_gate_error::Bind, egress_gate_error::Dir>;
  EgressGateError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

// Logged (warning, with the fields `limit` and `closed`) for the
// connections closed unread because the gate served as many as it serves
// at once: at once for the first, then a count per interval.
inline constexpr std::string_view kAtLimitMessage =
    "egress gate at its limit of connections at once; new connections closed unread";

// What the accept thread and the guard share.
struct GateShared {
  std::atomic<bool> stop{false};
};

// A running gate. Dropping it stops accepting and removes the socket; open
// tunnels go on until their peers close.
class EgressGate {
public:
  // `dir` holds the socket `name`, shown as `socket_path`.
  EgressGate(std::string socket_path, UniqueFd dir, std::string name, std::shared_ptr<GateShared> shared);
  EgressGate(EgressGate&&) noexcept = default;
  EgressGate& operator=(EgressGate&& o) noexcept;
  EgressGate(const EgressGate&) = delete;
  EgressGate& operator=(const EgressGate&) = delete;
  ~EgressGate() { shut_down(); }

  const std::string& socket_path() const { return path_; }

private:
  void shut_down();
  std::string path_;
  UniqueFd dir_;
  std::string name_;
  std::shared_ptr<GateShared> shared_;
};

// The gate listening at `name` in `dir`, a directory of the user's own
// (and theirs alone: the socket is the app's whole network); the socket is
// bound and removed through it.
std::expected<EgressGate, EgressGateError> start_gate(const UserDir& dir, const std::string& name,
                                                      std::vector<std::string> hosts);
// The same at `socket_path`, whose directory is made (with the missing ones
// on its way) when missing and made the user's alone.
std::expected<EgressGate, EgressGateError> start_gate(const std::string& socket_path, std::vector<std::string> hosts);
// A directory of the user's that the gate socket cannot be in, as the
// gate reports it.
EgressGateError gate_dir_error(const UserDirError& error);

// Why one connection ended before or instead of a tunnel.
class ConnectionError {
public:
  static ConnectionError io(IoError e) { return ConnectionError(e, {}); }
  static ConnectionError protocol(std::string text) {
    return ConnectionError(IoError::of(IoError::Kind::Other), std::move(text));
  }
  std::string message() const { return text_.empty() ? io_.message() : text_; }

private:
  ConnectionError(IoError e, std::string t) : io_(e), text_(std::move(t)) {}
  IoError io_;
  std::string text_;
};

// Serves one accepted connection from its first byte to the end of its
// tunnel, whose second thread comes from `threads`. Refusals the app is
// told about are not errors.
std::expected<void, ConnectionError> serve_connection(UniqueFd conn, const std::vector<std::string>& hosts,
                                                      ThreadPool& threads);
// The same, with a thread of its own for the tunnel.
std::expected<void, ConnectionError> serve_connection(UniqueFd conn, const std::vector<std::string>& hosts);

}  // namespace vemo::launcher::netgate

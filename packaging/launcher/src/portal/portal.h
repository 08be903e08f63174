#pragma once
// The filtered session-bus proxy through which a sandboxed app reaches the
// desktop portals: finding the proxy program, starting it, and the guard
// that ends it and removes its socket.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/env.h"
#include "base/fd.h"
#include "base/io_error.h"
#include "base/user_dir.h"

namespace vemo::launcher::portal {

namespace dbus_proxy_error {
struct CreateDir {
  std::string dir;
  IoError error;
};
struct Spawn {
  IoError error;
};
struct Timeout {
  std::string socket;
  std::chrono::seconds waited;
};
// The socket's directory, or one on its way, is not the user's own.
struct Dir {
  UserDirError error;
};
}  // namespace dbus_proxy_error

class DbusProxyError {
public:
  using Variant = std::variant<dbus_proxy_error::CreateDir, dbus_proxy_error::Spawn, dbus_proxy_error::Timeout,
                               dbus_proxy_error::Dir>;
  template <typename T>
  DbusProxyError(T v) : v_(std::move(v)) {}  // NOLINT: implicit from each variant
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

// A running proxy. The process is held through a pidfd, so ending it can
// never signal or reap anything but this one child.
class DbusProxy {
public:
  DbusProxy(std::string socket, UniqueFd pidfd, pid_t pid)
      : socket_(std::move(socket)), pidfd_(std::move(pidfd)), pid_(pid) {}
  DbusProxy(DbusProxy&& o) noexcept = default;
  DbusProxy& operator=(DbusProxy&& o) noexcept;
  DbusProxy(const DbusProxy&) = delete;
  DbusProxy& operator=(const DbusProxy&) = delete;
  ~DbusProxy() { stop(); }

  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, up to 500 ms polled every 20 ms, SIGKILL, reap; then the socket
  // is removed. A second call does nothing.
  void stop();

private:
  std::string socket_;
  UniqueFd pidfd_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline constexpr const char* kProxyBinVar = "VEMO_LAUNCHER_DBUS_PROXY_BIN";

std::optional<std::string> find_dbus_proxy(const env::Env& env);
std::optional<std::string> find_dbus_proxy();

// The proxy's fixed arguments after the bus address and the socket path.
const std::vector<std::string>& filter_args();

inline constexpr std::chrono::seconds kSocketWait{2};

// The proxy listening at `name` in `dir`, a directory of the user's own
// that is made theirs alone: no other local user may reach the socket or
// plant one in its place.
std::expected<DbusProxy, DbusProxyError> spawn_dbus_proxy(const std::string& program, const std::string& bus_address,
                                                          const UserDir& dir, const std::string& name);
// A directory of the user's that the proxy socket cannot be in, as the
// proxy's start reports it.
DbusProxyError proxy_dir_error(const UserDirError& error);

}  // namespace vemo::launcher::portal

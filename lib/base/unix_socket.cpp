#include "base/unix_socket.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vemo {

std::expected<sockaddr_un, IoError> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of(IoError::Kind::InvalidInput));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::expected<UniqueFd, IoError> connect_unix(const sockaddr_un& addr, int flags) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(IoError::last());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return fd;
}

std::expected<UniqueFd, IoError> connect_unix(std::string_view path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  return connect_unix(*addr);
}

std::expected<UniqueFd, IoError> listen_unix(std::string_view path, mode_t mode) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(IoError::last());
  }
  if (::chmod(addr->sun_path, mode) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(IoError::last());
  return fd;
}

}  // namespace vemo

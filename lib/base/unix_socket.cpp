/*
 * Thin wrappers over the socket calls for stream sockets named by a path. unix_address checks and
 * fills the address that both connect_unix and listen_unix use, and every socket is created with
 * SOCK_CLOEXEC. Errors come back as IoError taken from errno. Descriptors live in UniqueFd, so any
 * early return closes them.
 */
#include "base/unix_socket.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vemo {

std::expected<sockaddr_un, IoError> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves a byte for the terminating NUL. addr was zero-initialised, so the memcpy leaves
  // that byte zero.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of(IoError::Kind::InvalidInput));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::expected<UniqueFd, IoError> connect_unix(const sockaddr_un& addr, int flags) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd) return std::unexpected(IoError::last());
  // Only EINTR is retried. Any other error returns, and fd closes the socket.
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
  // bind has just created the socket file, and its mode is set by path before listen starts
  // accepting.
  if (::chmod(addr->sun_path, mode) != 0) return std::unexpected(IoError::last());
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(IoError::last());
  return fd;
}

std::expected<UniqueFd, IoError> receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  // There is room for up to four descriptors in one control message.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::last());
  UniqueFd first;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the payload length. Two descriptors give cmsg_len = CMSG_LEN(8), and
    // (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Every descriptor is owned at once, so all but the first close when owned leaves scope.
      UniqueFd owned(fd);
      if (!first) first = std::move(owned);
    }
  }
  // A message without descriptors has still been read, so its byte is consumed.
  if (!first) return std::unexpected(IoError::from_errno(EBADMSG));
  return first;
}

}  // namespace vemo

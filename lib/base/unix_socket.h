#pragma once
// Stream sockets at a path in the file system: the address, connecting and
// listening, close-on-exec like every descriptor of ours.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <expected>
#include <string_view>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo {

// The address of the socket at `path`; Kind::InvalidInput for a path that
// holds a NUL byte or does not fit with its terminating NUL.
std::expected<sockaddr_un, IoError> unix_address(std::string_view path);

// A stream socket connected to `addr`; `flags` adds socket type flags such
// as SOCK_NONBLOCK. An interrupted connect is tried again.
std::expected<UniqueFd, IoError> connect_unix(const sockaddr_un& addr, int flags = 0);
std::expected<UniqueFd, IoError> connect_unix(std::string_view path);

// A stream socket bound at `path` and listening. The socket file gets
// `mode` before listen, so nobody can connect while it has another mode.
std::expected<UniqueFd, IoError> listen_unix(std::string_view path, mode_t mode);

// The descriptor of the one SCM_RIGHTS message waiting on `sock`,
// close-on-exec, without waiting: EAGAIN when none is there, EBADMSG for a
// message that carries none (any extra descriptors are closed).
std::expected<UniqueFd, IoError> receive_fd(int sock);

}  // namespace vemo

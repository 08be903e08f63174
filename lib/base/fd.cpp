/*
 * Implements UniqueFd's close and duplicate, opens with O_CLOEXEC always added (openat2 when no
 * symbolic link may be followed), makes pipes, and runs the read, write and poll loops. Each loop
 * retries EINTR and turns any other failure into IoError::last(), taken from errno right after the
 * failing call.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vemo {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone after close even when it reports EINTR.
    ::close(fd_);
  }
  fd_ = fd;
}

std::expected<UniqueFd, IoError> UniqueFd::duplicate() const {
  // With 3 as the minimum, the kernel picks the lowest free number from 3 up, so a duplicate never
  // lands on 0, 1 or 2.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_fd(const std::string& path, int flags, unsigned mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}

std::expected<UniqueFd, IoError> open_at(int dirfd, const std::string& path, int flags, unsigned mode) {
  while (true) {
    const int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<UniqueFd, IoError> open_no_symlinks(const std::string& path, int flags) {
  return open_no_symlinks_at(AT_FDCWD, path, flags);
}

std::expected<UniqueFd, IoError> open_no_symlinks_at(int dirfd, const std::string& path, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // This covers every component, the last one included; the struct's size is passed so the kernel
  // knows how much of open_how to read.
  how.resolve = RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {
template <typename WriteFn>
std::expected<void, IoError> write_loop(std::string_view bytes, WriteFn&& fn) {
  while (!bytes.empty()) {
    const ssize_t n = fn(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A zero return with bytes still left would loop forever, so it is reported as WriteZero.
    if (n == 0) return std::unexpected(IoError::of(IoError::Kind::WriteZero));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_loop(bytes, [fd](std::string_view b) { return ::write(fd, b.data(), b.size()); });
}

std::expected<void, IoError> send_all(int fd, std::string_view bytes) {
  return write_loop(bytes, [fd](std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); });
}

std::expected<void, IoError> read_exact(int fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // End of file before the buffer is full, for example 2 bytes left for a 3-byte buffer, is
    // UnexpectedEof, and the bytes already read are not reported.
    if (n == 0) return std::unexpected(IoError::of(IoError::Kind::UnexpectedEof));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[16384];
  // One byte past limit is read so that over-long input shows: a limit of 10 stops at 11 bytes.
  // The default (all bits set) would wrap to 0 if one were added, so it is used as is.
  const std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<bool, IoError> poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a wait of under 1 ms from becoming a zero-timeout poll that returns at
    // once; recomputing after each EINTR keeps retries from stretching the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // poll takes an int timeout, so the wait is clamped; a timeout (rc 0) goes round again with
    // whatever time is left.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace vemo

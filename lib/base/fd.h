#pragma once
// Owned file descriptors and the small I/O loops every module needs.
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"

namespace vemo {

// Move-only owner of one descriptor; closes it on destruction.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // A close-on-exec duplicate.
  std::expected<UniqueFd, IoError> duplicate() const;

private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added; EINTR is retried.
std::expected<UniqueFd, IoError> open_fd(const std::string& path, int flags, unsigned mode = 0);
std::expected<UniqueFd, IoError> open_at(int dirfd, const std::string& path, int flags, unsigned mode = 0);
// Opens `path` with no symbolic link followed in any of its components (a
// link anywhere fails with ELOOP), so that what is opened is what the text
// names, component by component. For a path that is checked once and then
// used through the descriptor: a link swapped in later no longer matters.
std::expected<UniqueFd, IoError> open_no_symlinks(const std::string& path, int flags);
// The same for `path` below the directory `dirfd`.
std::expected<UniqueFd, IoError> open_no_symlinks_at(int dirfd, const std::string& path, int flags);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// pipe2 with O_CLOEXEC.
std::expected<Pipe, IoError> make_pipe();

// Writes every byte, retrying EINTR and short writes. A write that makes no
// progress gives IoError::Kind::WriteZero.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// send(2) with MSG_NOSIGNAL, so a closed peer is EPIPE, never SIGPIPE.
std::expected<void, IoError> send_all(int fd, std::string_view bytes);
// Reads exactly buf.size() bytes; end of file first is Kind::UnexpectedEof.
std::expected<void, IoError> read_exact(int fd, std::span<char> buf);
// Reads to end of file. With `limit`, at most limit+1 bytes are read so the
// caller can tell an over-long input from one of exactly `limit` bytes.
std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit = static_cast<std::size_t>(-1));

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes: true when ready, also for an error or hang-up that the next read
// or write then reports; false at the deadline. EINTR is retried.
std::expected<bool, IoError> poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace vemo

#pragma once
// File-system steps shared by the store and the key-file provider.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "vemo/identity/io_failure.h"
#include "vemo/identity/secret_bytes.h"

namespace vemo::identity::detail {

// mkdir of every missing component, mode 0777 before the umask.
std::expected<void, IoError> create_dirs(const std::filesystem::path& dir);

struct DirTexts {
  const char* not_real;   // not a directory, or a symbolic link
  const char* not_owned;  // owned by another user
};

// Opens `dir` itself (a symbolic link in its place is refused), checks that
// it is ours and makes it 0700 through the descriptor, so nothing can swap
// the directory between the check and the change.
std::expected<UniqueFd, IoFailure> open_private_dir(const std::filesystem::path& dir, DirTexts texts);

// A regular file owned by the effective user with no group or other bits.
bool is_private_regular(const struct stat& st);

// Reads to end of file through a limit of `limit` + 1 bytes into wiped
// memory; `size_hint` (the size fstat saw) sizes the first allocation. With
// a deadline, not reaching the end by then fails with ETIMEDOUT.
std::expected<SecretBytes, IoError> read_limited(
    int fd, std::size_t limit, std::size_t size_hint,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// fsync, retried when interrupted.
std::expected<void, IoError> fsync_fd(int fd);

// The name of a temporary file written for `file_name`:
// ".{file_name}.{pid}.{n}.tmp", n counting the process's temporary files
// from 0, so that no two writers ever share one.
std::string temp_name_for(std::string_view file_name);

// Whether `name` has that form.
bool is_temp_name(std::string_view name);

// Removes the regular files of ours in `dirfd` whose names have the
// temporary form: what writes cut short by a crash leave. Only safe while
// the store's lock keeps every writer out. Failures are ignored: a stale
// file in the way of nothing is no reason to refuse.
void remove_stale_temp_files(int dirfd);

// A new private file (mode 0600, created new, never through a symbolic link)
// named `name` relative to `dirfd`, that appears under its final name only
// once it is whole and synced. Until it is moved into place it is removed
// again when dropped.
class TempFile {
public:
  static std::expected<TempFile, IoError> create(int dirfd, std::string name);
  TempFile(TempFile&& o) noexcept
      : dirfd_(o.dirfd_), name_(std::exchange(o.name_, std::string())), fd_(std::move(o.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Every byte, then fsync.
  std::expected<void, IoError> write_synced(std::span<const std::uint8_t> bytes);
  // Replaces `target` (relative to the same directory descriptor).
  std::expected<void, IoError> rename_to(const std::string& target);
  // Gives the file the name `target` only when nothing has that name yet
  // (EEXIST otherwise), then drops the temporary name.
  std::expected<void, IoError> link_to(const std::string& target);

private:
  TempFile(int dirfd, std::string name, UniqueFd fd) : dirfd_(dirfd), name_(std::move(name)), fd_(std::move(fd)) {}
  int dirfd_;
  std::string name_;  // empty once moved into place
  UniqueFd fd_;
};

}  // namespace vemo::identity::detail

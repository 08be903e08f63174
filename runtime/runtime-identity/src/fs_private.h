#pragma once
// File-system steps shared by the store and the key-file provider.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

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
// memory; `size_hint` (the size fstat saw) sizes the first allocation.
std::expected<SecretBytes, IoError> read_limited(int fd, std::size_t limit, std::size_t size_hint);

// fsync, retried when interrupted.
std::expected<void, IoError> fsync_fd(int fd);

}  // namespace vemo::identity::detail

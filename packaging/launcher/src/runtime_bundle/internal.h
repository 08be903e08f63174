#pragma once
// Shared between this module's sources; not part of its interface.
#include <cstddef>
#include <expected>

#include "base/io_error.h"
#include "runtime_bundle/bundle.h"

namespace vemo::launcher::bundle {

// Bytes fed to the hasher per read.
inline constexpr std::size_t kReadSize = 8192;

// Hashes what is left to read on `fd`.
std::expected<FileHash, IoError> hash_fd(int fd);

}  // namespace vemo::launcher::bundle

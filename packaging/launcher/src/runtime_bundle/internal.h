#pragma once
// Shared between this module's sources; not part of its interface.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/io_error.h"
#include "runtime_bundle/bundle.h"

namespace vemo::launcher::bundle {

// Bytes fed to the hasher per read: the hasher's wide kernels need long
// inputs, and 8 KiB reads made hashing take twice as long as 64 KiB ones.
inline constexpr std::size_t kReadSize = 64 * 1024;

// Hashes what is left to read on `fd`, reading into `buffer`.
std::expected<FileHash, IoError> hash_fd(int fd, std::span<char> buffer);

// bundle.toml in the plain form builders write, read directly; nullopt
// whenever the document is not in that form or would not bind, so that the
// general reader decides it. Whatever it returns, the general reader
// returns the same for the same text.
std::optional<BundleManifest> read_plain_manifest(std::string_view text);

// bundle.toml through the general TOML reader, with its error texts.
std::expected<BundleManifest, BundleError> read_manifest_generic(std::string_view text);

}  // namespace vemo::launcher::bundle

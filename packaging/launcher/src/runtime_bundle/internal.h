#pragma once
// Shared between this module's sources; not part of its interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "runtime_bundle/bundle.h"

namespace vemo::launcher::bundle {

// Bytes fed to the hasher per read: the hasher's wide kernels need long
// inputs, and 8 KiB reads made hashing take twice as long as 64 KiB ones.
inline constexpr std::size_t kReadSize = 64 * 1024;

// A file's BLAKE3 as bytes: what verifying keeps for each of a bundle's
// files until it compares, without an allocation for its text.
struct Digest {
  std::array<std::uint8_t, 32> bytes{};
  std::uint64_t size = 0;  // bytes read
  std::string hex() const;
  // Whether `hex_text` is exactly hex(), without making it.
  bool is(std::string_view hex_text) const;
};

// Hashes what is left to read on `fd`, reading into `buffer`. With the size
// a status of the open file gave when it was a regular file, a read that
// ends short at that size ends the hashing.
std::expected<Digest, IoError> digest_fd(int fd, std::span<char> buffer,
                                         std::optional<std::uint64_t> regular_size = std::nullopt);
// hash_file's digest.
std::expected<Digest, IoError> digest_file(const std::string& path);

// Indices of `files` in byte order of their paths, equal paths in list order.
std::vector<std::uint32_t> path_order(std::span<const BundleFile> files);
// root_hash over `files` taken in `order` (from path_order).
std::string root_hash(std::span<const BundleFile> files, std::span<const std::uint32_t> order);

// bundle.toml in the plain form builders write, read directly; nullopt
// whenever the document is not in that form or would not bind, so that the
// general reader decides it. Whatever it returns, the general reader
// returns the same for the same text.
std::optional<BundleManifest> read_plain_manifest(std::string_view text);

// bundle.toml through the general TOML reader, with its error texts.
std::expected<BundleManifest, BundleError> read_manifest_generic(std::string_view text);

}  // namespace vemo::launcher::bundle

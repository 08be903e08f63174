#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>

#include <blake3.h>

#include "base/fd.h"
#include "base/text.h"
#include "runtime_bundle/bundle.h"
#include "runtime_bundle/internal.h"

namespace vemo::launcher::bundle {

namespace {

std::string finalize_hex(const blake3_hasher& h) {
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return text::to_hex(out);
}

}  // namespace

std::expected<Digest, IoError> digest_fd(int fd, std::span<char> buffer, std::optional<std::uint64_t> regular_size) {
  static_assert(std::tuple_size_v<decltype(Digest::bytes)> == BLAKE3_OUT_LEN);
  blake3_hasher h;
  blake3_hasher_init(&h);
  char* const buf = buffer.data();
  Digest d;
  for (;;) {
    const ssize_t n = ::read(fd, buf, buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    blake3_hasher_update(&h, buf, static_cast<std::size_t>(n));
    d.size += static_cast<std::uint64_t>(n);
    // A regular file reads short only at its end: once a short read has
    // brought the count to the size its status gave, the next read could
    // only say so (one system call for each small file of a bundle). A file
    // that grew meanwhile is not at that count, and is read on to its end.
    if (regular_size && static_cast<std::size_t>(n) < buffer.size() && d.size == *regular_size) break;
  }
  blake3_hasher_finalize(&h, d.bytes.data(), d.bytes.size());
  return d;
}

std::string Digest::hex() const { return text::to_hex(bytes); }

bool Digest::is(std::string_view hex_text) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (hex_text.size() != 2 * bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hex_text[2 * i] != kDigits[bytes[i] >> 4] || hex_text[2 * i + 1] != kDigits[bytes[i] & 0xF]) return false;
  }
  return true;
}

std::expected<Digest, IoError> digest_file(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must fail the read, not hang
  // the launch; it changes nothing for a regular file.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  return digest_fd(fd->get(), {buffer.get(), kReadSize});
}

std::expected<FileHash, IoError> hash_file(const std::string& path) {
  auto d = digest_file(path);
  if (!d) return std::unexpected(d.error());
  return FileHash{d->hex(), d->size};
}

std::vector<std::uint32_t> path_order(std::span<const BundleFile> files) {
  // A bundle.toml is bounded well below four thousand million entries.
  if (files.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
  std::vector<std::uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return files[a].path < files[b].path; });
  return order;
}

std::string root_hash(std::span<const BundleFile> files) { return root_hash(files, path_order(files)); }

std::string root_hash(std::span<const BundleFile> files, std::span<const std::uint32_t> order) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (const std::uint32_t i : order) {
    const BundleFile& f = files[i];
    blake3_hasher_update(&h, f.path.data(), f.path.size());
    blake3_hasher_update(&h, "\t", 1);
    blake3_hasher_update(&h, f.hash.data(), f.hash.size());
    blake3_hasher_update(&h, "\n", 1);
  }
  return finalize_hex(h);
}

std::array<unsigned char, 32> signed_digest(std::string_view version, std::string_view root_hash_hex) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kDigestDomain.data(), kDigestDomain.size());
  blake3_hasher_update(&h, version.data(), version.size());
  blake3_hasher_update(&h, root_hash_hex.data(), root_hash_hex.size());
  std::array<unsigned char, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace vemo::launcher::bundle

#pragma once
// Runtime bundles: a payload tree of shared libraries and a loader, plus
// bundle.toml, which lists every payload file with its BLAKE3 hash and size,
// a root hash over that list and the publisher's Ed25519 signature. This
// module reads and verifies them; whoever builds bundles must produce the
// same root hash and signed digest (see README.md).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"

namespace vemo::launcher::bundle {

// The domain-separation constant at the start of the signed digest: 23 bytes.
inline constexpr std::string_view kDigestDomain = "vemo.runtime-bundle.v1:";
static_assert(kDigestDomain.size() == 23);

inline constexpr std::string_view kManifestName = "bundle.toml";
// A bundle.toml lists every payload file with its hash, some 150 bytes
// each: this leaves room for hundreds of thousands of files.
inline constexpr std::size_t kMaxManifestSize = std::size_t{64} << 20;

// One [[files]] table.
struct BundleFile {
  std::string path;  // relative to the bundle directory, "/" between components
  std::string hash;  // lowercase hexadecimal BLAKE3 of the contents
  std::uint64_t size = 0;
  friend bool operator==(const BundleFile&, const BundleFile&) = default;
};

// bundle.toml.
struct BundleManifest {
  std::string version;
  std::string arch;
  std::string root_hash;
  std::vector<BundleFile> files;
  std::uint64_t produced_at = 0;
  std::optional<std::string> publisher_hex;
  std::optional<std::string> signature_hex;
};

struct BundleVerifyOptions {
  std::optional<std::string> required_publisher;  // hexadecimal public key
  std::optional<std::string> host_arch;           // the launcher never sets it
  bool require_signature = true;
};

namespace bundle_error {
struct Io {
  IoError error;
};
struct ManifestMissing {
  std::string path;
};
struct ManifestParse {
  std::string message;
};
struct HashMismatch {
  std::string expected;
  std::string computed;
};
struct FileMissing {
  std::string path;
};
struct FileUnlisted {
  std::string path;
};
struct InvalidPath {
  std::string path;
};
struct NotRegularFile {
  std::string path;
};
struct SizeMismatch {
  std::string path;
  std::uint64_t expected;
  std::uint64_t actual;
};
struct NoDataDir {};
struct Unsigned {};
struct BadSignature {};
struct PublisherMismatch {
  std::string bundle;
  std::string required;
};
struct ArchMismatch {
  std::string bundle;
  std::string host;
};
struct MalformedSignatureField {
  std::string field;
  std::string reason;
};
}  // namespace bundle_error

class BundleError {
public:
  using Variant =
      std::variant<bundle_error::Io, bundle_error::ManifestMissing, bundle_error::ManifestParse,
                   bundle_error::HashMismatch, bundle_error::FileMissing, bundle_error::FileUnlisted,
                   bundle_error::InvalidPath, bundle_error::NotRegularFile, bundle_error::SizeMismatch,
                   bundle_error::NoDataDir, bundle_error::Unsigned, bundle_error::BadSignature,
                   bundle_error::PublisherMismatch, bundle_error::ArchMismatch, bundle_error::MalformedSignatureField>;
  // Constrained, so that asking whether an expected converts to the error
  // does not recurse into the expected itself.
  template <typename T>
  requires std::is_constructible_v<Variant, T> BundleError(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The user-visible text. Text taken from the bundle (paths, hashes, keys)
  // has its control characters escaped, since it ends up on a terminal.
  std::string message() const;

private:
  Variant v_;
};

// VEMO_RUNTIME_BUNDLE_DIR when set and not empty; else the user's data
// directory joined with "vemo-runtime".
std::expected<std::string, BundleError> default_bundle_dir(const env::Env& env);

// Parses and binds bundle.toml text; failures are ManifestParse.
std::expected<BundleManifest, BundleError> parse_manifest(std::string_view text);

// Checks `dir` against its bundle.toml: every listed path, every payload
// file, each file's hash (hash_contents) or size (otherwise), the root hash
// and the signature. The first failure in the document's order is returned.
std::expected<BundleManifest, BundleError> verify_bundle(const std::string& dir, const BundleVerifyOptions& options,
                                                         bool hash_contents);

std::expected<void, BundleError> verify_signature(const BundleManifest& manifest, const BundleVerifyOptions& options);

// BLAKE3 over "path\thash\n" of each entry, in byte order of the paths
// (the entries are put in that order here; the list is left as it is).
std::string root_hash(std::span<const BundleFile> files);

// BLAKE3 of kDigestDomain, version and the root hash text: what the
// publisher signs.
std::array<unsigned char, 32> signed_digest(std::string_view version, std::string_view root_hash_hex);

struct FileHash {
  std::string hex;      // lowercase hexadecimal BLAKE3
  std::uint64_t bytes;  // bytes read
};
std::expected<FileHash, IoError> hash_file(const std::string& path);

// Every non-directory entry below `dir` (links included, not followed), as
// paths relative to it.
std::expected<std::set<std::string>, IoError> collect_payload(const std::string& dir);
// Every directory below `dir` (links not followed), relative to it.
std::expected<std::set<std::string>, IoError> collect_directories(const std::string& dir);

}  // namespace vemo::launcher::bundle

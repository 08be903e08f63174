#pragma once
// The identity store on disk: the root directory, the active selector, the
// lifecycle lock, private reads of records and atomic private writes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/env.h"
#include "base/fd.h"
#include "vemo/identity/io_failure.h"
#include "vemo/identity/record.h"
#include "vemo/identity/secret_bytes.h"

namespace vemo::identity {

using Path = std::filesystem::path;

// Records larger than this are refused unread.
inline constexpr std::size_t kRecordSizeLimit = 1'048'576;

// $XDG_CONFIG_HOME/vemo/identity, else $HOME/.config/vemo/identity; empty
// and relative values count as unset. Creates nothing.
std::expected<Path, IoFailure> identity_root(const env::Env& env);
std::expected<Path, IoFailure> identity_root();

// `<root>/<id>.json` of the id named by `<root>/active`, or of "primary"
// when the selector is missing or unusable; nullopt unless that record is a
// regular file (a symbolic link does not count). Never fails.
std::optional<Path> active_identity_path(const Path& root);

// 1 to 64 bytes: a lowercase ASCII letter, then lowercase letters, digits,
// "-" or "_".
bool is_valid_identity_id(std::string_view id);
// The invalid-input refusal for an id that breaks that rule.
std::expected<void, IoFailure> check_identity_id(std::string_view id);

// The exclusive flock on `<root>/.identity.lock`. Dropping it unlocks, then
// closes.
class IdentityLifecycleLock {
public:
  explicit IdentityLifecycleLock(UniqueFd fd) : fd_(std::move(fd)) {}
  IdentityLifecycleLock(IdentityLifecycleLock&&) noexcept = default;
  IdentityLifecycleLock& operator=(IdentityLifecycleLock&& o) noexcept;
  IdentityLifecycleLock(const IdentityLifecycleLock&) = delete;
  IdentityLifecycleLock& operator=(const IdentityLifecycleLock&) = delete;
  ~IdentityLifecycleLock() { unlock(); }

  int fd() const { return fd_.get(); }

private:
  void unlock();
  UniqueFd fd_;
};

// Creates the root, makes it 0700, opens and tightens the lock file and
// blocks until the exclusive lock is held.
std::expected<IdentityLifecycleLock, IoFailure> lock_identity_root(const Path& root);

// The bytes of a record that is a regular file owned by us with no group or
// other permission bits, at most kRecordSizeLimit bytes.
std::expected<SecretBytes, IoFailure> read_private_record(const Path& path);

// The private read, then the parse; a parse error becomes invalid data with
// the ServiceClientError's text.
std::expected<IdentityRecord, IoFailure> load_identity_record(const Path& path);

// Replaces `path` with `bytes` through a new private temporary file beside
// it, fsync, rename and an fsync of the directory. On failure the old file
// is untouched and the temporary file is gone.
std::expected<void, IoFailure> write_private_atomically(const Path& path, std::span<const std::uint8_t> bytes);

}  // namespace vemo::identity

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "fs_private.h"
#include "vemo/identity/secret_provider.h"

namespace vemo::identity {

namespace {

std::string key_file_name(std::string_view locator) { return text::ascii_lowercase(locator) + ".key"; }

struct PreparedKey {
  UniqueFd dir;
  std::string name;
};

// Every operation starts here: the directory first, then the locator.
std::expected<PreparedKey, IoFailure> prepare(const std::filesystem::path& dir, std::string_view locator) {
  auto fd = prepare_secrets_dir(dir);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = check_locator(locator); !ok) return std::unexpected(ok.error());
  return PreparedKey{std::move(*fd), key_file_name(locator)};
}

// The key file's bytes, up to one beyond the size limit, when it is a
// private regular file of ours.
std::expected<SecretBytes, IoFailure> read_key_file(const PreparedKey& key) {
  // O_NONBLOCK: a FIFO in place of the key file must not hang the open
  // before fstat can refuse it.
  auto fd = open_at(key.dir.get(), key.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(IoFailure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!detail::is_private_regular(st)) {
    return std::unexpected(
        IoFailure(ErrorKind::PermissionDenied, "identity key fallback must be a private regular file"));
  }
  const std::size_t hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kKeyFileSizeLimit);
  auto bytes = detail::read_limited(fd->get(), kKeyFileSizeLimit, hint);
  if (!bytes) return std::unexpected(IoFailure(bytes.error()));
  return std::move(*bytes);
}

std::expected<SecretBytes, IoFailure> load_at(const PreparedKey& key) {
  auto bytes = read_key_file(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty() || bytes->size() > kKeyFileSizeLimit) {
    return std::unexpected(IoFailure(ErrorKind::InvalidData, "identity secret has an invalid size"));
  }
  return std::move(*bytes);
}

// What a store cut short by a crash left of `secret` under its name: fewer
// bytes, all of them the secret's own. No whole secret is a proper prefix of
// another under the same locator (a seed has one size, an envelope states
// its own length), so such a file holds nothing but a torn copy.
bool is_torn_copy(std::span<const std::uint8_t> existing, std::span<const std::uint8_t> secret) {
  return existing.size() < secret.size() && std::equal(existing.begin(), existing.end(), secret.begin());
}

}  // namespace

std::expected<void, IoFailure> check_locator(std::string_view locator) {
  bool ok = locator.size() == 64;
  for (const char c : locator) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (ok) return {};
  return std::unexpected(IoFailure(ErrorKind::InvalidInput, "invalid identity secret locator"));
}

std::expected<UniqueFd, IoFailure> prepare_secrets_dir(const std::filesystem::path& dir) {
  if (auto made = detail::create_dirs(dir); !made) return std::unexpected(IoFailure(made.error()));
  return detail::open_private_dir(dir, {"identity secrets directory must be a real directory",
                                        "identity secrets directory is not owned by the current user"});
}

std::expected<std::filesystem::path, IoFailure> key_file_path(const std::filesystem::path& dir,
                                                              std::string_view locator) {
  if (auto ok = check_locator(locator); !ok) return std::unexpected(ok.error());
  return dir / key_file_name(locator);
}

std::expected<SecretBytes, IoFailure> KeyFileProvider::load(std::string_view locator) {
  auto key = prepare(dir_, locator);
  if (!key) return std::unexpected(key.error());
  return load_at(*key);
}

std::expected<StoreOutcome, IoFailure> KeyFileProvider::store(std::string_view locator,
                                                              std::span<const std::uint8_t> secret) {
  auto key = prepare(dir_, locator);
  if (!key) return std::unexpected(key.error());
  // The key appears under its name only whole and synced, so no crash can
  // leave a torn key there; until then it is a temporary file, removed on
  // every failure below.
  auto temp = detail::TempFile::create(key->dir.get(), detail::temp_name_for(key->name));
  if (!temp) return std::unexpected(IoFailure(temp.error()));
  if (auto w = temp->write_synced(secret); !w) return std::unexpected(IoFailure(w.error()));
  auto linked = temp->link_to(key->name);
  if (!linked) {
    if (!linked.error().is(EEXIST)) return std::unexpected(IoFailure(linked.error()));
    // A key is never rewritten: the same bytes are already stored, other
    // bytes belong to another record. Only what an interrupted store left
    // (by an older version, which wrote the key in place) is replaced.
    auto existing = read_key_file(*key);
    if (!existing) return std::unexpected(existing.error());
    if (same_secret(as_span(*existing), secret)) return StoreOutcome::AlreadyPresent;
    if (!is_torn_copy(as_span(*existing), secret)) {
      return std::unexpected(IoFailure(ErrorKind::AlreadyExists, "a different key already uses this identity locator"));
    }
    if (auto r = temp->rename_to(key->name); !r) return std::unexpected(IoFailure(r.error()));
  }
  // The record about to name this key is made durable with its directory;
  // the key's own directory entry must be durable first.
  (void)detail::fsync_fd(key->dir.get());
  return StoreOutcome::Created;
}

std::expected<void, IoFailure> KeyFileProvider::remove(std::string_view locator) {
  auto key = prepare(dir_, locator);
  if (!key) return std::unexpected(key.error());
  struct stat st {};
  if (::fstatat(key->dir.get(), key->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoFailure(IoError::last()));
  }
  if (!detail::is_private_regular(st)) {
    return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "refusing to remove an untrusted identity key file"));
  }
  if (::unlinkat(key->dir.get(), key->name.c_str(), 0) != 0) return std::unexpected(IoFailure(IoError::last()));
  return {};
}

}  // namespace vemo::identity

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<SecretBytes, IoFailure> load_at(const PreparedKey& key) {
  // O_NONBLOCK: a FIFO in place of the key file must not hang the open
  // before fstat can refuse it.
  auto fd = open_at(key.dir.get(), key.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(IoFailure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!detail::is_private_regular(st)) {
    return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "identity key fallback must be a private regular file"));
  }
  const std::size_t hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kKeyFileSizeLimit);
  auto bytes = detail::read_limited(fd->get(), kKeyFileSizeLimit, hint);
  if (!bytes) return std::unexpected(IoFailure(bytes.error()));
  if (bytes->empty() || bytes->size() > kKeyFileSizeLimit) {
    return std::unexpected(IoFailure(ErrorKind::InvalidData, "identity secret has an invalid size"));
  }
  return std::move(*bytes);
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
  auto fd = open_at(key->dir.get(), key->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    if (!fd.error().is(EEXIST)) return std::unexpected(IoFailure(fd.error()));
    // A key is never rewritten: the same bytes are already stored, other
    // bytes belong to another record.
    auto existing = load_at(*key);
    if (!existing) return std::unexpected(existing.error());
    if (same_secret(as_span(*existing), secret)) return StoreOutcome::AlreadyPresent;
    return std::unexpected(IoFailure(ErrorKind::AlreadyExists, "a different key already uses this identity locator"));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  auto written = write_all(fd->get(), bytes);
  if (written) written = detail::fsync_fd(fd->get());
  fd->reset();
  if (!written) {
    // A partial key left behind would make every later store under this
    // locator fail.
    ::unlinkat(key->dir.get(), key->name.c_str(), 0);
    (void)detail::fsync_fd(key->dir.get());
    return std::unexpected(IoFailure(written.error()));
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

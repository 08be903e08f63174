/*
 * Finds the per-user identity directory, picks the active record through a small selector file,
 * and reads and writes records under owner, mode and size checks. lock_identity_root takes an
 * exclusive flock on a lock file in that directory. Once the lock is held, it deletes temporary
 * files left by interrupted writes. The returned IdentityLifecycleLock keeps the lock until
 * unlocked or destroyed. write_private_atomically writes a synced temporary file, renames it over
 * the target, then syncs the directory, so the name holds either the old or the new record.
 */
#include "vemo/identity/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/text.h"
#include "fs_private.h"

namespace vemo::identity {

namespace {

// The selector is an id plus white space, so 128 bytes leaves room above the 64-character id
// limit.
constexpr std::size_t kSelectorSizeLimit = 128;
// Used when the selector is missing or unreadable, or holds an invalid id.
constexpr const char* kDefaultIdentity = "primary";

// True only for a set, non-empty value starting with '/'. A relative or empty variable counts as
// unset.
bool absolute_value(const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; }

std::optional<std::string> read_selector(const Path& root) {
  // O_NONBLOCK: a FIFO in place of the selector must not hang the open
  // before fstat can refuse it.
  auto fd = open_fd((root / "active").string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // Every failure gives nullopt, not an error: a missing file, a symlink, a non-private file or an
  // invalid id. The caller then falls back to the default id.
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  // The size from fstat is checked before reading. The read is capped again below because the file
  // can grow in between.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSelectorSizeLimit) || !detail::is_private_regular(st)) {
    return std::nullopt;
  }
  auto bytes = read_to_end(fd->get(), kSelectorSizeLimit);
  if (!bytes || bytes->size() > kSelectorSizeLimit || !text::is_valid_utf8(*bytes)) return std::nullopt;
  // Surrounding white space such as a trailing newline is dropped, so "work\n" selects "work".
  const std::string_view id = text::trim(*bytes);
  if (!is_valid_identity_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::expected<Path, IoFailure> identity_root(const env::Env& env) {
  // Example: XDG_CONFIG_HOME=/x gives /x/vemo/identity. With it unset or relative, HOME=/h gives
  // /h/.config/vemo/identity.
  if (auto xdg = env::get(env, "XDG_CONFIG_HOME"); absolute_value(xdg)) return Path(*xdg) / "vemo" / "identity";
  if (auto home = env::get(env, "HOME"); absolute_value(home)) return Path(*home) / ".config" / "vemo" / "identity";
  return std::unexpected(
      IoFailure(ErrorKind::NotFound, "neither an absolute XDG_CONFIG_HOME nor an absolute HOME is set"));
}

std::expected<Path, IoFailure> identity_root() { return identity_root(env::current()); }

// Requires 1 to 64 characters: a lowercase letter first, then lowercase letters, digits, '-' or
// '_'. "work-2" passes; "2work", "Work" and "a.b" fail. Since '/' and '.' are excluded, id +
// ".json" is always one file name inside the root.
bool is_valid_identity_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, IoFailure> check_identity_id(std::string_view id) {
  if (is_valid_identity_id(id)) return {};
  return std::unexpected(IoFailure(ErrorKind::InvalidInput,
                                   "identity id must start with a lowercase letter and contain only lowercase "
                                   "letters, numbers, '-' or '_'"));
}

std::optional<Path> active_identity_path(const Path& root) {
  // A missing or invalid selector quietly means "primary".
  const std::string id = read_selector(root).value_or(kDefaultIdentity);
  Path record = root / (id + ".json");
  struct stat st {};
  // lstat, so a symbolic link or any non-regular entry in place of the record counts as no active
  // identity.
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return record;
}

// Releasing the current lock first keeps one object from holding two locks. Self-assignment leaves
// the lock held.
IdentityLifecycleLock& IdentityLifecycleLock::operator=(IdentityLifecycleLock&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

// Calling again after the descriptor is gone does nothing. The lock is released before the
// descriptor closes.
void IdentityLifecycleLock::unlock() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<IdentityLifecycleLock, IoFailure> lock_identity_root(const Path& root) {
  if (auto made = detail::create_dirs(root); !made) return std::unexpected(IoFailure(made.error()));
  // open_private_dir refuses a root that is not a real directory or is not owned by this user,
  // using the two messages given.
  auto dir = detail::open_private_dir(
      root, {"identity root must be a real directory", "identity root is not owned by the current user"});
  if (!dir) return std::unexpected(dir.error());

  // Opened relative to the directory descriptor with O_NOFOLLOW, so the lock file is the one
  // inside the checked directory and is never a link.
  auto fd = open_at(dir->get(), ".identity.lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(IoFailure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        IoFailure(ErrorKind::PermissionDenied, "identity lifecycle lock must be a private user-owned regular file"));
  }
  // Group or other permission bits are cleared, then read back. If any remain set, the lock is
  // refused.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(IoFailure(IoError::last()));
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
    if ((st.st_mode & 077) != 0) {
      return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "identity lifecycle lock must be private"));
    }
  }
  // Blocks until the exclusive lock is granted. A signal that interrupts the wait makes it retry.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoFailure(IoError::last()));
  }
  // Every writer of the store holds this lock, so a temporary file found now
  // belongs to a write that was cut short: the record or key it was for is
  // either still the old one or already whole in place.
  detail::remove_stale_temp_files(dir->get());
  // The secrets subdirectory is cleaned only when it exists and belongs to this user. Otherwise it
  // is left alone, and locking still succeeds.
  if (auto secrets = open_at(dir->get(), "secrets", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
    struct stat secrets_st {};
    if (::fstat(secrets->get(), &secrets_st) == 0 && secrets_st.st_uid == ::geteuid()) {
      detail::remove_stale_temp_files(secrets->get());
    }
  }
  // The lock lasts as long as this descriptor stays open.
  return IdentityLifecycleLock(std::move(*fd));
}

std::expected<SecretBytes, IoFailure> read_private_record(const Path& path) {
  // O_NONBLOCK: a FIFO in place of the record must not hang the open before
  // fstat can refuse it.
  auto fd = open_fd(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(IoFailure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "identity record must be a regular file"));
  }
  if (!detail::is_private_regular(st)) {
    return std::unexpected(
        IoFailure(ErrorKind::PermissionDenied, "identity record must be owned by the current user and mode 0600"));
  }
  const IoFailure too_big(ErrorKind::InvalidData, "identity record exceeds the size limit");
  // Size is checked from fstat here and again after reading, because the file can grow between the
  // two.
  if (st.st_size > static_cast<off_t>(kRecordSizeLimit)) return std::unexpected(too_big);
  auto bytes = detail::read_limited(fd->get(), kRecordSizeLimit, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(IoFailure(bytes.error()));
  if (bytes->size() > kRecordSizeLimit) return std::unexpected(too_big);
  return std::move(*bytes);
}

std::expected<IdentityRecord, IoFailure> load_identity_record(const Path& path) {
  auto bytes = read_private_record(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = parse_identity_record(as_span(*bytes));
  // Parse errors keep the parser's message but are reported as InvalidData.
  if (!record) return std::unexpected(IoFailure(ErrorKind::InvalidData, record.error().message()));
  return std::move(*record);
}

namespace {

// Builds the temporary name from the target's file name, or from "identity" when that name is not
// a plain UTF-8 component.
std::string file_name_for_temp(const Path& path) {
  const Path name = path.filename();
  const std::string& s = name.native();
  if (!is_plain_component(s) || !text::is_valid_utf8(s)) return "identity";
  return s;
}

}  // namespace

std::expected<void, IoFailure> write_private_atomically(const Path& path, std::span<const std::uint8_t> bytes) {
  Path dir = path.parent_path();
  // A bare file name such as "primary.json" is written in the current directory.
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system and replaces the target in one step.
  auto temp = detail::TempFile::create(AT_FDCWD, (dir / detail::temp_name_for(file_name_for_temp(path))).string());
  if (!temp) return std::unexpected(IoFailure(temp.error()));
  // On any failure the temporary file goes with `temp`; the old record stays.
  if (auto w = temp->write_synced(bytes); !w) return std::unexpected(IoFailure(w.error()));
  // The rename comes only after write_synced, so the target name never points at partly written
  // data.
  if (auto r = temp->rename_to(path.string()); !r) return std::unexpected(IoFailure(r.error()));

  // The rename is durable only once the directory is; a failure here leaves
  // the new record in place, so it is not reported.
  if (auto d = open_fd(dir.string(), O_RDONLY | O_DIRECTORY)) (void)detail::fsync_fd(d->get());
  return {};
}

}  // namespace vemo::identity

/*
 * POSIX helpers for owner-only files: creating and opening private directories, checking record
 * files, bounded reads, fsync, and temporary files that are written, synced, then renamed or
 * hard-linked into place through one directory descriptor. Temporary names carry the pid and a
 * process-wide counter. is_temp_name recognises that shape, so remove_stale_temp_files can delete
 * leftovers. TempFile unlinks its file when dropped unless rename_to or link_to succeeded and
 * cleared its name.
 */
#include "fs_private.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace vemo::identity::detail {

// Creates each missing component in turn, skipping the root. An existing entry of any kind gives
// EEXIST, which counts as success. The 0777 mode is further limited by the umask.
std::expected<void, IoError> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<UniqueFd, IoFailure> open_private_dir(const std::filesystem::path& dir, DirTexts texts) {
  // O_NOFOLLOW makes a symbolic link in the last component fail with ELOOP, and a non-directory
  // fails with ENOTDIR. Both give the not_real refusal.
  auto fd = open_fd(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().is(ELOOP) || fd.error().is(ENOTDIR)) {
      return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_real));
    }
    return std::unexpected(IoFailure(fd.error()));
  }
  struct stat st {};
  // The checks and the chmod go through the descriptor, so they apply to the directory actually
  // opened rather than to whatever the path names later.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_real));
  if (st.st_uid != ::geteuid()) return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_owned));
  if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(IoFailure(IoError::last()));
  return std::move(*fd);
}

// (st_mode & 077) == 0 means no group or other bits: 0600 passes and 0640 fails.
bool is_private_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

std::expected<SecretBytes, IoError> read_limited(int fd, std::size_t limit, std::size_t size_hint,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Reading up to limit + 1 lets the caller tell a too-large input by a result longer than limit.
  const std::size_t cap = limit + 1;
  SecretBytes buf;
  // The first buffer is max(size_hint + 1, 64), capped at cap. With a hint of 100 it is 101 bytes,
  // so a 100-byte file reaches end of file without a resize.
  buf.resize(std::min(cap, std::max<std::size_t>(size_hint + 1, 64)));
  std::size_t got = 0;
  while (got < cap) {
    // With a deadline, each read waits in poll first. A poll that runs out gives ETIMEDOUT.
    if (deadline) {
      auto ready = poll_until(fd, POLLIN, *deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    }
    // Doubles when full, never past cap. Growing a SecretBytes wipes the old block.
    if (got == buf.size()) buf.resize(std::min(cap, buf.size() * 2));
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::expected<void, IoError> fsync_fd(int fd) {
  // Retries only on EINTR.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

namespace {

// Shared by all threads. fetch_add makes each name unique within the process.
std::atomic<std::uint64_t> temp_counter{0};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string temp_name_for(std::string_view file_name) {
  // For example, ".alice.json.4242.7.tmp".
  return fmt::format(".{}.{}.{}.tmp", file_name, ::getpid(), temp_counter.fetch_add(1));
}

bool is_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  // Drops the leading dot and the ".tmp", then takes the counter and the pid from the right.
  // ".a.12.3.tmp" leaves "a" and is accepted; ".12.3.tmp" has no name left before the pid and is
  // refused.
  std::string_view rest = name.substr(1, name.size() - 5);
  for (int field = 0; field < 2; ++field) {  // the counter, then the pid
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return false;
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

void remove_stale_temp_files(int dirfd) {
  // The listing gets a descriptor of its own, which closedir closes.
  auto listed = open_at(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (!listed) return;
  // fdopendir takes over the descriptor it is given. The release happens only once it succeeded,
  // so the descriptor is closed exactly once.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed->get()), ::closedir);
  if (!dir) return;
  (void)listed->release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temp_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Removes only regular files owned by us. Failures are ignored.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlinkat(dirfd, entry->d_name, 0);
  }
}

std::expected<TempFile, IoError> TempFile::create(int dirfd, std::string name) {
  // O_EXCL fails if the name already exists, and the 0600 mode keeps the new file private.
  auto fd = open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  return TempFile(dirfd, std::move(name), std::move(*fd));
}

TempFile::~TempFile() {
  // Closes first, then removes the name. The name is empty once a rename or link has succeeded.
  fd_.reset();
  if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
}

std::expected<void, IoError> TempFile::write_synced(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The data is synced before the file is renamed or linked into place.
  if (auto w = write_all(fd_.get(), view); !w) return w;
  return fsync_fd(fd_.get());
}

std::expected<void, IoError> TempFile::rename_to(const std::string& target) {
  if (::renameat(dirfd_, name_.c_str(), dirfd_, target.c_str()) != 0) return std::unexpected(IoError::last());
  // Clearing the name stops the destructor from unlinking the file now under the target name.
  name_.clear();
  return {};
}

std::expected<void, IoError> TempFile::link_to(const std::string& target) {
  // A hard link, unlike a rename, never replaces what has the name already.
  if (::linkat(dirfd_, name_.c_str(), dirfd_, target.c_str(), 0) != 0) return std::unexpected(IoError::last());
  ::unlinkat(dirfd_, name_.c_str(), 0);
  // After a successful link the temporary name has been unlinked. A failed link keeps the name, so
  // the destructor removes the file.
  name_.clear();
  return {};
}

}  // namespace vemo::identity::detail

#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

namespace {

int flock_retrying(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Holds the directory's own lock while stale temporary files are swept and
// a new one is created and locked, so that a sweep never sees a temporary
// file between its creation and its writer's lock.
class DirLock {
public:
  explicit DirLock(int dirfd) : dirfd_(dirfd) {}
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock() { (void)flock_retrying(dirfd_, LOCK_UN); }

private:
  int dirfd_;
};

// A temporary file (or a held one, see commit_held) that nobody holds
// locked was left by a writer that died.
// It is removed only while it is still the file that was locked, so nothing
// that took its name since is touched.
void remove_if_abandoned(int dirfd, const char* name) {
  auto fd = open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return;
  struct stat held {};
  if (::fstat(fd->get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat named {};
  if (::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return;
  (void)::unlinkat(dirfd, name, 0);
}

// Best effort: a directory that cannot be listed only keeps its leftovers.
void sweep_abandoned(int dirfd, std::string_view prefix) {
  const int list_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
  if (list_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list_fd), ::closedir);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  ::rewinddir(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::string_view(e->d_name).starts_with(prefix)) remove_if_abandoned(dirfd, e->d_name);
  }
}

}  // namespace

std::expected<std::string, IoError> read_regular_file(const std::string& path, std::size_t limit) {
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(IoError::from_errno(EFBIG));
  // Read straight into a string of the size the status gave, and one byte
  // more so that the read reaching the end is short: no string grown by
  // doubling and copied (a large bundle list touched twice its size of fresh
  // memory that way), and a regular file that read short at that size is at
  // its end. A file that grew since is read on to its end, as before.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::optional<IoError> failed;
  std::string content;
  content.resize_and_overwrite(size + 1, [&](char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd->get(), p + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = IoError::last();
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
      if (got == size) break;
    }
    return got;
  });
  if (failed) return std::unexpected(*failed);
  if (content.size() > size && content.size() <= limit) {
    // What is left, up to one byte over the limit, as read_to_end reads.
    auto rest = read_to_end(fd->get(), limit - content.size());
    if (!rest) return std::unexpected(rest.error());
    content += *rest;
  }
  if (content.size() > limit) return std::unexpected(IoError::from_errno(EFBIG));
  return content;
}

std::expected<NewFile, IoError> NewFile::create(int dirfd, std::string name, mode_t mode) {
  if (flock_retrying(dirfd, LOCK_EX) != 0) return std::unexpected(IoError::last());
  const DirLock locked(dirfd);
  sweep_abandoned(dirfd, kTempPrefix);
  const std::string temp = std::string(kTempPrefix) + name;
  auto fd = open_at(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return std::unexpected(fd.error());
  // Nobody else can hold a lock on a file just made under the directory's
  // lock; failing to take it would leave the file open to the next sweep.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    const IoError e = IoError::last();
    (void)::unlinkat(dirfd, temp.c_str(), 0);
    return std::unexpected(e);
  }
  return NewFile(dirfd, std::move(name), std::move(*fd));
}

void NewFile::remove_abandoned(int dirfd, std::string_view prefix) {
  if (prefix.empty() || flock_retrying(dirfd, LOCK_EX) != 0) return;
  const DirLock locked(dirfd);
  sweep_abandoned(dirfd, prefix);
}

NewFile::NewFile(NewFile&& o) noexcept
    : dirfd_(o.dirfd_),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      linked_(o.linked_) {}

NewFile::~NewFile() {
  // Removed while still locked, so no sweep can be racing for it.
  if (fd_ && !linked_) (void)::unlinkat(dirfd_, temp_.c_str(), 0);
}

std::expected<void, IoError> NewFile::write(std::string_view bytes) {
  if (auto w = write_all(fd_.get(), bytes); !w) return w;
  int r;
  do {
    r = ::fsync(fd_.get());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> NewFile::commit() {
  if (::linkat(dirfd_, temp_.c_str(), dirfd_, name_.c_str(), 0) != 0) return std::unexpected(IoError::last());
  linked_ = true;
  // A writer killed here leaves the temporary name beside the whole file;
  // the next sweep removes that name only.
  (void)::unlinkat(dirfd_, temp_.c_str(), 0);
  fd_.reset();
  return {};
}

std::expected<UniqueFd, IoError> NewFile::commit_held() {
  if (::linkat(dirfd_, temp_.c_str(), dirfd_, name_.c_str(), 0) != 0) return std::unexpected(IoError::last());
  linked_ = true;
  (void)::unlinkat(dirfd_, temp_.c_str(), 0);
  // The lock belongs to this open file: whoever holds the descriptor holds
  // the lock, on the file under its real name now.
  return std::move(fd_);
}

std::vector<std::string> entry_names(int dirfd) {
  std::vector<std::string> names;
  auto list_fd = open_at(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (!list_fd) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list_fd->get()), ::closedir);
  if (!dir) return names;
  (void)list_fd->release();  // the DIR owns it now
  while (const struct dirent* ent = ::readdir(dir.get())) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

void remove_tree_at(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno != EISDIR) return;
  if (auto sub = open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
    for (const auto& n : entry_names(sub->get())) remove_tree_at(sub->get(), n.c_str());
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace vemo

/*
 * Fills a HostView with functions over the real file system, built on stat, lstat, readlinkat and
 * directory reads. exists and is_directory follow links, while kind and read_link look at the path
 * itself. names returns sorted entry names, so plan building sees the same order on every run.
 */
#include "sandbox/host_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

namespace vemo::launcher::sandbox {

namespace {

EntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// A link target that fills the whole 4096-byte buffer may have been cut off, so it is reported as
// a failure with ENAMETOOLONG instead of being returned short.
std::optional<std::string> link_at(int dir, const char* name) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) == buf.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::expected<std::vector<std::string>, IoError> list_names(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  // Once fdopendir succeeds it owns fd, and DirCloser's closedir closes it; fd has to be closed by
  // hand only when fdopendir fails.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const IoError err = IoError::last();
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> out;
  for (;;) {
    // A null from readdir means either the end of the listing or an error, and only a cleared
    // errno tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  // Sorting removes any dependence on the order readdir returns.
  std::ranges::sort(out);
  return out;
}

}  // namespace

HostView real_host() {
  HostView h;
  h.exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  h.is_directory = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  h.kind = [](const std::string& path) {
    struct stat st {};
    // Any lstat failure maps to Missing, not only a path that is absent.
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    return kind_of(st);
  };
  h.read_link = [](const std::string& path) { return link_at(AT_FDCWD, path.c_str()); };
  h.names = list_names;
  return h;
}

}  // namespace vemo::launcher::sandbox

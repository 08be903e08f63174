#include "sandbox/host_view.h"

#include <sys/stat.h>

namespace vemo::launcher::sandbox {

HostView real_host() {
  HostView h;
  h.exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  h.kind = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    return EntryKind::Other;
  };
  return h;
}

}  // namespace vemo::launcher::sandbox

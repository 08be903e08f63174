#include "base/stale_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/fd.h"

namespace vemo {

namespace {

// The pid of a name "<digits>.sock", or 0.
pid_t launcher_pid_of(std::string_view name) {
  constexpr std::string_view suffix = ".sock";
  if (!name.ends_with(suffix)) return 0;
  const std::string_view digits = name.substr(0, name.size() - suffix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

bool nobody_listens(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
}

}  // namespace

void remove_stale_sockets(const std::string& dir) {
  auto dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir_fd) return;
  auto listing_fd = dir_fd->duplicate();
  if (!listing_fd) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd->get()), ::closedir);
  if (!listing) return;
  (void)listing_fd->release();  // the DIR owns it now
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  while (const dirent* e = ::readdir(listing.get())) {
    const pid_t pid = launcher_pid_of(e->d_name);
    if (pid == 0 || pid == self) continue;
    struct stat st {};
    if (::fstatat(dir_fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != user) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    if (!nobody_listens(dir + "/" + e->d_name)) continue;
    (void)::unlinkat(dir_fd->get(), e->d_name, 0);
  }
}

}  // namespace vemo

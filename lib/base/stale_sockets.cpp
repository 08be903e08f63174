/*
 * Removes "<pid>.sock" sockets left behind by launchers that have exited. remove_stale_sockets
 * opens the directory without following a final link and passes the descriptor to
 * remove_stale_sockets_at. That function runs each entry through a chain of cheap checks: the
 * name, then the file type and owner, then whether the pid exists. Only entries that pass all of
 * them get the costlier connect probe, and only entries that pass the probe are unlinked.
 */
#include "base/stale_sockets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/file.h"
#include "base/unix_socket.h"

namespace vemo {

namespace {

// The pid of a name "<digits>.sock", or 0.
pid_t launcher_pid_of(std::string_view name) {
  constexpr std::string_view suffix = ".sock";
  if (!name.ends_with(suffix)) return 0;
  const std::string_view digits = name.substr(0, name.size() - suffix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars takes neither a leading '+' nor trailing text, so "12x.sock" stops at 'x' and is
  // rejected; pid <= 0 rejects "0.sock" and "-5.sock".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

bool nobody_listens(const std::string& path) {
  const auto addr = unix_address(path);
  if (!addr) return false;
  const auto connected = connect_unix(*addr, SOCK_NONBLOCK);
  // Only a refused connection counts as abandoned; any other failure keeps the entry.
  return !connected && connected.error().is(ECONNREFUSED);
}

}  // namespace

void remove_stale_sockets(const std::string& dir) {
  if (auto dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) remove_stale_sockets_at(dir_fd->get());
}

void remove_stale_sockets_at(int dirfd) {
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  for (const std::string& name : entry_names(dirfd)) {
    const pid_t pid = launcher_pid_of(name);
    if (pid == 0 || pid == self) continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != user) continue;
    // Signal 0 only probes the pid; EPERM means it exists under another user, so only ESRCH
    // continues.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // The path goes through the open directory descriptor, so the probe reaches the same entry
    // that was checked.
    if (!nobody_listens("/proc/self/fd/" + std::to_string(dirfd) + "/" + name)) continue;
    (void)::unlinkat(dirfd, name.c_str(), 0);
  }
}

}  // namespace vemo

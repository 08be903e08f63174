#include "run/window_size.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/log.h"
#include "base/process.h"

namespace vemo::launcher::run {

namespace {

bool same_size(const winsize& a, const winsize& b) {
  return a.ws_row == b.ws_row && a.ws_col == b.ws_col && a.ws_xpixel == b.ws_xpixel && a.ws_ypixel == b.ws_ypixel;
}

// Not an errno: the kernel is to carry the call out as it was made.
constexpr int kLetThrough = -1;

// The kernel's own sizes of a notification and of its answer, which may
// have grown past those this launcher was built with.
seccomp_notif_sizes notification_sizes() {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    sizes.seccomp_notif = sizeof(seccomp_notif);
    sizes.seccomp_notif_resp = sizeof(seccomp_notif_resp);
  }
  return sizes;
}

}  // namespace

WindowSizeKeeper::WindowSizeKeeper(std::span<const int> fds, UniqueFd listener) : listener_(std::move(listener)) {
  const seccomp_notif_sizes sizes = notification_sizes();
  request_.resize(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  response_.resize(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (const int fd : fds) {
    struct stat st {};
    winsize size{};
    if (!::isatty(fd) || ::fstat(fd, &st) != 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) continue;
    if (std::ranges::any_of(terminals_,
                            [&](const Terminal& t) { return t.device == st.st_dev && t.inode == st.st_ino; })) {
      continue;
    }
    terminals_.push_back({fd, st.st_dev, st.st_ino, size, size});
  }
}

WindowSizeKeeper::Terminal* WindowSizeKeeper::terminal_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  // The device number alone is not enough: the sandbox's own terminals are
  // in a pseudo-terminal file system of their own, numbered from 0 again.
  const auto it = std::ranges::find_if(
      terminals_, [&](const Terminal& t) { return t.device == st.st_dev && t.inode == st.st_ino; });
  return it == terminals_.end() ? nullptr : &*it;
}

void WindowSizeKeeper::on_ready(short revents) {
  if (!listener_) return;
  if ((revents & POLLIN) != 0) {
    answer();
  } else if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    listener_.reset();
  }
}

void WindowSizeKeeper::answer() {
  std::ranges::fill(request_, '\0');
  auto* request = reinterpret_cast<seccomp_notif*>(request_.data());
  // ENOENT: the caller was interrupted or ended before it was read.
  if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, request) != 0) return;
  const std::uint64_t id = request->id;
  // Once the call is no longer waiting, its process number may name
  // another process: whatever was read through it is not the caller's.
  const auto still_waiting = [&] { return ::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; };

  // A call on the user's terminal is carried out here, on the very file the
  // caller had at that number and with the size it asked for, read once:
  // what the kernel then does is what was looked at. Every other call the
  // kernel carries out as the caller's own, under the caller's credentials
  // and Landlock rules (this launcher has neither), so that nothing but
  // the terminal's window-size request is ever done on the sandbox's
  // behalf. 0 or the errno the call ends with.
  const auto carry_out = [&]() -> int {
    const seccomp_data& call = request->data;
    // The filter hands over nothing else.
    if (call.nr != __NR_ioctl || static_cast<std::uint32_t>(call.args[1]) != TIOCSWINSZ) return kLetThrough;
    // The notification names the calling thread, which need not lead its
    // process.
    const auto process = open_pidfd_of_thread(request->pid);
    if (!process || !still_waiting()) return kLetThrough;
    // The kernel reads the descriptor as 32 bits. Not allowed to look (a
    // stricter ptrace policy) or no such descriptor: the kernel's call, and
    // a change it makes counts as the user's.
    const auto number = static_cast<int>(static_cast<std::uint32_t>(call.args[0]));
    const UniqueFd file(static_cast<int>(::syscall(SYS_pidfd_getfd, process->get(), number, 0)));
    if (!file) return kLetThrough;
    Terminal* terminal = terminal_of(file.get());
    if (terminal == nullptr) return kLetThrough;
    winsize wanted{};
    iovec local{&wanted, sizeof wanted};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(call.args[2])), sizeof wanted};
    if (::process_vm_readv(request->pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof wanted)) {
      return errno == EPERM || errno == EACCES ? kLetThrough : EFAULT;
    }
    if (!still_waiting()) return ENOENT;
    // A change not yet seen as a SIGWINCH was the user's.
    winsize now{};
    if (::ioctl(file.get(), TIOCGWINSZ, &now) == 0 && !same_size(now, terminal->known)) terminal->users = now;
    if (::ioctl(file.get(), TIOCSWINSZ, &wanted) != 0) return errno;
    terminal->known = wanted;
    terminal->set_by_app = true;
    return 0;
  };
  const int outcome = carry_out();

  std::ranges::fill(response_, '\0');
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_.data());
  response->id = id;
  if (outcome == kLetThrough) {
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    response->error = -outcome;
  }
  // ENOENT again: the caller is no longer waiting for the answer.
  if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, response) != 0 && errno == EINVAL && outcome == kLetThrough) {
    // A kernel older than letting a call through: it fails, rather than
    // waiting for good.
    response->flags = 0;
    response->error = -ENOTTY;
    (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, response);
  }
}

void WindowSizeKeeper::on_resize() {
  for (Terminal& t : terminals_) {
    winsize now{};
    if (::ioctl(t.fd, TIOCGWINSZ, &now) != 0 || same_size(now, t.known)) continue;
    t.users = now;
    t.known = now;
  }
}

void WindowSizeKeeper::restore() const {
  for (const Terminal& t : terminals_) {
    if (!t.set_by_app) continue;
    winsize now{};
    if (::ioctl(t.fd, TIOCGWINSZ, &now) != 0 || !same_size(now, t.known) || same_size(now, t.users)) continue;
    if (::ioctl(t.fd, TIOCSWINSZ, &t.users) == 0) {
      log::info("launcher::run", "window size the app set on the terminal put back",
                {{"rows", static_cast<int>(t.users.ws_row)}, {"columns", static_cast<int>(t.users.ws_col)}});
    }
  }
}

}  // namespace vemo::launcher::run

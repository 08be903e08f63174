#pragma once
// For tests only: runs a function in a forked child, so that a Landlock
// restriction, a seccomp filter or an exec never reaches the test process,
// and collects what the child wrote and how it ended.
#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/fd.h"

namespace vemo::launcher::forked {

struct ChildOutcome {
  int wait_status = 0;
  std::string out;
  std::string err;
  bool exited(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
};

// `body` runs in the child with standard output and error on pipes; its
// return value is the child's exit status (it may also exec or _exit).
template <typename Body>
ChildOutcome run_in_child(Body&& body) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out || !err) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (::dup2(out->write.get(), 1) < 0 || ::dup2(err->write.get(), 2) < 0) ::_exit(120);
    if constexpr (std::is_void_v<decltype(body())>) {
      body();  // expected to exec or _exit itself
      ::_exit(121);
    } else {
      ::_exit(body());
    }
  }
  out->write.reset();
  err->write.reset();
  ChildOutcome r;
  struct pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  while (::waitpid(pid, &r.wait_status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// Makes every later call of system call `nr` in this process fail with
// `err`, as a kernel without it (ENOSYS) or a refusing one would. For
// children only; false when the filter could not be installed.
inline bool fail_syscall(int nr, int err) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  const bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr, 0) == 0 && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

// Writes a whole string to the child's standard output.
inline void child_say(std::string_view s) { (void)write_all(1, s); }

}  // namespace vemo::launcher::forked

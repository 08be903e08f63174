/*
 * Puts a FIFO, a link to /dev/zero, a directory or an oversized sparse file at a path, aborting on
 * any failure, and runs a function in a forked child whose returned text comes back over a pipe,
 * bounded by a deadline.
 */
#include "not_a_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace vemo::testing {

namespace {
[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "not_a_file: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}
}  // namespace

void place_not_a_file(NotAFile kind, const std::string& path, std::size_t limit) {
  switch (kind) {
    case NotAFile::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) die("mkfifo", path);
      return;
    case NotAFile::DevZero:
      if (::symlink("/dev/zero", path.c_str()) != 0) die("symlink", path);
      return;
    case NotAFile::Directory:
      if (::mkdir(path.c_str(), 0755) != 0) die("mkdir", path);
      return;
    case NotAFile::Oversized: {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      // O_EXCL refuses an existing path; the file is sized to limit + 1 without writing any data,
      // so a limit of 1024 gives a 1025-byte sparse file.
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(limit) + 1) != 0) die("ftruncate", path);
      return;
    }
  }
  std::abort();
}

std::string in_child_within(std::chrono::milliseconds timeout, const std::function<std::string()>& fn) {
  auto pipe = make_pipe();
  if (!pipe) return "<pipe: " + pipe.error().message() + ">";
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("<fork: ") + std::strerror(errno) + ">";
  if (pid == 0) {
    pipe->read.reset();
    const std::string out = fn();
    (void)write_all(pipe->write.get(), std::string_view(out).substr(0, 4096));
    ::_exit(0);
  }
  // The parent's copy of the write end must close, or the read end never reaches end of file when
  // the child exits and the loop would run on to the deadline.
  pipe->write.reset();
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe->read.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll that times out loops back, where the recomputed time left is then zero or less and
    // marks the timeout.
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The timeout is checked first, since the SIGKILL sent above would otherwise report as an ending
  // by signal.
  if (timed_out) return "<did not finish within " + std::to_string(timeout.count()) + " ms>";
  if (WIFSIGNALED(status)) return "<ended by signal " + std::to_string(WTERMSIG(status)) + ">";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<exited with " + std::to_string(WEXITSTATUS(status)) + ">";
  }
  return out;
}

}  // namespace vemo::testing

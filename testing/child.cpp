/*
 * Runs a callable in a forked child and collects its output and how it ended. The child closes its
 * unused pipe ends, rearranges descriptors, signals, working directory, limits and uid through
 * set_up_child, then exits with the body's return value. The parent polls the output and error
 * pipes, feeds pending standard input as the pipe accepts it, and kills the child once the
 * deadline passes. It then reaps the child and decodes the wait status into RunResult.
 */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace vemo::testing {

namespace {
[[noreturn]] void die_spawning(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The child's side, before its body: descriptors, standard streams, signals,
// working directory, limits and uid, in that order (the uid last, so that
// the earlier steps may still need root).
bool set_up_child(const ChildOptions& opts, int stdin_fd, int out_fd, int err_fd) {
  // Every source descriptor is first copied to a number at or above this floor. A later dup2 onto
  // a target then never overwrites a source still waiting to be placed. For example, mapping 3 to
  // 4 and 5 to 3 would otherwise lose descriptor 3.
  int floor = 64;
  for (const auto& f : opts.fds) floor = std::max(floor, f.to + 1);
  std::vector<int> lifted;
  // The lifted copies are close-on-exec, while the dup2 targets are not, so only the requested
  // numbers survive an exec. A failed lift leaves -1, and that mapping is skipped.
  for (const auto& f : opts.fds) lifted.push_back(fcntl(f.from, F_DUPFD_CLOEXEC, floor));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dup2(opts.stdin_data ? stdin_fd : null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) return false;
  close(null_fd);
  for (std::size_t i = 0; i < opts.fds.size(); ++i) {
    if (lifted[i] >= 0) dup2(lifted[i], opts.fds[i].to);
  }
  sigset_t empty;
  sigemptyset(&empty);
  // The mask and SIGPIPE disposition inherited from the parent are reset, so the body sees default
  // signal behaviour.
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (opts.cwd && chdir(opts.cwd->c_str()) != 0) return false;
  if (opts.file_size_limit) {
    signal(SIGXFSZ, opts.sigxfsz == Sigxfsz::Ignored ? SIG_IGN : SIG_DFL);
    const rlimit limit{*opts.file_size_limit, *opts.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  // The gid is set to the same number as the uid and the groups are cleared before setuid, because
  // after dropping root neither setgroups nor setgid would succeed.
  if (opts.uid && geteuid() != *opts.uid) {
    if (setgroups(0, nullptr) != 0 || setgid(*opts.uid) != 0 || setuid(*opts.uid) != 0) return false;
  }
  return true;
}
}  // namespace

RunResult run_function_in_child(const std::function<int()>& body, const ChildOptions& opts) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) die_spawning("pipe2");
  const pid_t pid = fork();
  if (pid < 0) die_spawning("fork");
  if (pid == 0) {
    // A body that reads its standard input to the end without exec'ing must
    // see the end: the child holds no writing end of that pipe.
    in->write.reset();
    out->read.reset();
    err->read.reset();
    // A failed setup exits with kChildSetupFailed. _exit avoids running the parent's atexit
    // handlers or flushing its stdio buffers in the child.
    if (!set_up_child(opts, in->read.get(), out->write.get(), err->write.get())) _exit(kChildSetupFailed);
    _exit(body());
  }
  // The parent drops the child's ends so that reads see end-of-file once the child closes its
  // side.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  UniqueFd in_fd = std::move(in->write);
  std::string pending = opts.stdin_data.value_or("");
  // With nothing to send, the write end is closed at once and the child reads end-of-file
  // immediately.
  if (pending.empty()) in_fd.reset();
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  UniqueFd out_fd = std::move(out->read);
  UniqueFd err_fd = std::move(err->read);
  // The loop ends when both output streams are closed; pending standard input alone does not keep
  // it running.
  while (out_fd || err_fd) {
    struct pollfd pfds[3];
    int n = 0;
    if (out_fd) pfds[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd) pfds[n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd) pfds[n++] = {in_fd.get(), POLLOUT, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout, the child is killed and output not yet read is dropped; waitpid below still
    // reaps it.
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int pr = poll(pfds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      if (pfds[i].fd == in_fd.get()) {
        // A child that stops reading must not kill the test with SIGPIPE.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        ssize_t w = write(in_fd.get(), pending.data(), pending.size());
        struct timespec zero {};
        sigtimedwait(&block, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // A partial write removes only the bytes accepted; the rest waits for the next POLLOUT.
        if (w > 0) pending.erase(0, static_cast<std::size_t>(w));
        if (w < 0 || pending.empty()) in_fd.reset();
        continue;
      }
      const bool is_out = pfds[i].fd == out_fd.get();
      char buf[65536];
      // A hang-up also sets revents, and the resulting zero-byte read closes that stream.
      ssize_t got = read(pfds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        (is_out ? out_fd : err_fd).reset();
      }
    }
  }
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();
  int status = 0;
  // The loop retries only on EINTR.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.wait_status = status;
  r.exited = WIFEXITED(status);
  if (r.exited) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The result of the write is discarded.
void child_say(std::string_view s) { (void)write_all(1, s); }

}  // namespace vemo::testing

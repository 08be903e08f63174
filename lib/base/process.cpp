#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace vemo {

namespace {

// The children this process spawned and has yet to reap. Any other child
// is an orphan that came to it as a child subreaper. Held while a child is
// made and noted, so that one made meanwhile on another thread is never
// taken for an orphan.
std::mutex g_spawned_lock;
std::vector<pid_t> g_spawned;

void forget_spawned(pid_t pid) {
  const std::lock_guard held(g_spawned_lock);
  std::erase(g_spawned, pid);
}

// Every child of this process, from the kernel's list of each thread's.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    auto fd = open_fd(std::string("/proc/self/task/") + task->d_name + "/children", O_RDONLY);
    if (!fd) continue;
    const auto listed = read_to_end(fd->get());
    if (!listed) continue;
    for (const std::string_view pid : text::split(*listed, ' ')) {
      if (const auto n = text::parse_decimal<pid_t>(pid)) out.push_back(*n);
    }
  }
  ::closedir(tasks);
  return out;
}

// Kills and reaps every child of this process that it did not spawn: the
// orphans that came to it. Each one that ends may hand its own children on
// to this process, so this goes on until none is left.
void end_adopted_children() {
  for (;;) {
    std::vector<pid_t> adopted;
    {
      const std::lock_guard held(g_spawned_lock);
      for (const pid_t pid : children_of_this_process()) {
        if (std::ranges::find(g_spawned, pid) != g_spawned.end()) continue;
        // Unreaped, so the number still names that child.
        ::kill(pid, SIGKILL);
        adopted.push_back(pid);
      }
    }
    if (adopted.empty()) return;
    for (const pid_t pid : adopted) {
      while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace

void ChildProcess::reaped() {
  forget_spawned(pid_);
  pid_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), leads_group_(o.leads_group_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    terminate();
    pid_ = std::exchange(o.pid_, -1);
    leads_group_ = o.leads_group_;
  }
  return *this;
}

std::expected<int, IoError> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  reaped();
  return status;
}

std::expected<std::optional<int>, IoError> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (r == 0) return std::optional<int>{};
    reaped();
    return std::optional<int>{status};
  }
}

std::expected<std::optional<int>, IoError> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  // Polled: waitpid has no time-out. The step grows, so a child that ends at
  // once is seen at once and a long wait costs few wake-ups.
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto r = try_wait();
    if (!r || r->has_value()) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // The child is unreaped, so neither its pid nor its group's number can
  // have been reused.
  const pid_t target = leads_group_ ? -pid_ : pid_;
  ::kill(target, SIGTERM);
  const auto step = std::chrono::milliseconds(20);
  for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += step) {
    if (!leads_group_) {
      auto r = try_wait();
      if (!r || r->has_value()) {
        if (running()) reaped();
        return;
      }
    } else {
      // Seen ended but left unreaped, so that the group can still be named.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
      if (info.si_pid == pid_) break;
    }
    std::this_thread::sleep_for(step);
  }
  ::kill(target, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped();
}

pid_t ChildProcess::release() { return std::exchange(pid_, -1); }

std::optional<std::string> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view dir : text::split(path_value, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::expected<UniqueFd, IoError> open_pidfd(pid_t pid) {
  // pidfds are always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(IoError::last());
  return UniqueFd(static_cast<int>(fd));
}

std::expected<UniqueFd, IoError> open_pidfd_of_thread(pid_t tid) {
  // The flag of Linux 6.9; older kernels refuse it as unknown.
  constexpr unsigned kPidfdThread = O_EXCL;
  const long fd = ::syscall(SYS_pidfd_open, tid, kPidfdThread);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != EINVAL) return std::unexpected(IoError::last());
  return open_group_pidfd_of_thread(tid);
}

std::expected<UniqueFd, IoError> open_group_pidfd_of_thread(pid_t tid) {
  auto status_fd = open_fd("/proc/" + std::to_string(tid) + "/status", O_RDONLY);
  if (!status_fd) return std::unexpected(status_fd.error());
  auto status = read_to_end(status_fd->get(), 16384);
  if (!status) return std::unexpected(status.error());
  std::optional<pid_t> group;
  for (const std::string_view line : text::split(*status, '\n')) {
    if (line.starts_with("Tgid:")) group = text::parse_decimal<pid_t>(text::trim(line.substr(5)));
  }
  if (!group) return std::unexpected(IoError::of(IoError::Kind::InvalidInput));
  auto pidfd = open_pidfd(*group);
  if (!pidfd || *group == tid) return pidfd;
  // A thread made without CLONE_FILES, or one that unshared them, has a
  // table of its own, which the group's pidfd does not reach.
  const long same = ::syscall(SYS_kcmp, tid, *group, KCMP_FILES, 0, 0);
  if (same < 0) return std::unexpected(IoError::last());
  if (same != 0) return std::unexpected(IoError::other("the thread has a descriptor table of its own"));
  return pidfd;
}

char process_state(const std::string& stat_path) {
  auto fd = open_fd(stat_path, O_RDONLY);
  if (!fd) return 0;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd->get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return 0;
  // The name in parentheses may itself hold ")": the state follows the last.
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 1;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }
void ignore_sigxfsz() { ::signal(SIGXFSZ, SIG_IGN); }

namespace {

// Whatever else is open from 3 up (descriptors the launcher inherited, or
// opened without close-on-exec, directories included) becomes close-on-exec,
// so the child starts with exactly 0, 1, 2 and the moved targets. Between
// clone and exec: no allocation.
int close_on_exec_all_but(const FdMove* moves, std::size_t n_moves) {
  unsigned low = 3;
  for (;;) {
    // The lowest target at or above `low`.
    unsigned next = 0;
    bool found = false;
    for (std::size_t i = 0; i < n_moves; ++i) {
      const auto t = static_cast<unsigned>(moves[i].to);
      if (moves[i].to >= 0 && t >= low && (!found || t < next)) {
        next = t;
        found = true;
      }
    }
    const unsigned high = found ? next : std::numeric_limits<unsigned>::max();
    if (high > low && ::close_range(low, found ? high - 1 : high, CLOSE_RANGE_CLOEXEC) != 0) return errno;
    if (!found) return 0;
    low = next + 1;
  }
}

// What the child of a spawn works from. The child runs in this process's
// memory until it executes (clone with CLONE_VM | CLONE_VFORK): copying the
// launcher's address space for a child that only executes costs more than
// everything else a launch does. The spawning thread is suspended
// meanwhile, so this frame stays put, and the child reports a failure by
// writing `error` before it exits.
struct ChildArgs {
  const char* program;
  char* const* argv;
  char* const* envp;
  const int* stdio_from;
  FdMove* moves;
  std::size_t n_moves;
  const SpawnOptions::Limit* limits;
  std::size_t n_limits;
  const SpawnOptions* opts;
  pid_t parent;
  int error;
  // Under a guard, the guard's report pipe, on which the child also says
  // that it is about to execute, or why it failed: the spawner then knows
  // as much even when the guard is killed before it could say so.
  int report = -1;
};

// What a guarded spawn says on its report pipe, one record a write: the
// child that it is about to execute (its pid) or that it failed (an
// errno); the guard that the child executed (its pid) or failed (an errno),
// and, last, how the child ended (its wait status).
struct GuardRecord {
  enum Kind : int { Executing, Failed, Executed, Ended };
  Kind kind;
  int value;
};

// The child runs on a stack the address sanitizer does not know: its
// bookkeeping at a call that does not return would warn on the child's
// standard error, so the child's own steps are left uninstrumented.
#define VEMO_CHILD_CODE __attribute__((no_sanitize("address")))

VEMO_CHILD_CODE void say(int report, GuardRecord::Kind kind, int value) {
  const GuardRecord record{kind, value};
  (void)!::write(report, &record, sizeof record);
}

[[noreturn]] VEMO_CHILD_CODE void child_fail(ChildArgs& a, int err) {
  a.error = err;
  if (a.report >= 0) say(a.report, GuardRecord::Failed, err);
  ::_exit(127);
}

// Installs `program` on the calling thread, with a listener, and sends the
// listener over `to`; returns 0 or an errno. Allocation-free.
VEMO_CHILD_CODE int install_notifier(std::span<const sock_filter> program, int to) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  if (listener < 0) return errno;
  const int fd = static_cast<int>(listener);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = ::sendmsg(to, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const int err = sent == 1 ? 0 : (sent < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

// Runs in the child, in the spawning process's memory and on a stack of its
// own, with every signal blocked: only async-signal-safe calls, no
// allocation, nothing written but its own stack, its copy of the moves,
// `a.error` and `a.report` (the number it moved the report pipe to). The
// errno it sets is the spawning thread's, which is suspended
// and does not read it. The dispositions are reset before the mask is
// cleared, so that no handler of the launcher ever runs in the child.
VEMO_CHILD_CODE int child_exec(void* arg) {
  ChildArgs& a = *static_cast<ChildArgs*>(arg);
  const SpawnOptions& opts = *a.opts;
  FdMove* const moves = a.moves;
  const std::size_t n_moves = a.n_moves;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (opts.new_session) {
    if (::setsid() < 0) child_fail(a, errno);
  } else if (opts.new_process_group && ::setpgid(0, 0) < 0) {
    child_fail(a, errno);
  }
  if (opts.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, opts.parent_death_signal) < 0) child_fail(a, errno);
    // A parent that died before the prctl sends nothing: the child would
    // run on under init. Nobody reads the report then, so just end.
    if (::getppid() != a.parent) ::_exit(127);
  }
  // A name of nullptr asks for an anonymous keyring, always a new one.
  if (opts.new_session_keyring && ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    child_fail(a, errno);
  }

  if (!opts.notify_filter.empty()) {
    if (const int err = install_notifier(opts.notify_filter, opts.notify_to); err != 0) child_fail(a, err);
  }

  // Keep the standard-stream sources and the report pipe clear of every
  // number the moves will write to.
  int floor = 3;
  for (std::size_t i = 0; i < n_moves; ++i) floor = std::max(floor, moves[i].to + 1);
  if (a.report >= 0) {
    const int lifted = ::fcntl(a.report, F_DUPFD_CLOEXEC, floor);
    if (lifted < 0) child_fail(a, errno);
    a.report = lifted;
  }
  int lifted_stdio[3];
  for (int i = 0; i < 3; ++i) {
    lifted_stdio[i] = -1;
    if (a.stdio_from[i] >= 0) {
      lifted_stdio[i] = ::fcntl(a.stdio_from[i], F_DUPFD_CLOEXEC, floor);
      if (lifted_stdio[i] < 0) child_fail(a, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted_stdio[i] >= 0 && ::dup2(lifted_stdio[i], i) < 0) child_fail(a, errno);
  }
  if (const int err = relocate_fds(moves, n_moves); err != 0) child_fail(a, err);
  if (const int err = close_on_exec_all_but(moves, n_moves); err != 0) child_fail(a, err);
  for (std::size_t i = 0; i < a.n_limits; ++i) {
    const struct rlimit lim = {a.limits[i].soft, a.limits[i].hard};
    if (::setrlimit(static_cast<__rlimit_resource>(a.limits[i].resource), &lim) != 0) child_fail(a, errno);
  }
  if (a.report >= 0) say(a.report, GuardRecord::Executing, static_cast<int>(::getpid()));
  ::execve(a.program, a.argv, a.envp);
  child_fail(a, errno);
}

// Each child of the calling process, from the kernel's list, gets SIGKILL.
// A process that is one thread; no allocation.
VEMO_CHILD_CODE void kill_children() {
  char path[64] = "/proc/self/task/";
  // The task's own number, written by hand: no formatting library here.
  char digits[16];
  int n = 0;
  for (pid_t id = ::getpid(); id > 0 && n < 15; id /= 10) digits[n++] = static_cast<char>('0' + id % 10);
  std::size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/children", sizeof "/children");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  pid_t pid = 0;
  for (ssize_t i = 0; i < got; ++i) {
    if (buf[i] >= '0' && buf[i] <= '9') {
      pid = pid * 10 + (buf[i] - '0');
    } else if (pid > 0) {
      ::kill(pid, SIGKILL);
      pid = 0;
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Closes every descriptor but the `n` in `keep` (negative ones are none).
VEMO_CHILD_CODE void close_all_but(int* keep, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned low = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] < 0) continue;
    const auto fd = static_cast<unsigned>(keep[i]);
    if (fd > low) ::close_range(low, fd - 1, 0);
    low = fd + 1;
  }
  ::close_range(low, std::numeric_limits<unsigned>::max(), 0);
}

// The guard of a guarded spawn, in a copy of the spawning process made by
// fork, with every signal blocked: only async-signal-safe calls, no
// allocation. It starts the child as an unguarded spawn would, reports the
// outcome (the child's errno, then its pid) on `report`, keeps no other
// descriptor, and waits for the child or for the spawner to end. Once the
// child has ended, and after killing it when the spawner ended first, it
// kills and reaps every process it adopted meanwhile, says the child's wait
// status on `report` (the spawner takes it for the child's only from the
// guard, and only once nothing of the child's is left), then ends as the
// child did.
[[noreturn]] VEMO_CHILD_CODE void guard(ChildArgs& a, void* stack_top, int report) {
  const pid_t spawner = a.parent;
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int spawner_fd = static_cast<int>(::syscall(SYS_pidfd_open, spawner, 0));
  // A spawner gone already has nobody to start anything for.
  if (spawner_fd < 0 || ::getppid() != spawner) ::_exit(127);
  a.parent = ::getpid();
  a.report = report;
  const pid_t pid = ::clone(child_exec, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &a);
  const int failed = pid < 0 ? errno : a.error;
  if (failed != 0) {
    say(report, GuardRecord::Failed, failed);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    ::_exit(127);
  }
  say(report, GuardRecord::Executed, pid);
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Nothing of the spawner's stays open here: not its terminal, not the
  // descriptors whose closing others wait for.
  int keep[3] = {spawner_fd, child_fd, report};
  close_all_but(keep, 3);

  bool spawner_gone = false;
  while (child_fd >= 0) {
    pollfd watch[2] = {{child_fd, POLLIN, 0}, {spawner_fd, POLLIN, 0}};
    const int r = ::poll(watch, spawner_gone ? 1 : 2, -1);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((watch[0].revents & POLLIN) != 0) break;
    if (!spawner_gone && (watch[1].revents & POLLIN) != 0) {
      spawner_gone = true;
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (;;) {
    kill_children();
    if (::waitpid(-1, nullptr, __WALL) < 0 && errno == ECHILD) break;
  }
  // A spawner that is gone reads nothing: EPIPE, its signal held.
  say(report, GuardRecord::Ended, status);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // Ended by a signal: so does the guard, without leaving a core file.
  const int sig = WTERMSIG(status);
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// The soft descriptor limit this process started with, once
// raise_descriptor_limit has raised it; children get it back.
std::atomic<rlim_t> g_start_nofile_soft{RLIM_INFINITY};
std::atomic<bool> g_nofile_raised{false};

// Blocks every signal of the calling thread, glibc's own included (which
// pthread_sigmask leaves open), and puts the mask back when dropped.
class AllSignalsBlocked {
public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, _NSIG / 8);
  }
  ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, _NSIG / 8); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
  sigset_t saved_;
};

// The child's stack: it cannot share the suspended parent's.
constexpr std::size_t kChildStack = 256 * 1024;

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

int relocate_fds(FdMove* moves, std::size_t count) {
  if (count == 0) return 0;
  int floor = -1;
  for (std::size_t i = 0; i < count; ++i) floor = std::max(floor, moves[i].to);
  if (floor == std::numeric_limits<int>::max()) return EINVAL;
  for (std::size_t i = 0; i < count; ++i) {
    const int original = moves[i].from;
    const int copy = ::fcntl(original, F_DUPFD_CLOEXEC, floor + 1);
    // Left where it is, the source could be overwritten by an earlier move.
    if (copy < 0) return errno;
    // One source may go to several numbers; it is closed with its last lift.
    bool needed_later = false;
    for (std::size_t j = i + 1; j < count; ++j) needed_later = needed_later || moves[j].from == original;
    if (!needed_later) ::close(original);
    moves[i].from = copy;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(moves[i].from, moves[i].to) < 0) return errno;
    const int flags = ::fcntl(moves[i].to, F_GETFD);
    if (flags >= 0) ::fcntl(moves[i].to, F_SETFD, flags & ~FD_CLOEXEC);
  }
  for (std::size_t i = 0; i < count; ++i) {
    bool is_target = false;
    for (std::size_t j = 0; j < count; ++j) is_target = is_target || moves[j].to == moves[i].from;
    if (!is_target) ::close(moves[i].from);
  }
  return 0;
}

std::expected<Spawned, IoError> spawn(const SpawnOptions& opts) {
  if (holds_nul(opts.program) || std::ranges::any_of(opts.argv, holds_nul) ||
      (opts.env && std::ranges::any_of(*opts.env, holds_nul))) {
    return std::unexpected(IoError::of(IoError::Kind::InvalidInput));
  }
  std::string program = opts.program;
  if (program.find('/') == std::string::npos) {
    auto found = opts.search_path ? find_program(program, *opts.search_path) : std::nullopt;
    if (!found) return std::unexpected(IoError::from_errno(ENOENT));
    program = *found;
  }

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char* const* envp_ptr = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  Spawned result;
  UniqueFd null_fd;
  auto need_null = opts.in == Stdio::Null || opts.out == Stdio::Null || opts.err == Stdio::Null;
  if (need_null) {
    auto n = open_fd("/dev/null", O_RDWR);
    if (!n) return std::unexpected(n.error());
    null_fd = std::move(*n);
  }
  int stdio_from[3] = {-1, -1, -1};
  Pipe pipes[3];
  const Stdio modes[3] = {opts.in, opts.out, opts.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      stdio_from[i] = null_fd.get();
    } else if (modes[i] == Stdio::Pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      pipes[i] = std::move(*p);
      stdio_from[i] = i == 0 ? pipes[i].read.get() : pipes[i].write.get();
    }
  }
  std::vector<FdMove> moves = opts.fds;  // the child rewrites its copy
  std::vector<SpawnOptions::Limit> limits;
  if (g_nofile_raised.load()) {
    struct rlimit now {};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::unexpected(IoError::last());
    limits.push_back({RLIMIT_NOFILE, std::min(g_start_nofile_soft.load(), now.rlim_max), now.rlim_max});
  }
  limits.insert(limits.end(), opts.limits.begin(), opts.limits.end());

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(IoError::last());
  const struct StackGuard {
    void* p;
    ~StackGuard() { ::munmap(p, kChildStack); }
  } stack_guard{stack};
  ChildArgs args{program.c_str(), argv.data(), envp_ptr,   stdio_from, moves.data(), moves.size(), limits.data(),
                 limits.size(),   &opts,       ::getpid(), 0};
  pid_t pid = -1;
  int clone_errno = 0;
  std::optional<Pipe> report;
  if (opts.guarded) {
    // What a killed guard leaves comes to this process, to be ended here.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::unexpected(IoError::last());
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    report = std::move(*p);
  }
  {
    const std::lock_guard noting(g_spawned_lock);
    const AllSignalsBlocked blocked;
    if (report) {
      pid = ::fork();
      if (pid == 0) guard(args, static_cast<char*>(stack) + kChildStack, report->write.get());
    } else {
      // Returns once the child has executed or ended.
      pid = ::clone(child_exec, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    }
    clone_errno = errno;
    if (pid > 0) g_spawned.push_back(pid);
  }
  if (pid < 0) return std::unexpected(IoError::from_errno(clone_errno));
  // A guarded child's group, when it has one, is led by the child under
  // the guard, not by the guard.
  ChildProcess child(pid, opts.new_process_group && !opts.new_session && !opts.guarded);
  if (report) {
    // Opened while the guard cannot have been reaped: it names the guard.
    auto guard_pidfd = open_pidfd(pid);
    report->write.reset();
    // Until the guard says that the child executed or failed, or the pipe
    // ends: only a guard that was killed says neither.
    pid_t executing = -1;
    std::optional<pid_t> executed;
    int failed = 0;
    while (!executed && failed == 0) {
      GuardRecord record{};
      ssize_t got;
      do {
        got = ::read(report->read.get(), &record, sizeof record);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof record)) break;
      if (record.kind == GuardRecord::Executing) executing = record.value;
      if (record.kind == GuardRecord::Executed) executed = record.value;
      if (record.kind == GuardRecord::Failed) failed = record.value;
    }
    // A child that was about to execute when its guard was killed counts as
    // started: waiting for it says that the guard ended.
    if (!executed && failed == 0 && executing > 0) executed = executing;
    if (!executed || !guard_pidfd) {
      // Whatever the guard left is ended here, the guard first.
      GuardedChild(std::move(child), UniqueFd(), UniqueFd(), -1).end();
      if (failed != 0) return std::unexpected(IoError::from_errno(failed));
      if (!guard_pidfd) return std::unexpected(guard_pidfd.error());
      return std::unexpected(IoError::other("its guard ended before the program started"));
    }
    result.guarded = GuardedChild(std::move(child), std::move(*guard_pidfd), std::move(report->read), *executed);
  } else if (args.error != 0) {
    (void)child.wait();
    return std::unexpected(IoError::from_errno(args.error));
  } else {
    result.child = std::move(child);
  }
  if (opts.in == Stdio::Pipe) result.stdin_pipe = std::move(pipes[0].write);
  if (opts.out == Stdio::Pipe) result.stdout_pipe = std::move(pipes[1].read);
  if (opts.err == Stdio::Pipe) result.stderr_pipe = std::move(pipes[2].read);
  return result;
}

GuardedChild::GuardedChild(ChildProcess guard, UniqueFd guard_pidfd, UniqueFd report, pid_t child)
    : guard_(std::move(guard)), guard_pidfd_(std::move(guard_pidfd)), report_(std::move(report)), child_(child) {}

GuardedChild& GuardedChild::operator=(GuardedChild&& o) noexcept {
  if (this != &o) {
    end();
    guard_ = std::move(o.guard_);
    guard_pidfd_ = std::move(o.guard_pidfd_);
    report_ = std::move(o.report_);
    child_ = o.child_;
  }
  return *this;
}

std::expected<GuardedEnd, IoError> GuardedChild::wait() {
  auto guard_status = guard_.wait();
  if (!guard_status) return std::unexpected(guard_status.error());
  guard_pidfd_.reset();
  // The guard is gone, and the child closed its copies when it executed:
  // what is in the pipe is all there will be.
  GuardRecord record{};
  ssize_t got;
  do {
    got = ::read(report_.get(), &record, sizeof record);
  } while (got < 0 && errno == EINTR);
  report_.reset();
  if (got == static_cast<ssize_t>(sizeof record) && record.kind == GuardRecord::Ended) {
    return GuardedEnd{GuardedEnd::Child{record.value}};
  }
  end_adopted_children();
  return GuardedEnd{GuardedEnd::Guard{*guard_status}};
}

void GuardedChild::end() {
  if (!guard_.running()) return;
  // Unreaped, so the number still names the guard.
  ::kill(guard_.pid(), SIGKILL);
  (void)guard_.wait();
  guard_pidfd_.reset();
  report_.reset();
  end_adopted_children();
}

void raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t start = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  g_start_nofile_soft.store(start);
  g_nofile_raised.store(true);
}

}  // namespace vemo

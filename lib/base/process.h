#pragma once
// Child processes: an owning guard, and the one spawn helper that every
// module uses (bubblewrap, the D-Bus proxy, secret-tool, host applications).
#include <linux/filter.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo {

// Owns an unreaped child. Dropping it while the child runs ends the child:
// SIGTERM, then up to 500 ms polled every 20 ms, then SIGKILL, then reaps.
// A child that leads a process group of its own is ended with its group:
// the signals go to the whole group, and what is left of it once the child
// has ended (or its grace has passed) gets SIGKILL before the child is
// reaped, while the group's number still cannot name anything else.
class ChildProcess {
public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid, bool leads_group = false) : pid_(pid), leads_group_(leads_group) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { terminate(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Blocks until the child ends; returns the raw wait status. EINTR retried.
  std::expected<int, IoError> wait();
  // The raw wait status when the child has ended, nullopt while it runs.
  std::expected<std::optional<int>, IoError> try_wait();
  // As try_wait, but waits for the child to end until `deadline` passes.
  std::expected<std::optional<int>, IoError> wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGTERM, grace period, SIGKILL, reap. No-op when already reaped.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  // Gives up ownership without waiting (the caller reaps).
  [[nodiscard]] pid_t release();

private:
  // The child was reaped: its number is no longer this process's to use.
  void reaped();

  pid_t pid_ = -1;
  bool leads_group_ = false;
};

enum class Stdio { Inherit, Null, Pipe };

struct FdMove {
  int from;  // descriptor in the parent (stays owned by the caller)
  int to;    // its number in the child, close-on-exec cleared
};

struct SpawnOptions {
  // A path with a "/" is used as it is; a bare name is looked up in
  // `search_path` (a PATH value), which must then be given.
  std::string program;
  std::vector<std::string> argv;  // argv[0] included
  // "NAME=value" entries; nullopt passes the launcher's own environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> search_path;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  std::vector<FdMove> fds;
  // setrlimit(resource, {soft, hard}) in the child, in order.
  struct Limit {
    int resource;
    unsigned long soft;
    unsigned long hard;
  };
  std::vector<Limit> limits;
  // A session of its own (no controlling terminal), or else, when asked, a
  // process group of its own, so that signals meant for the launcher's
  // group (a terminal's Ctrl-C, kill(0, ...)) do not reach the child. A
  // child in a group of its own is ended together with that group (see
  // ChildProcess), so that nothing it started outlives it there.
  bool new_session = false;
  bool new_process_group = false;
  // Sent to the child when the thread that spawned it ends, so that no
  // child outlives a launcher that was killed outright; 0 for none. The
  // kernel ties it to the spawning thread, not the process: spawn from a
  // thread that lives at least as long as the child.
  int parent_death_signal = SIGKILL;
  // Join a new, empty session keyring before exec, so that the child and
  // everything it starts cannot reach the keys of the launcher's session.
  // A kernel without keyrings has none to reach and is no failure.
  bool new_session_keyring = false;
  // Start the child under a guard: a copy of this process, made just for
  // it, that is the child's parent and ends with the child's wait status.
  // When this process ends first, the guard kills the child and everything
  // the child left behind (it adopts their orphans), then ends: for a child
  // whose own children would wait for it for good once it is gone. When
  // the guard ends first (it was killed), this process, a child subreaper
  // from its first guarded spawn on, does the same (see GuardedChild). A
  // guard killed before its child got to its exec fails the spawn; one
  // killed later still hands the child over, whose wait then says so.
  bool guarded = false;
  // A seccomp program (instructions in the host's layout) that the child
  // installs with no_new_privs just before it executes, asking the kernel
  // for a notification listener: the listener goes, as one SCM_RIGHTS
  // message, to the socket `notify_to` and is closed in the child, so that
  // the spawner answers the calls the program hands to user space and the
  // child's program never holds it. Empty: none.
  std::span<const sock_filter> notify_filter;
  int notify_to = -1;
};

// How a guarded child ended.
struct GuardedEnd {
  // The guard said how the child ended, after the child and everything it
  // left had been reaped: the child's raw wait status.
  struct Child {
    int wait_status;
  };
  // The guard ended without saying so, killed most likely: its own raw
  // wait status. The child and everything it left have been killed and
  // reaped here since.
  struct Guard {
    int wait_status;
  };
  std::variant<Child, Guard> how;
};

// A child started under a guard (SpawnOptions::guarded), as the spawner
// holds it: the guard, which is this process's child, and the child under
// it. A guard that is killed leaves the child and whatever the child left
// to this process, a child subreaper: then every child of this process that
// it did not spawn itself is such an orphan, and is killed and reaped here.
// Dropping it while the guard runs ends the child at once, the same way.
class GuardedChild {
public:
  GuardedChild() = default;
  GuardedChild(ChildProcess guard, UniqueFd guard_pidfd, UniqueFd report, pid_t child);
  GuardedChild(GuardedChild&& o) noexcept = default;
  GuardedChild& operator=(GuardedChild&& o) noexcept;
  GuardedChild(const GuardedChild&) = delete;
  GuardedChild& operator=(const GuardedChild&) = delete;
  ~GuardedChild() { end(); }

  bool running() const { return guard_.running(); }
  pid_t guard_pid() const { return guard_.pid(); }
  // The child under the guard.
  pid_t pid() const { return child_; }
  // The guard's pidfd: readable once the guard has ended.
  int pidfd() const { return guard_pidfd_.get(); }

  // Blocks until the guard ends, and says how the child ended.
  std::expected<GuardedEnd, IoError> wait();
  // Ends the child and what it left now, without grace: the guard gets
  // SIGKILL, then what it left is ended here. No-op once ended.
  void end();

private:
  ChildProcess guard_;
  UniqueFd guard_pidfd_;
  UniqueFd report_;  // the guard's last word to come: the child's wait status
  pid_t child_ = -1;
};

struct Spawned {
  // The child; not running when guarded.
  ChildProcess child;
  // The guard and the child under it, when guarded.
  GuardedChild guarded;
  UniqueFd stdin_pipe;   // write end, when in == Pipe
  UniqueFd stdout_pipe;  // read end, when out == Pipe
  UniqueFd stderr_pipe;  // read end, when err == Pipe
};

// Moves each `from` onto its `to` without one move overwriting a source a
// later move still needs: every source is first lifted above the highest
// target. Targets end up without close-on-exec; sources that are not targets
// are closed. Async-signal-safe and allocation-free, for use between fork
// and exec; returns 0 or an errno.
int relocate_fds(FdMove* moves, std::size_t count);

// Starts a child that executes. Everything is prepared beforehand; the
// child, which shares this process's memory until it executes (nothing is
// copied), resets every signal disposition and the signal mask, takes its
// session or process group, sets its parent-death signal (and ends at once
// when the launcher is already gone), moves descriptors to their numbers,
// leaves itself no other descriptor than 0, 1, 2 and those numbers (whatever
// this process inherited), sets the limits (after the start soft
// descriptor limit, see raise_descriptor_limit) and executes. A failure in the child (exec or
// any step before it) comes back as its errno, with the child already
// reaped. Not found on the search path is ENOENT; an argument or
// environment entry holding a NUL byte is refused as invalid input, since
// execve would silently cut it short.
std::expected<Spawned, IoError> spawn(const SpawnOptions& opts);

// The first regular, executable `name` in the absolute directories of a
// PATH value; empty and relative entries are skipped.
std::optional<std::string> find_program(std::string_view name, std::string_view path_value);

// A pidfd (close-on-exec) for `pid`. Held while the process is an unreaped
// child, it names that process alone, whatever later reuses the number.
std::expected<UniqueFd, IoError> open_pidfd(pid_t pid);

// A pidfd (close-on-exec) through which the descriptors of thread `tid`
// are reached (pidfd_getfd): the thread's own where the kernel has
// PIDFD_THREAD (Linux 6.9), else its thread group's, see below. Like any
// pidfd opened by number, it names the thread only while the thread is
// known to live on (a call of its still waiting, say) after it was opened.
std::expected<UniqueFd, IoError> open_pidfd_of_thread(pid_t tid);
// The pidfd of thread `tid`'s group, opened by the group's number as
// /proc shows it, when the thread shares the group leader's descriptor
// table; for kernels without PIDFD_THREAD.
std::expected<UniqueFd, IoError> open_group_pidfd_of_thread(pid_t tid);

// Exit code for a wait status: the exit code, or 1 for a signal.
int exit_code_of(int wait_status);

// The state letter ('R', 'S', 'D', ...) a /proc stat file shows
// (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat), or 0 when it cannot be
// read.
char process_state(const std::string& stat_path);

// The launcher must see EPIPE, not die of SIGPIPE, when a peer goes away.
void ignore_sigpipe();
// A write over the file-size limit must fail with EFBIG, so that the
// launcher reports it and removes what it wrote, instead of dying of SIGXFSZ
// in the middle of a file.
void ignore_sigxfsz();

// Takes the hard descriptor limit as the soft one: the egress gate holds
// four descriptors for each tunnel. Children spawned afterwards get the soft
// limit this process started with back, before the limits they ask for.
void raise_descriptor_limit();

}  // namespace vemo

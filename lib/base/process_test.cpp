#include "base/process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fstream>
#include <sstream>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/unix_socket.h"
#include "harness.h"
#include "not_a_file.h"

namespace vemo {
namespace {

using namespace std::string_literals;

// Runs `opts` with standard output captured; returns what it printed and
// the raw wait status.
struct Output {
  std::string out;
  int status = -1;
};
Output run_capture(SpawnOptions opts) {
  opts.out = Stdio::Pipe;
  auto spawned = spawn(opts);
  if (!spawned) {
    ADD_FAILURE() << "spawn: " << spawned.error().message();
    return {};
  }
  auto out = read_to_end(spawned->stdout_pipe.get());
  auto status = spawned->child.wait();
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(status.has_value());
  return {out.value_or(""), status.value_or(-1)};
}

// The child's wait status, guarded or not. A guard that ends without
// saying how the child ended fails the test.
std::optional<int> wait_status(Spawned& s) {
  if (!s.guarded.running()) {
    auto status = s.child.wait();
    if (!status) ADD_FAILURE() << "wait: " << status.error().message();
    return status ? std::optional<int>(*status) : std::nullopt;
  }
  auto end = s.guarded.wait();
  if (!end) {
    ADD_FAILURE() << "wait: " << end.error().message();
    return std::nullopt;
  }
  const auto* child = std::get_if<GuardedEnd::Child>(&end->how);
  if (child == nullptr) {
    ADD_FAILURE() << "the guard ended without saying how the child did";
    return std::nullopt;
  }
  return child->wait_status;
}

SpawnOptions sh(const std::string& script, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.argv = {"sh", "-c", script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

TEST(Spawn, ArgumentsAreExact) {
  const Output r = run_capture(sh(R"(printf '%s\0' "$0" "$@")", {"zero", "", "two words", "\xff\xfe", "--x=y"}));
  EXPECT_EQ(r.out, "zero\0\0two words\0\xff\xfe\0--x=y\0"s);
  EXPECT_EQ(exit_code_of(r.status), 0);
}

// Hands getppid to user space and lets everything else through.
#if defined(__x86_64__)
constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_AARCH64;
#endif
const sock_filter kNotifyGetppid[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeAudit, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getppid, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// The child installs the filter and sends its listener over; the spawner
// answers the child's calls through it, and the child's program does not
// hold the listener, guarded or not.
TEST(Spawn, TheListenerOfTheChildsFilterComesToTheSpawner) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd from(pair[0]), to(pair[1]);
    SpawnOptions o = sh("echo \"parent $PPID\"; ls -l /proc/$$/fd/");
    o.out = Stdio::Pipe;
    o.guarded = guarded;
    o.notify_filter = kNotifyGetppid;
    o.notify_to = to.get();
    auto spawned = spawn(o);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    to.reset();
    auto listener = receive_fd(from.get());
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(receive_fd(from.get()).error().is(EAGAIN)) << "one message, one listener";
    // Every getppid of the child is answered 4242, until nothing can call.
    int answered = 0;
    std::thread answer([&] {
      for (;;) {
        pollfd p{listener->get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || (p.revents & POLLIN) == 0) return;
        seccomp_notif request{};
        if (::ioctl(listener->get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        seccomp_notif_resp response{};
        response.id = request.id;
        response.val = 4242;
        if (request.data.nr != __NR_getppid) response.error = -ENOSYS;
        if (::ioctl(listener->get(), SECCOMP_IOCTL_NOTIF_SEND, &response) == 0) ++answered;
      }
    });
    auto out = read_to_end(spawned->stdout_pipe.get());
    const auto status = wait_status(*spawned);
    answer.join();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rfind("parent 4242\n", 0), 0U) << *out;
    EXPECT_GE(answered, 1);
    EXPECT_EQ(out->find("seccomp"), std::string::npos) << *out;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code_of(*status), 0);
  }
}

TEST(Spawn, EnvironmentIsExactOrInherited) {
  SpawnOptions given;
  given.program = "/usr/bin/env";
  given.argv = {"env"};
  given.env = std::vector<std::string>{"A=1", "B= spaced ", "EMPTY=", "RAW=\xff"};
  EXPECT_EQ(run_capture(given).out, "A=1\nB= spaced \nEMPTY=\nRAW=\xff\n");

  ::setenv("VEMO_SPAWN_TEST_MARK", "inherited", 1);
  SpawnOptions inherit;
  inherit.program = "/usr/bin/env";
  inherit.argv = {"env"};
  const Output r = run_capture(inherit);
  ::unsetenv("VEMO_SPAWN_TEST_MARK");
  EXPECT_NE(r.out.find("\nVEMO_SPAWN_TEST_MARK=inherited\n"), std::string::npos);
}

TEST(Spawn, NulBytesAreRefused) {
  SpawnOptions in_arg = sh("true", {"a\0b"s});
  SpawnOptions in_env = sh("true");
  in_env.env = std::vector<std::string>{"A=x\0y"s};
  for (const auto* o : {&in_arg, &in_env}) {
    auto r = spawn(*o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid input parameter");
  }
}

TEST(Spawn, ExecFailuresComeBackAsTheirErrno) {
  vemo::testing::TempDir dir;
  vemo::testing::write_file(dir.sub("plain"), "#!/bin/sh\n", 0644);
  vemo::testing::write_file(dir.sub("garbage"), "\x01\x02\x03 not a program\n", 0755);
  struct Row {
    const char* name;
    std::string program;
    std::optional<std::string> search_path;
    const char* message;
  };
  const Row rows[] = {
      {"missing path", dir.sub("missing"), std::nullopt, "No such file or directory (os error 2)"},
      {"bare name not on the search path", "vemo-no-such-program", "/usr/bin:/bin",
       "No such file or directory (os error 2)"},
      {"bare name without a search path", "sh", std::nullopt, "No such file or directory (os error 2)"},
      {"not executable", dir.sub("plain"), std::nullopt, "Permission denied (os error 13)"},
      {"a directory", dir.path(), std::nullopt, "Permission denied (os error 13)"},
      {"not a program format", dir.sub("garbage"), std::nullopt, "Exec format error (os error 8)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions o;
    o.program = row.program;
    o.argv = {"x"};
    o.search_path = row.search_path;
    auto r = spawn(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.message);
  }
}

// Puts a copy of `src` at descriptor number `n` for the scope and puts back
// whatever was there.
class FdAt {
public:
  FdAt(int n, int src) : n_(n), saved_(::fcntl(n, F_DUPFD_CLOEXEC, 100)) {
    if (::dup3(src, n, O_CLOEXEC) != n) std::abort();
  }
  ~FdAt() {
    if (saved_ >= 0) {
      ::dup3(saved_, n_, O_CLOEXEC);
      ::close(saved_);
    } else {
      ::close(n_);
    }
  }
  FdAt(const FdAt&) = delete;
  FdAt& operator=(const FdAt&) = delete;

private:
  int n_;
  int saved_;
};

std::string drain(Pipe& p) {
  p.write.reset();
  return read_to_end(p.read.get()).value_or("<read failed>");
}

TEST(Spawn, MovesSwapDescriptors) {
  auto a = make_pipe();
  auto b = make_pipe();
  ASSERT_TRUE(a && b);
  {
    FdAt three(3, a->write.get());
    FdAt four(4, b->write.get());
    SpawnOptions o = sh("echo to-three >&3; echo to-four >&4");
    o.fds = {{3, 4}, {4, 3}};
    EXPECT_EQ(exit_code_of(run_capture(o).status), 0);
  }
  // The child's 4 was our 3 (pipe a), its 3 our 4 (pipe b).
  EXPECT_EQ(drain(*a), "to-four\n");
  EXPECT_EQ(drain(*b), "to-three\n");
}

TEST(Spawn, OneSourceToSeveralNumbers) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  SpawnOptions o = sh("echo five >&5; echo six >&6");
  o.fds = {{p->write.get(), 5}, {p->write.get(), 6}};
  EXPECT_EQ(exit_code_of(run_capture(o).status), 0);
  EXPECT_EQ(drain(*p), "five\nsix\n");
}

// A source that is not close-on-exec (as the seccomp memfd is) shows up in
// the child only at its target number.
TEST(Spawn, MovedSourceIsNotLeftAtItsOldNumber) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  const int inheritable = ::fcntl(p->write.get(), F_DUPFD, 20);
  ASSERT_GE(inheritable, 20);
  SpawnOptions o =
      sh(R"(for n in "$@"; do if [ -e /proc/$$/fd/$n ]; then echo "$n open"; else echo "$n closed"; fi; done)",
         {"sh", "7", std::to_string(inheritable), std::to_string(p->read.get())});
  o.fds = {{inheritable, 7}};
  const Output r = run_capture(o);
  ::close(inheritable);
  EXPECT_EQ(r.out,
            "7 open\n" + std::to_string(inheritable) + " closed\n" + std::to_string(p->read.get()) + " closed\n");
}

// Whatever this process holds open without close-on-exec (as a launcher
// inherits descriptors from whoever started it) stays out of the child: it
// has 0, 1, 2 and the moved targets, nothing else, a directory neither.
TEST(Spawn, ChildHasOnlyStdioAndTheMovedDescriptors) {
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  const UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY));  // inheritable on purpose
  const UniqueFd file(::open("/dev/null", O_RDONLY));
  const UniqueFd high(::fcntl(file.get(), F_DUPFD, 300));
  ASSERT_TRUE(root.valid() && file.valid() && high.valid());
  SpawnOptions o = sh("ls -v /proc/$$/fd");
  o.fds = {{p->write.get(), 7}, {p->write.get(), 40}};
  EXPECT_EQ(run_capture(o).out, "0\n1\n2\n7\n40\n");
  // Without moves as well.
  EXPECT_EQ(run_capture(sh("ls -v /proc/$$/fd")).out, "0\n1\n2\n");
}

std::string status_line(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "<missing>";
  const auto start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {
  }, old_int{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  SpawnOptions o;
  o.program = "/bin/cat";
  o.argv = {"cat", "/proc/self/status"};
  const Output child = run_capture(o);
  const std::string ours = read_to_end(open_fd("/proc/thread-self/status", O_RDONLY)->get()).value_or("");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  // The test's own state really was changed, so the child's is not by luck.
  EXPECT_NE(status_line(ours, "SigIgn"), "0000000000000000");
  EXPECT_NE(status_line(ours, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_line(child.out, "SigIgn"), "0000000000000000");
  EXPECT_EQ(status_line(child.out, "SigBlk"), "0000000000000000");
}

// The child runs in the spawner's memory until it executes: everything it
// changes on its way (dispositions, mask, session, descriptors, limits) must
// be its own, whether it reaches its exec or fails on the way.
void count_signal(int) {}
TEST(Spawn, TheSpawnersOwnStateIsLeftAlone) {
  struct sigaction handler {};
  handler.sa_handler = count_signal;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr2 {
  }, old_int{};
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // Open without close-on-exec: the child marks all of its own.
  const UniqueFd plain(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(plain.valid());
  auto state = [&] {
    struct sigaction usr2 {
    }, sigint{};
    ::sigaction(SIGUSR2, nullptr, &usr2);
    ::sigaction(SIGINT, nullptr, &sigint);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return std::vector<long>{usr2.sa_handler == count_signal,
                             sigint.sa_handler == SIG_IGN,
                             sigismember(&mask, SIGUSR1),
                             ::fcntl(plain.get(), F_GETFD),
                             ::getsid(0),
                             ::getpgrp(),
                             static_cast<long>(files.rlim_cur)};
  };
  const std::vector<long> before = state();
  struct Row {
    const char* name;
    std::string program;
  };
  const Row rows[] = {{"the child executes", "/bin/true"}, {"its exec fails", "/nonexistent/program"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions o;
    o.program = row.program;
    o.argv = {"x"};
    o.new_session = true;
    o.fds = {{plain.get(), 9}};
    o.limits = {{RLIMIT_NOFILE, 64, 64}};
    auto spawned = spawn(o);
    if (spawned) (void)spawned->child.wait();
    EXPECT_EQ(state(), before);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
}

// Once the launcher has raised its soft descriptor limit, its children start
// with the one it was started with, unless they ask for their own. Run in a
// child of its own, whose limits nothing else shares.
TEST(Spawn, ChildrenGetTheStartDescriptorLimitBack) {
  const std::string got = vemo::testing::in_child_within(std::chrono::seconds(20), [] {
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max <= 256) return std::string("hard limit too low for the test");
    lim.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit failed");
    raise_descriptor_limit();
    struct rlimit raised {};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    const std::string hard = std::to_string(lim.rlim_max);
    std::string out = raised.rlim_cur == lim.rlim_max ? "launcher: hard\n" : "launcher: not raised\n";
    SpawnOptions plain = sh("echo \"child: $(ulimit -Sn) $(ulimit -Hn)\"");
    out += run_capture(plain).out;
    SpawnOptions own = plain;
    own.limits = {{RLIMIT_NOFILE, 1024, 1024}};
    out += run_capture(own).out;
    // Nothing left to restore when soft already was hard.
    raise_descriptor_limit();
    out += run_capture(plain).out;
    return out + "hard " + hard;
  });
  const std::string hard = got.substr(got.rfind(' ') + 1);
  EXPECT_EQ(got, "launcher: hard\nchild: 256 " + hard + "\nchild: 1024 1024\nchild: 256 " + hard + "\nhard " + hard);
}

// pid, process group and session id from /proc/<pid>/stat text.
struct Ids {
  long pid = 0, pgrp = 0, session = 0;
};
Ids ids_of(const std::string& stat) {
  Ids ids;
  ids.pid = std::strtol(stat.c_str(), nullptr, 10);
  const auto close = stat.rfind(')');
  char state = 0;
  long ppid = 0;
  std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &ids.pgrp, &ids.session);
  return ids;
}

TEST(Spawn, SessionAndProcessGroup) {
  struct Row {
    const char* name;
    bool new_session;
    bool new_process_group;
    bool own_group;
    bool own_session;
  };
  const Row rows[] = {
      {"the launcher's group and session", false, false, false, false},
      {"a group of its own", false, true, true, false},
      {"a session of its own", true, false, true, true},
      {"a session wins over a group", true, true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions o;
    o.program = "/bin/cat";
    o.argv = {"cat", "/proc/self/stat"};
    o.new_session = row.new_session;
    o.new_process_group = row.new_process_group;
    const Ids ids = ids_of(run_capture(o).out);
    ASSERT_GT(ids.pid, 0);
    EXPECT_EQ(ids.pgrp, row.own_group ? ids.pid : ::getpgrp());
    EXPECT_EQ(ids.session, row.own_session ? ids.pid : ::getsid(0));
  }
}

// A child whose spawner dies: the test adopts the orphan (as a subreaper)
// and sees how it ended.
TEST(Spawn, ChildEndsWithItsSpawner) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Row {
    const char* name;
    std::optional<int> parent_death_signal;  // nullopt: the default
    int ended_by;                            // 0: still running
  };
  const Row rows[] = {
      {"killed by default", std::nullopt, SIGKILL},
      {"asked to end", SIGTERM, SIGTERM},
      {"left running", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = make_pipe();
    ASSERT_TRUE(report);
    const pid_t spawner = ::fork();
    ASSERT_GE(spawner, 0);
    if (spawner == 0) {
      SpawnOptions o = sh("exec sleep 30");
      if (row.parent_death_signal) o.parent_death_signal = *row.parent_death_signal;
      auto s = spawn(o);
      const pid_t pid = s ? s->child.release() : -1;
      (void)!::write(report->write.get(), &pid, sizeof pid);
      ::_exit(0);
    }
    report->write.reset();
    pid_t child = -1;
    ASSERT_TRUE(read_exact(report->read.get(), std::span(reinterpret_cast<char*>(&child), sizeof child)));
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(spawner, &status, 0), spawner);
    // Orphaned now, and ours to reap.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(row.ended_by == 0 ? 300 : 2000);
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
      reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (row.ended_by == 0) {
      EXPECT_EQ(reaped, 0) << "the child should have outlived its spawner";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      continue;
    }
    ASSERT_EQ(reaped, child) << "the child outlived its spawner";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), row.ended_by);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Under a guard the spawner waits for the guard, which says how the child
// ended and ends the same way itself; a child that cannot be started is an
// error as without the guard.
TEST(Spawn, AGuardedChildsStatusIsTheGuards) {
  struct Row {
    const char* name;
    std::string script;
    bool exited;
    int code_or_signal;
  };
  const Row rows[] = {
      {"exits with 3", "exit 3", true, 3},
      {"killed by SIGTERM", "kill -TERM $$", false, SIGTERM},
      {"killed by SIGKILL", "kill -KILL $$", false, SIGKILL},
  };
  for (const auto& r : rows) {
    SpawnOptions o = sh(r.script);
    o.guarded = true;
    auto s = spawn(o);
    ASSERT_TRUE(s) << r.name << ": " << s.error().message();
    EXPECT_FALSE(s->child.running()) << r.name;
    EXPECT_GT(s->guarded.pid(), 0) << r.name;
    EXPECT_NE(s->guarded.pid(), s->guarded.guard_pid()) << r.name;
    // The guard's own end, seen before it is reaped.
    siginfo_t guard{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s->guarded.guard_pid()), &guard, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(guard.si_code, r.exited ? CLD_EXITED : CLD_KILLED) << r.name;
    EXPECT_EQ(guard.si_status, r.code_or_signal) << r.name;
    const auto status = wait_status(*s);
    ASSERT_TRUE(status) << r.name;
    if (r.exited) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == r.code_or_signal) << r.name << ": " << *status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == r.code_or_signal) << r.name << ": " << *status;
    }
  }
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  missing.argv = {"program"};
  missing.guarded = true;
  auto s = spawn(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().raw_os_error(), ENOENT);
}

// A spawner killed outright: its guarded child ends, and so does what the
// child started and left, here a process whose parent is gone by then and
// one whose parent still waits for it.
TEST(Spawn, AGuardedChildAndWhatItLeftEndWithTheSpawner) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto report = make_pipe();
  ASSERT_TRUE(report);
  const pid_t spawner = ::fork();
  ASSERT_GE(spawner, 0);
  if (spawner == 0) {
    // The orphan's parent ends at once; the child then waits on a sleep.
    SpawnOptions o = sh("sh -c 'sleep 30 &' ; sleep 30 & echo started; wait");
    o.parent_death_signal = 0;
    o.out = Stdio::Pipe;
    o.guarded = true;
    auto s = spawn(o);
    if (!s) ::_exit(1);
    char line[8];
    if (!read_exact(s->stdout_pipe.get(), line)) ::_exit(2);
    (void)!::write(report->write.get(), "r", 1);
    ::pause();
    ::_exit(0);
  }
  report->write.reset();
  char ready = 0;
  ASSERT_EQ(::read(report->read.get(), &ready, 1), 1);
  ::kill(spawner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(spawner, &status, 0), spawner);
  // Everything comes back to this process when its parent goes: the guard,
  // and anything the guard left.
  std::vector<pid_t> left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    std::ifstream listed("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    left.clear();
    for (pid_t pid; listed >> pid;) left.push_back(pid);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(left, std::vector<pid_t>{}) << "processes of the guarded child outlived its spawner";
}

// Whether `pid` is a child of this process, from the kernel's lists.
bool is_child(pid_t pid) {
  std::ifstream listed("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t c; listed >> c;) {
    if (c == pid) return true;
  }
  return false;
}

// A guard killed outright, or a guarded child dropped while it runs: the
// spawner, a subreaper, ends the child and what the child started and
// left, here a process whose parent still waits for it and one whose
// parent is gone by then. A child that the spawner started itself beside
// them is not taken for one of theirs.
TEST(Spawn, WhatAKilledGuardLeftIsEndedByTheSpawner) {
  struct Row {
    const char* name;
    std::string script;   // prints the pids to look for, on one line
    bool kill_the_guard;  // else the guarded child is dropped
  };
  const Row rows[] = {
      {"guard killed, a process of the child's running", "sleep 30 >/dev/null 2>&1 & echo \"$$ $!\"; wait", true},
      {"guard killed, an orphan of the child's running",
       "o=$(sh -c 'sleep 30 >/dev/null 2>&1 & echo $!'); echo \"$$ $o\"; exec sleep 30 >/dev/null 2>&1", true},
      {"dropped while it runs", "sleep 30 >/dev/null 2>&1 & echo \"$$ $!\"; wait", false},
  };
  auto beside = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(beside) << beside.error().message();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SpawnOptions o = sh(r.script);
    o.out = Stdio::Pipe;
    o.guarded = true;
    auto s = spawn(o);
    ASSERT_TRUE(s) << s.error().message();
    std::string line;
    for (char c = 0; read_exact(s->stdout_pipe.get(), std::span(&c, 1)) && c != '\n';) line += c;
    std::istringstream listed(line);
    std::vector<pid_t> theirs;
    for (pid_t pid; listed >> pid;) theirs.push_back(pid);
    ASSERT_EQ(theirs.size(), 2u) << line;
    ASSERT_EQ(theirs[0], s->guarded.pid());
    if (r.kill_the_guard) {
      ASSERT_EQ(::kill(s->guarded.guard_pid(), SIGKILL), 0);
      auto end = s->guarded.wait();
      ASSERT_TRUE(end) << end.error().message();
      const auto* guard = std::get_if<GuardedEnd::Guard>(&end->how);
      ASSERT_NE(guard, nullptr) << "a killed guard said how the child ended";
      EXPECT_TRUE(WIFSIGNALED(guard->wait_status) && WTERMSIG(guard->wait_status) == SIGKILL) << guard->wait_status;
    } else {
      const Spawned dropped = std::move(*s);
    }
    for (const pid_t pid : theirs) {
      EXPECT_FALSE(is_child(pid)) << pid << " is left";
      EXPECT_EQ(::kill(pid, 0), -1) << pid << " still runs";
    }
    EXPECT_TRUE(beside->child.try_wait().value_or(std::optional<int>(-1)) == std::nullopt)
        << "the spawner's own child was ended too";
  }
}

// A guard killed just after its child executed, before the guard could
// say so: a tracer stops the guard as its child's exec completes (the end
// of the vfork) and kills it there. The spawner still gets the child as
// started, waiting for it says that the guard ended, and nothing of the
// child's is left.
TEST(Spawn, AGuardKilledAsItsChildExecutesStillGivesTheChild) {
  auto go = make_pipe();
  auto said = make_pipe();
  ASSERT_TRUE(go && said);
  const pid_t spawner = ::fork();
  ASSERT_GE(spawner, 0);
  if (spawner == 0) {
    go->write.reset();
    said->read.reset();
    char c = 0;
    if (::read(go->read.get(), &c, 1) != 1) ::_exit(1);
    SpawnOptions o = sh("sleep 30 >/dev/null 2>&1 & wait");
    o.guarded = true;
    auto s = spawn(o);
    std::string line = s ? "started" : "refused: " + s.error().message();
    if (s) {
      auto end = s->guarded.wait();
      const auto* guard = end ? std::get_if<GuardedEnd::Guard>(&end->how) : nullptr;
      line += guard != nullptr && WIFSIGNALED(guard->wait_status)
                  ? ", the guard killed by " + std::to_string(WTERMSIG(guard->wait_status))
                  : ", not the guard's end";
    }
    std::ifstream listed("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    int left = 0;
    for (pid_t pid; listed >> pid;) ++left;
    line += ", " + std::to_string(left) + " left";
    (void)write_all(said->write.get(), line);
    ::_exit(0);
  }
  go->read.reset();
  said->write.reset();
  if (::ptrace(PTRACE_SEIZE, spawner, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORKDONE) != 0) {
    const int err = errno;
    ::kill(spawner, SIGKILL);
    ::waitpid(spawner, nullptr, 0);
    GTEST_SKIP() << "this kernel does not let a process trace its child: " << std::strerror(err);
  }
  ASSERT_TRUE(write_all(go->write.get(), "g"));
  // The spawner and the guard it forks stop at their events; every other
  // stop goes on with its signal.
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t who = ::waitpid(-1, &status, __WALL);
    ASSERT_GT(who, 0) << std::strerror(errno);
    if (!WIFSTOPPED(status)) {
      if (who == spawner) break;
      continue;
    }
    const int event = status >> 16;
    if (event == PTRACE_EVENT_VFORK_DONE && who != spawner) {
      ASSERT_EQ(::kill(who, SIGKILL), 0);
      killed = true;
      continue;
    }
    const int deliver = event == 0 ? WSTOPSIG(status) : 0;
    ::ptrace(PTRACE_CONT, who, nullptr, deliver);
  }
  EXPECT_TRUE(killed) << "the guard never stopped as its child executed";
  EXPECT_EQ(read_to_end(said->read.get()).value_or(""), "started, the guard killed by 9, 0 left");
}

// A descriptor of a thread reached through a pidfd of that thread: the
// thread's own pidfd reaches the thread's table, and one opened through the
// thread's group (for kernels without thread pidfds) reaches it only when
// the thread shares its group's table.
TEST(ThreadPidfd, ReachesTheDescriptorsOfTheThread) {
  const long probe = ::syscall(SYS_pidfd_open, ::getpid(), O_EXCL);
  const bool thread_pidfds = probe >= 0;
  if (probe >= 0) ::close(static_cast<int>(probe));
  if (!thread_pidfds) std::printf("this kernel has no thread pidfds (PIDFD_THREAD, Linux 6.9)\n");
  struct Row {
    const char* name;
    bool second_thread;
    bool own_table;  // the thread unshares its descriptor table
  };
  const Row rows[] = {
      {"the main thread", false, false},
      {"a second thread", true, false},
      {"a second thread with a descriptor table of its own", true, true},
  };
  struct Way {
    const char* name;
    std::expected<UniqueFd, IoError> (*open)(pid_t);
    bool reaches_an_own_table;
  };
  const Way ways[] = {
      {"the thread's pidfd", open_pidfd_of_thread, thread_pidfds},
      {"through its group", open_group_pidfd_of_thread, false},
  };
  for (const auto& r : rows) {
    // The thread opens a file, says its number, inode and tid, and stays
    // until the test is done with it.
    struct Marker {
      pid_t tid = -1;
      int fd = -1;
      ino_t inode = 0;
    };
    std::promise<Marker> opened;
    std::promise<void> done;
    auto open_marker = [&] {
      if (r.own_table) ::unshare(CLONE_FILES);
      Marker m;
      m.tid = ::gettid();
      m.fd = ::memfd_create("marker", MFD_CLOEXEC);
      struct stat st {};
      ::fstat(m.fd, &st);
      m.inode = st.st_ino;
      opened.set_value(m);
    };
    std::thread second;
    if (r.second_thread) {
      second = std::thread([&] {
        open_marker();
        done.get_future().wait();
      });
    } else {
      open_marker();
    }
    const Marker m = opened.get_future().get();
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(r.name) + ", " + w.name);
      const bool reaches = !r.own_table || w.reaches_an_own_table;
      auto pidfd = w.open(m.tid);
      if (!reaches && !pidfd) continue;
      ASSERT_TRUE(pidfd) << pidfd.error().message();
      const UniqueFd got(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd->get(), m.fd, 0)));
      struct stat st {};
      const bool same = got && ::fstat(got.get(), &st) == 0 && st.st_ino == m.inode;
      EXPECT_EQ(same, reaches);
    }
    if (r.second_thread) {
      done.set_value();
      second.join();
    }
    // The own table goes with its thread; a shared one keeps the marker.
    if (!r.own_table) ::close(m.fd);
  }
}

// Starts `script` with standard output on a pipe and waits for its first
// line, so that its traps are in place before the test acts.
Spawned start_ready(const std::string& script) {
  SpawnOptions o = sh(script);
  o.out = Stdio::Pipe;
  auto s = spawn(o);
  if (!s) std::abort();
  char line[6];
  if (!read_exact(s->stdout_pipe.get(), line)) std::abort();
  if (std::string(line, 6) != "ready\n") std::abort();
  return std::move(*s);
}

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(ChildProcess, TerminateSendsSigtermFirst) {
  Spawned s = start_ready("trap 'kill $!; echo term; exit 0' TERM; echo ready; sleep 60 >/dev/null 2>&1 & wait");
  const pid_t pid = s.child.pid();
  s.child.terminate();
  EXPECT_FALSE(s.child.running());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(read_to_end(s.stdout_pipe.get()).value_or(""), "term\n");
}

TEST(ChildProcess, ChildIgnoringSigtermGetsSigkillAfterTheGrace) {
  Spawned s = start_ready("trap '' TERM; echo ready; exec sleep 60");
  const pid_t pid = s.child.pid();
  const auto grace = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  s.child.terminate(grace);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(s.child.running());
  EXPECT_TRUE(gone(pid));
  EXPECT_GE(took, grace);
  EXPECT_EQ(read_to_end(s.stdout_pipe.get()).value_or("x"), "");
}

// A child in a group of its own goes with what it started, also a member
// that ignores SIGTERM, and one still there when the child itself ended at
// SIGTERM; a child in the spawner's group takes nothing with it. The test
// adopts the orphans (as a subreaper) to see which of them still run.
TEST(ChildProcess, TerminateEndsTheGroupTheChildLeads) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Row {
    const char* name;
    bool own_group;
    const char* member;  // how the member the child starts sets itself up
    bool member_ends;
  };
  const Row rows[] = {
      {"own group, a member that ends at SIGTERM", true, "", true},
      {"own group, a member that ignores SIGTERM", true, "trap '' TERM; ", true},
      {"the spawner's group", false, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The member says its pid once it is set up.
    SpawnOptions o = sh(std::string("sh -c \"") + row.member +
                        "echo \\$\\$; exec sleep 60\" </dev/null 2>/dev/null & exec sleep 60");
    o.out = Stdio::Pipe;
    o.new_process_group = row.own_group;
    auto s = spawn(o);
    ASSERT_TRUE(s) << s.error().message();
    std::string line;
    char c = 0;
    while (read_exact(s->stdout_pipe.get(), std::span(&c, 1)) && c != '\n') line += c;
    const pid_t member = std::stoi(line);
    s->child.terminate(std::chrono::milliseconds(200));
    EXPECT_FALSE(s->child.running());
    bool ended = false;
    for (int i = 0; i < (row.member_ends ? 250 : 1) && !ended; ++i) {
      ended = ::waitpid(member, nullptr, WNOHANG) == member;
      if (!ended && row.member_ends) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ended, row.member_ends);
    if (!ended) {
      ::kill(member, SIGKILL);
      ::waitpid(member, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, TryWaitThenWait) {
  Spawned s = start_ready("echo ready; exec sleep 60");
  auto early = s.child.try_wait();
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  ASSERT_EQ(::kill(s.child.pid(), SIGKILL), 0);
  auto status = s.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(s.child.running());
  // Reaped: nothing left to wait for.
  EXPECT_FALSE(s.child.try_wait().has_value());
}

}  // namespace
}  // namespace vemo

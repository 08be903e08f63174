// bench/launch: what the launcher costs on top of bubblewrap itself, and
// what mounting and verifying a runtime bundle costs.
//
// One run captures the exact bubblewrap argument vectors the launcher builds
// for the launch-probe payload (without a runtime bundle, with a small one
// holding copies of the host's loader and C library, and with one of 10,000
// files more), through a recorder standing in for bubblewrap, as the user
// the launches run as. It then times, interleaved, at least 30 rounds of:
// `vemo-launcher run` and bare bubblewrap with the captured vector, for each
// bundle; the launch without a bundle with the launcher's standard streams
// on a pseudo-terminal of the bench's own (a launch from a terminal);
// bubblewrap with the vector whose command is the probe itself instead of
// the exec stage (what the exec stage costs); bubblewrap with the same
// vector started by a static program that only spawns it and waits (the
// least a launcher that stays to wait can cost); `vemo-launcher --help` and
// a static hello world. Every figure is printed beside its anchor from the
// same rounds, with the ratio and the target. As root the whole set runs
// twice: as root, and dropped to uid 65534 with no supplementary group, as
// the launcher's users run it.
//
// The guard's own cost: guard-cost, beside this bench, spawns a static
// program through the spawn helper guarded and unguarded, in rounds of its
// own, from a process holding the launcher's anonymous memory (see there).
//
// A runtime bundle's launch on a full desktop: the same rounds also time, in
// mount namespaces of the bench's own where /usr/lib holds 600 entries (the
// host's own and empty directories, shown by one read-only overlay over
// /usr/lib, so that these hosts differ from this one in the number of
// entries and not in the number of mounts), bare bubblewrap
// with and without the bundle's vector and `vemo-launcher run` with the
// loader bundle; once with no /usr/lib/vemo-runtime among the entries and
// once with one (a host with system bundles). The bench switches between
// the namespaces between runs, so that every figure has its anchor from
// the same rounds.
//
// Where the time goes: rounds of their own, after the timed ones, run the
// launches again while the kernel records their process tree's forks,
// executions and ends (kernel_trace.h; needs root and tracefs), and cut
// each launch into its phases (phases.h): the launcher before the spawn,
// the guard, bubblewrap's set-up, the exec stage, the app, and their ends.
// The medians are printed as a table beside bare bubblewrap's own.
//
// The launcher's own peak RSS is read from its /proc status at its exit
// (under ptrace, in runs of their own): the rusage of a waited-for process
// also holds the peak of the children it waited for, bubblewrap's.
//
//   launch-bench [rounds, default 30]
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "kernel_trace.h"
#include "manifest/manifest.h"
#include "phases.h"
#include "run/driver.h"
#include "run/seccomp_fd.h"
#include "runtime_bundle/bundle.h"
#include "runtime_bundle/internal.h"
#include "terminal.h"
#include "toml_bind/toml_bind.h"

namespace {

namespace fs = std::filesystem;
using vemo::testing::TempDir;
namespace bundle = vemo::launcher::bundle;

constexpr int kBigBundleFiles = 10000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "launch-bench: %s\n", what.c_str());
  std::exit(1);
}

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int seccomp_fd = -1;  // placed on 16, rewound before each run
  // The slave end of a pseudo-terminal: the standard streams, and the
  // controlling terminal of a session of the run's own, as a terminal's
  // shell would give them. -1: /dev/null.
  int terminal = -1;
  // A session of the run's own (always with a terminal). A new session is
  // also a scheduling group of its own where the kernel groups by session:
  // the launch from a terminal is compared with a launch that has one too.
  bool own_session = false;
};

// In the child: standard streams on /dev/null (or the terminal), the
// seccomp program on 16, and, as root, the unprivileged uid with no
// supplementary group left.
void child_setup(const Command& c, uid_t uid) {
  int streams = c.terminal;
  if ((c.own_session || streams >= 0) && setsid() < 0) _exit(122);
  if (streams >= 0) {
    if (ioctl(streams, TIOCSCTTY, 0) != 0) _exit(122);
  } else {
    streams = open("/dev/null", O_RDWR);
  }
  dup2(streams, 0);
  dup2(streams, 1);
  dup2(streams, 2);
  if (c.seccomp_fd >= 0) dup2(c.seccomp_fd, 16);
  if (getuid() == 0 && uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
}

struct Exec {
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
  explicit Exec(const Command& c) : argv_s{c.program}, env_s(c.env) {
    argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Wall time of one run in milliseconds; dies when it does not exit 0.
double time_run(const Command& c, uid_t uid) {
  Exec e(c);
  if (c.seccomp_fd >= 0) lseek(c.seccomp_fd, 0, SEEK_SET);  // bubblewrap reads it from the start
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    child_setup(c, uid);
    execve(c.program.c_str(), e.argv.data(), e.envp.data());
    _exit(124);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("{} {} ended with wait status {}", c.program, c.args.empty() ? "" : c.args[0], status));
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The process tree of one run of `c`, as the kernel recorded it: the child
// waits until the trace follows it before it executes.
std::vector<vemo::bench::ProcessEvent> traced_run(const Command& c, uid_t uid, vemo::bench::KernelTrace& trace,
                                                  pid_t& root) {
  Exec e(c);
  if (c.seccomp_fd >= 0) lseek(c.seccomp_fd, 0, SEEK_SET);
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    child_setup(c, uid);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(121);
    execve(c.program.c_str(), e.argv.data(), e.envp.data());
    _exit(124);
  }
  close(go[0]);
  trace.follow(pid);
  if (write(go[1], "x", 1) != 1) die("cannot start the traced run");
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto events = trace.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("traced {} ended with wait status {}", c.program, status));
  }
  root = pid;
  return events;
}

struct MemoryAtExit {
  long peak_kib = -1;  // VmHWM
  long anon_kib = -1;  // RssAnon
};

MemoryAtExit memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  MemoryAtExit m;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) m.peak_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) m.anon_kib = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return m;
}

// The memory of the process `c` starts, itself alone: traced, it stops
// just before it exits, while its memory is still there to be read.
MemoryAtExit own_memory(const Command& c, uid_t uid) {
  Exec e(c);
  const pid_t pid = fork();
  if (pid == 0) {
    child_setup(c, uid);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(123);
    execve(c.program.c_str(), e.argv.data(), e.envp.data());
    _exit(124);
  }
  MemoryAtExit peak;
  int status = 0;
  bool options_set = false;
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (!options_set && WSTOPSIG(status) == SIGTRAP) {
      // The stop after execve: from here on only the exit is reported.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = memory_of(pid);
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak.peak_kib < 0 || peak.anon_kib < 0) {
    die(fmt::format("the traced {} run ended with wait status {}", c.program, status));
  }
  return peak;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> read_nul_separated(const std::string& path) {
  const std::string s = vemo::testing::read_file(path);
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// An unsigned bundle in `dir` holding copies of the host's loader, at the
// path programs name it by, and of its C library, and `extra` small files
// more.
void write_bundle(const std::string& dir, int extra) {
#if defined(__x86_64__)
  const std::pair<std::string, std::string> host_files[] = {
      {"/lib64/ld-linux-x86-64.so.2", "lib/lib64/ld-linux-x86-64.so.2"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "lib/lib/x86_64-linux-gnu/libc.so.6"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "lib/libc.so.6"}};
#else
  const std::pair<std::string, std::string> host_files[] = {
      {"/lib/ld-linux-aarch64.so.1", "lib/lib/ld-linux-aarch64.so.1"},
      {"/lib/aarch64-linux-gnu/libc.so.6", "lib/lib/aarch64-linux-gnu/libc.so.6"},
      {"/lib/aarch64-linux-gnu/libc.so.6", "lib/libc.so.6"}};
#endif
  std::vector<std::string> rels;
  for (const auto& [host, rel] : host_files) {
    const fs::path to = fs::path(dir) / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(host, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    rels.push_back(rel);
  }
  for (int i = 0; i < extra; ++i) {
    const std::string sub = fmt::format("lib/share/d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(fs::path(dir) / sub);
    rels.push_back(fmt::format("{}/f{:05}.dat", sub, i));
    vemo::testing::write_file(dir + "/" + rels.back(), std::string(256 + i % 2048, static_cast<char>('a' + i % 26)));
  }
  std::vector<bundle::BundleFile> listed;
  std::string toml;
  for (const auto& rel : rels) {
    auto h = bundle::hash_file(dir + "/" + rel);
    if (!h) die("hash " + rel + ": " + h.error().message());
    listed.push_back({rel, h->hex, h->bytes});
    toml += fmt::format("\n[[files]]\npath = \"{}\"\nhash = \"{}\"\nsize = {}\n", rel, h->hex, h->bytes);
  }
  vemo::testing::write_file(dir + "/bundle.toml", "version = \"1\"\narch = \"host\"\nroot_hash = \"" +
                                                      bundle::root_hash(listed) + "\"\n" + toml);
}

constexpr int kFullUsrLibEntries = 600;

void enter(int ns_fd) {
  if (setns(ns_fd, CLONE_NEWNS) != 0) die(std::string("setns: ") + std::strerror(errno));
}

// A mount namespace, made from the one `from` names, whose /usr/lib holds
// kFullUsrLibEntries entries: the host's own and empty directories, among
// them vemo-runtime when `runtime_dir`. It is one read-only overlay over
// /usr/lib, whose lower layers are a directory of the empty entries (in
// `scratch`, on the file system the bench's temporary directory is on) and
// the host's /usr/lib: the host's entries stay what they are, and the
// namespace has exactly one mount more than this host. Bubblewrap's
// recursive binds copy every mount below what they bind, so a host built
// from a bind per entry would measure how many mounts it has, not how many
// entries. Returns a descriptor of it; the bench is back in `from`.
int full_usr_lib_namespace(int from, const std::string& scratch, bool runtime_dir) {
  enter(from);
  if (unshare(CLONE_NEWNS) != 0) die(std::string("unshare: ") + std::strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("cannot make the mounts private");
  fs::create_directories(scratch);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/usr/lib")) ++entries;
  if (runtime_dir && !fs::exists("/usr/lib/vemo-runtime")) {
    fs::create_directory(scratch + "/vemo-runtime");
    ++entries;
  }
  for (int i = 0; entries < kFullUsrLibEntries; ++i) {
    const std::string name = fmt::format("empty-{:03}", i);
    if (fs::exists("/usr/lib/" + name)) continue;
    fs::create_directory(scratch + "/" + name);
    ++entries;
  }
  // No upper layer: nothing written there, and nothing copied up. The
  // option text separates with ',' and ':', which a layer's path must not hold.
  if (scratch.find_first_of(",:\\") != std::string::npos) die("no overlay layer can be named by " + scratch);
  const std::string options = fmt::format("lowerdir={}:/usr/lib", scratch);
  if (mount("overlay", "/usr/lib", "overlay", MS_RDONLY, options.c_str()) != 0) {
    die(std::string("cannot mount an overlay over /usr/lib: ") + std::strerror(errno));
  }
  if (std::distance(fs::directory_iterator("/usr/lib"), fs::directory_iterator()) != kFullUsrLibEntries) {
    die("the overlay over /usr/lib does not hold the entries it was made with");
  }
  const int fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open the mount namespace");
  enter(from);
  return fd;
}

// The fastest of `n` in-process runs, in milliseconds.
double best_ms(int n, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void print_ratio(const std::string& what, double figure, const std::string& anchor_name, double anchor,
                 std::optional<double> max_ratio) {
  const double r = figure / anchor;
  std::string target = "no target";
  if (max_ratio) target = fmt::format("target <= {:.2f}: {}", *max_ratio, r <= *max_ratio ? "met" : "MISSED");
  std::printf("  %-34s %8.2f ms   %-30s %8.2f ms   %6.3fx  (%s)\n", what.c_str(), figure, anchor_name.c_str(), anchor,
              r, target.c_str());
}

// A figure whose target is a number of milliseconds over its anchor.
void print_difference(const std::string& what, double figure, const std::string& anchor_name, double anchor,
                      double max_ms) {
  const double d = figure - anchor;
  std::printf("  %-34s %8.2f ms   %-30s %8.2f ms   %+6.3f ms  (target <= %.2f ms: %s)\n", what.c_str(), figure,
              anchor_name.c_str(), anchor, d, max_ms, d <= max_ms ? "met" : "MISSED");
}

// Runs `argv` as `uid` and returns what it printed on its standard output.
std::string output_of(const std::vector<std::string>& argv, uid_t uid) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  std::vector<std::string> copy = argv;
  std::vector<char*> a;
  for (auto& s : copy) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (getuid() == 0 && uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    execv(a[0], a.data());
    _exit(124);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} ended with wait status {}", argv[0], status));
  return text;
}

// Whatever a run left on the master end of its terminal.
void drain(int master) {
  char buf[4096];
  while (read(master, buf, sizeof buf) > 0) {
  }
}

// The medians of each phase over the traced runs of one kind of launch.
struct PhaseColumn {
  std::string name;
  std::vector<vemo::bench::LaunchPhases> runs;
};

void print_phases(const std::vector<PhaseColumn>& columns) {
  using P = vemo::bench::LaunchPhases;
  static const struct {
    const char* name;
    std::optional<double> P::*field;
  } rows[] = {
      {"launcher, until it spawns", &P::before_spawn},
      {"guard, until bubblewrap's clone", &P::guard_start},
      {"bubblewrap's process until exec", &P::child_to_bwrap},
      {"bubblewrap's set-up", &P::bwrap_setup},
      {"exec stage", &P::exec_stage},
      {"app (exit 0)", &P::app},
      {"bubblewrap's end after the app's", &P::bwrap_end},
      {"guard's end after bubblewrap's", &P::guard_end},
      {"launcher after the guard's end", &P::after_wait},
      {"total", &P::total},
  };
  std::printf("  %-34s", "phase (ms, medians)");
  for (const auto& c : columns) std::printf(" %12s", c.name.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    std::printf("  %-34s", row.name);
    for (const auto& c : columns) {
      std::vector<double> v;
      for (const auto& r : c.runs) {
        if (r.*row.field) v.push_back(*(r.*row.field));
      }
      if (v.size() * 2 < c.runs.size() || v.empty()) {
        std::printf(" %12s", "-");
      } else {
        std::printf(" %12.2f", median(v));
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(30, argc > 1 ? std::atoi(argv[1]) : 30);
  TempDir dir;
  const std::string launcher = vemo::testing::stage_launcher(dir.path());
  const std::string hello = vemo::testing::stage_program(VEMO_STATIC_HELLO, dir.path());
  const std::string spawn_and_wait = vemo::testing::stage_program(VEMO_SPAWN_AND_WAIT, dir.path());
  const std::string guard_cost = vemo::testing::stage_program(VEMO_GUARD_COST, dir.path());
  // Opened while the bench has one thread (it enters a mount namespace);
  // static, so that the instance goes away on every exit, die's too.
  static std::string no_trace;
  static std::optional<vemo::bench::KernelTrace> trace = vemo::bench::KernelTrace::open(no_trace);
  vemo::testing::make_dirs(dir.sub("pkg/payload/bin"));
  fs::copy_file(VEMO_LAUNCH_PROBE, dir.sub("pkg/payload/bin/probe"));
  chmod(dir.sub("pkg/payload/bin/probe").c_str(), 0755);
  const std::string manifest = dir.sub("pkg/manifest.toml");
  vemo::testing::write_file(manifest,
                            "package_id = \"org.example.bench\"\nversion = \"1\"\n[package]\nkind = \"service\"\n"
                            "[entrypoint]\nbin = \"bin/probe\"\ntype = \"cli\"\n");
  const std::string small_bundle = dir.sub("bundle");
  const std::string big_bundle = dir.sub("bundle-10k");
  write_bundle(small_bundle, 0);
  write_bundle(big_bundle, kBigBundleFiles);
  auto m = vemo::launcher::manifest::load(manifest);
  if (!m) die(m.error().message());
  // The same program for every user: the bench's environments name no package
  // entitled to a JIT.
  auto seccomp = vemo::launcher::run::prepare_seccomp(*m, vemo::env::Env{});
  if (!seccomp) die("cannot prepare the seccomp program");
  const std::string trust_list = dir.sub("no-trust-list");
  const std::string recorder = dir.sub("recorder");
  const std::string captured = dir.sub("captured");
  vemo::testing::write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + captured + "\n",
                            0755);

  // This host as it is, and the full desktops (needs root).
  const int plain_ns = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  struct FullHost {
    const char* name;
    int ns;
  };
  std::vector<FullHost> full_hosts;
  if (vemo::testing::is_root()) {
    full_hosts.push_back({"600 entries", full_usr_lib_namespace(plain_ns, dir.sub("usr-lib-600"), false)});
    full_hosts.push_back(
        {"600 entries and a vemo-runtime", full_usr_lib_namespace(plain_ns, dir.sub("usr-lib-600-rt"), true)});
  }

  std::vector<uid_t> users = {vemo::testing::test_uid()};
  if (vemo::testing::is_root()) users.insert(users.begin(), 0);
  std::printf("%d interleaved rounds, medians\n", rounds);

  for (const uid_t uid : users) {
    vemo::testing::UserWorld world(uid);
    std::vector<std::string> env = world.env_entries();
    env.push_back("NO_COLOR=1");
    env.push_back("VEMO_LOG=error");
    env.push_back("VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE=" + trust_list);
    vemo::env::Env world_env = world.env();
    world_env["VEMO_LOG"] = "error";
    world_env["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = trust_list;

    auto run_args = [&](const std::optional<std::string>& runtime) {
      std::vector<std::string> a = {"run", "--manifest", manifest, "--payload-root", dir.sub("pkg/payload")};
      if (runtime) a.insert(a.end(), {"--runtime", *runtime, "--allow-unsigned-runtime"});
      a.insert(a.end(), {"--service", "--", "exit", "0"});
      return a;
    };
    vemo::testing::chown_tree(world.root.path(), uid);
    vemo::testing::chown_tree(small_bundle, uid);
    vemo::testing::chown_tree(big_bundle, uid);
    // The driver, called with a recorder standing in for bubblewrap, builds
    // what `vemo-launcher run` builds: in a child as the user, since what it
    // prepares in the user's runtime directory (the links that show /usr/lib
    // around a bundle) is the user's own, and a vector built as root for
    // another user's runtime directory would be one no launch of theirs makes.
    auto capture = [&](const std::optional<std::string>& runtime) {
      vemo::launcher::run::LaunchRequest req;
      req.bwrap_program = recorder;
      req.launcher_exe = launcher;
      req.landlock = true;
      req.runtime = runtime;
      req.allow_unsigned_runtime = true;
      req.mode.v = vemo::launcher::run::LaunchMode::ManagedService{{"exit", "0"}};
      vemo::testing::write_file(captured, "");
      if (chown(captured.c_str(), uid, uid) != 0) die("cannot give " + captured + " to the user");
      const pid_t pid = fork();
      if (pid == 0) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
        if (auto r = vemo::launcher::run::launch(*m, dir.sub("pkg/payload"), req, world_env); !r) {
          std::fprintf(stderr, "launch-bench: %s\n", r.error().message().c_str());
          _exit(1);
        }
        _exit(0);
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        die(fmt::format("capturing the vector ended with wait status {}", status));
      }
      return read_nul_separated(captured);
    };
    const std::vector<std::string> bwrap_env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    const std::optional<std::string> bundles[] = {std::nullopt, small_bundle, big_bundle};
    std::vector<Command> launches, bares;
    for (const auto& b : bundles) {
      launches.push_back({launcher, run_args(b), env, -1});
      bares.push_back({"/usr/bin/bwrap", capture(b), bwrap_env, seccomp->fd.get()});
    }
    // On each full host: bare bubblewrap without and with the bundle, and
    // the launcher's bundle launch.
    struct OnFullHost {
      Command bare, bare_bundle;
      std::vector<double> t_bare, t_bare_bundle, t_launch;
    };
    std::vector<OnFullHost> on_full;
    for (const FullHost& h : full_hosts) {
      enter(h.ns);
      on_full.push_back({{"/usr/bin/bwrap", capture(std::nullopt), bwrap_env, seccomp->fd.get()},
                         {"/usr/bin/bwrap", capture(small_bundle), bwrap_env, seccomp->fd.get()},
                         {},
                         {},
                         {}});
      enter(plain_ns);
    }
    // The same sandbox with the probe as its command: the exec stage left out.
    Command no_stage = bares[0];
    const auto stage = std::find(no_stage.args.begin(), no_stage.args.end(), "__sandbox-exec");
    const auto dashes = std::find(stage, no_stage.args.end(), "--");
    if (stage == no_stage.args.end() || dashes == no_stage.args.end()) die("no exec stage in the captured vector");
    const std::string stage_name = fs::path(*(stage - 1)).filename().string();
    no_stage.args.erase(stage - 1, dashes + 1);
    // Bubblewrap, same vector, started by a program that does nothing else.
    Command waited = bares[0];
    waited.program = spawn_and_wait;
    waited.args.insert(waited.args.begin(), bares[0].program);
    const Command help{launcher, {"--help"}, env, -1};
    const Command hello_cmd{hello, {}, env, -1};
    // The launch without a bundle from a terminal: the user's, for as long
    // as the runs of this user last.
    vemo::testing::PseudoTerminal pty(uid);
    if (!pty.master.valid() || !pty.slave.valid()) die("no pseudo-terminal");
    fcntl(pty.master.get(), F_SETFL, fcntl(pty.master.get(), F_GETFL) | O_NONBLOCK);
    Command from_terminal = launches[0];
    from_terminal.terminal = pty.slave.get();
    Command own_session = launches[0];
    own_session.own_session = true;

    std::vector<std::vector<double>> l(3), b(3);
    std::vector<double> t_no_stage, t_waited, t_help, t_hello, t_terminal, t_session;
    for (int i = 0; i < rounds; ++i) {
      for (int k = 0; k < 3; ++k) {
        l[k].push_back(time_run(launches[k], uid));
        b[k].push_back(time_run(bares[k], uid));
        if (k == 0) {
          t_terminal.push_back(time_run(from_terminal, uid));
          drain(pty.master.get());
          t_session.push_back(time_run(own_session, uid));
        }
      }
      t_no_stage.push_back(time_run(no_stage, uid));
      t_waited.push_back(time_run(waited, uid));
      t_help.push_back(time_run(help, uid));
      t_hello.push_back(time_run(hello_cmd, uid));
      for (std::size_t h = 0; h < on_full.size(); ++h) {
        enter(full_hosts[h].ns);
        on_full[h].t_bare.push_back(time_run(on_full[h].bare, uid));
        on_full[h].t_bare_bundle.push_back(time_run(on_full[h].bare_bundle, uid));
        on_full[h].t_launch.push_back(time_run(launches[1], uid));
        enter(plain_ns);
      }
    }
    MemoryAtExit rss[3];
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) {
        const MemoryAtExit once = own_memory(launches[k], uid);
        rss[k].peak_kib = std::max(rss[k].peak_kib, once.peak_kib);
        rss[k].anon_kib = std::max(rss[k].anon_kib, once.anon_kib);
      }
    }
    // The guard's cost, from a process holding the anonymous memory of the
    // launch without a bundle.
    double guarded = 0, unguarded = 0;
    {
      const std::string out = output_of(
          {guard_cost, std::to_string(std::max(100, 3 * rounds)), std::to_string(rss[0].anon_kib), hello}, uid);
      if (std::sscanf(out.c_str(), "guarded %lf unguarded %lf", &guarded, &unguarded) != 2) {
        die("guard-cost printed " + out);
      }
    }

    // The phases, in traced rounds of their own.
    std::vector<PhaseColumn> phases;
    if (trace) {
      struct Traced {
        const char* name;
        const Command* command;
      };
      const Traced traced[] = {{"no bundle", &launches[0]},  {"loader", &launches[1]},  {"10,000 files", &launches[2]},
                               {"terminal", &from_terminal}, {"bare bwrap", &bares[0]}, {"bare, 10,000", &bares[2]}};
      for (const auto& t : traced) phases.push_back({t.name, {}});
      for (int i = 0; i < std::max(10, rounds / 2); ++i) {
        for (std::size_t k = 0; k < std::size(traced); ++k) {
          pid_t root = -1;
          const auto events = traced_run(*traced[k].command, uid, *trace, root);
          if (traced[k].command == &from_terminal) drain(pty.master.get());
          phases[k].runs.push_back(vemo::bench::launch_phases(events, root, stage_name, "probe"));
        }
      }
    }

    // In-process, as the launch does it, the two parts of verifying the
    // 10,000-file bundle that grow with it.
    const std::string toml_path = big_bundle + "/bundle.toml";
    auto read_toml = [&](auto parse) {
      return best_ms(5, [&] {
        auto text = vemo::launcher::toml_bind::read_utf8_file(toml_path, bundle::kMaxManifestSize);
        if (!text || !parse(*text)) die("bundle.toml does not read");
      });
    };
    const double read_launch = read_toml([](std::string_view t) { return bundle::parse_manifest(t); });
    const double read_generic = read_toml([](std::string_view t) { return bundle::read_manifest_generic(t); });
    bundle::BundleVerifyOptions options;
    options.require_signature = false;
    auto verify = [&](bool hash) {
      return best_ms(5, [&] {
        if (auto r = bundle::verify_bundle(big_bundle, options, hash); !r) die(r.error().message());
      });
    };
    const double verify_hashing = verify(true);
    const double verify_sizes = verify(false);

    const double mb = median(b[0]);
    const double mb_big = median(b[2]);
    std::printf("\nas uid %u%s\n", uid, uid == 0 ? " (root)" : ", no supplementary groups");
    print_ratio("vemo-launcher run", median(l[0]), "bare bubblewrap, same vector", mb, uid == 0 ? 1.30 : 1.24);
    // What the target leaves room for: a launcher that stays to wait for
    // bubblewrap costs at least one more process start, spawn and wait.
    print_ratio("  a static spawn-and-wait of it", median(t_waited), "bare bubblewrap, same vector", mb, std::nullopt);
    print_ratio("from a terminal", median(t_terminal), "the same launch without one", median(t_session), 1.05);
    print_difference("the guard's own cost", guarded, "the same spawn unguarded", unguarded, 0.5);
    print_ratio("with the loader bundle", median(l[1]), "bare bubblewrap, same vector", median(b[1]), 1.35);
    print_ratio("with the 10,000-file bundle", median(l[2]), "bare bubblewrap, same vector", mb_big, 2.4);
    // The general TOML reader is how every bundle.toml was read before the
    // direct reader; it still reads what the direct one leaves to it.
    print_ratio("  reading its bundle.toml", read_launch, "the general TOML reader", read_generic, 0.5);
    // Hashing many small files has its anchor in bench/bundle (b3sum).
    const double hashing = verify_hashing - verify_sizes;
    print_ratio("  hashing (verify minus size check)", hashing, "bare bubblewrap, same vector", mb_big, std::nullopt);
    // What the 10,000 files add to a launch beyond their hashing.
    print_ratio("  its launch over the loader bundle's", median(l[2]) - median(l[1]), "hashing (above)", hashing, 1.10);
    print_ratio("exec stage alone", median(b[0]) - median(t_no_stage), "bare bubblewrap, same vector", mb,
                std::nullopt);
    print_ratio("vemo-launcher --help", median(t_help), "static hello world", median(t_hello), 1.5);
    for (std::size_t h = 0; h < on_full.size(); ++h) {
      std::printf("  on a host whose /usr/lib holds %s:\n", full_hosts[h].name);
      // What the overlay over /usr/lib (one mount more than this host, which
      // bubblewrap's recursive binds copy) costs bubblewrap whatever the
      // launch: part of the launch's ratio below.
      print_ratio("  bare bubblewrap, no bundle", median(on_full[h].t_bare), "the same on this host", mb, std::nullopt);
      print_ratio("  bare bubblewrap, bundle vector", median(on_full[h].t_bare_bundle), "bare bubblewrap, no bundle",
                  median(on_full[h].t_bare), 1.15);
      print_ratio("  run with the loader bundle", median(on_full[h].t_launch), "the same on this host", median(l[1]),
                  1.10);
    }
    for (int k = 0; k < 3; ++k) {
      static const char* const names[] = {"no bundle", "loader bundle", "10,000-file bundle"};
      const double mib = static_cast<double>(rss[k].peak_kib) / 1024.0;
      std::printf("  launcher's own peak RSS, %-20s %6.1f MiB  (target < 10 MiB: %s)\n", names[k], mib,
                  mib < 10 ? "met" : "MISSED");
    }
    if (trace) {
      std::printf("  where the time goes (kernel process events, %zu traced rounds):\n", phases[0].runs.size());
      print_phases(phases);
    } else {
      std::printf("  where the time goes: no kernel trace (%s)\n", no_trace.c_str());
    }
  }
  return 0;
}

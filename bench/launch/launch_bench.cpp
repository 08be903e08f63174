// bench/launch: what the launcher costs on top of bubblewrap itself, and
// what mounting and verifying a runtime bundle costs.
//
// One run captures the exact bubblewrap argument vectors the launcher builds
// for the launch-probe payload (without a runtime bundle, with a small one
// holding copies of the host's loader and C library, and with one of 10,000
// files more), through a recorder standing in for bubblewrap, as the user
// the launches run as. It then times, interleaved, at least 30 rounds of:
// `vemo-launcher run` and bare bubblewrap with the captured vector, for each
// bundle; bubblewrap with the vector whose command is the probe itself
// instead of the exec stage (what the exec stage costs); bubblewrap with the
// same vector started by a static program that only spawns it and waits
// (the least a launcher that stays to wait can cost); `vemo-launcher --help`
// and a static hello world. Every figure is printed beside its anchor from
// the same rounds, with the ratio and the target. As root the whole set runs twice: as root, and
// dropped to uid 65534 with no supplementary group, as the launcher's users
// run it.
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
// The launcher's own peak RSS is read from its /proc status at its exit
// (under ptrace, in runs of their own): the rusage of a waited-for process
// also holds the peak of the children it waited for, bubblewrap's.
//
//   launch-bench [rounds, default 30]
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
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
#include "manifest/manifest.h"
#include "run/driver.h"
#include "run/seccomp_fd.h"
#include "runtime_bundle/bundle.h"
#include "runtime_bundle/internal.h"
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
};

// In the child: standard streams on /dev/null, the seccomp program on 16,
// and, as root, the unprivileged uid with no supplementary group left.
void child_setup(const Command& c, uid_t uid) {
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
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

long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The peak RSS of the process `c` starts, itself alone: traced, it stops
// just before it exits, while its memory is still there to be read.
long own_peak_rss_kib(const Command& c, uid_t uid) {
  Exec e(c);
  const pid_t pid = fork();
  if (pid == 0) {
    child_setup(c, uid);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(123);
    execve(c.program.c_str(), e.argv.data(), e.envp.data());
    _exit(124);
  }
  long peak = -1;
  int status = 0;
  bool options_set = false;
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int deliver = 0;
    if (!options_set && WSTOPSIG(status) == SIGTRAP) {
      // The stop after execve: from here on only the exit is reported.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = vm_hwm_kib(pid);
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak < 0) {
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(30, argc > 1 ? std::atoi(argv[1]) : 30);
  TempDir dir;
  const std::string launcher = vemo::testing::stage_launcher(dir.path());
  const std::string hello = vemo::testing::stage_program(VEMO_STATIC_HELLO, dir.path());
  const std::string spawn_and_wait = vemo::testing::stage_program(VEMO_SPAWN_AND_WAIT, dir.path());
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
    no_stage.args.erase(stage - 1, dashes + 1);
    // Bubblewrap, same vector, started by a program that does nothing else.
    Command waited = bares[0];
    waited.program = spawn_and_wait;
    waited.args.insert(waited.args.begin(), bares[0].program);
    const Command help{launcher, {"--help"}, env, -1};
    const Command hello_cmd{hello, {}, env, -1};

    std::vector<std::vector<double>> l(3), b(3);
    std::vector<double> t_no_stage, t_waited, t_help, t_hello;
    for (int i = 0; i < rounds; ++i) {
      for (int k = 0; k < 3; ++k) {
        l[k].push_back(time_run(launches[k], uid));
        b[k].push_back(time_run(bares[k], uid));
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
    long rss[3] = {};
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) rss[k] = std::max(rss[k], own_peak_rss_kib(launches[k], uid));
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
    print_ratio("vemo-launcher run", median(l[0]), "bare bubblewrap, same vector", mb, 1.10);
    // What the target leaves room for: a launcher that stays to wait for
    // bubblewrap costs at least one more process start, spawn and wait.
    print_ratio("  a static spawn-and-wait of it", median(t_waited), "bare bubblewrap, same vector", mb, std::nullopt);
    print_ratio("with the loader bundle", median(l[1]), "bare bubblewrap, same vector", median(b[1]), 1.10);
    print_ratio("with the 10,000-file bundle", median(l[2]), "bare bubblewrap, same vector", mb_big, std::nullopt);
    // The general TOML reader is how every bundle.toml was read before the
    // direct reader; it still reads what the direct one leaves to it.
    print_ratio("  reading its bundle.toml", read_launch, "the general TOML reader", read_generic, 0.5);
    // Hashing many small files has its anchor in bench/bundle (b3sum).
    print_ratio("  hashing (verify minus size check)", verify_hashing - verify_sizes, "bare bubblewrap, same vector",
                mb_big, std::nullopt);
    print_ratio("exec stage alone", median(b[0]) - median(t_no_stage), "bare bubblewrap, same vector", mb,
                std::nullopt);
    print_ratio("vemo-launcher --help", median(t_help), "static hello world", median(t_hello), std::nullopt);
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
      const double mib = static_cast<double>(rss[k]) / 1024.0;
      std::printf("  launcher's own peak RSS, %-20s %6.1f MiB  (target < 10 MiB: %s)\n", names[k], mib,
                  mib < 10 ? "met" : "MISSED");
    }
  }
  return 0;
}

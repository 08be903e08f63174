// bench/launch: what the launcher costs on top of bubblewrap itself, and
// what mounting a runtime bundle costs.
//
// One run captures the exact bubblewrap argument vectors the launcher builds
// for the launch-probe payload, without and with a runtime bundle (a copy of
// the host's loader and C library, given with --runtime), through a recorder
// standing in for bubblewrap. It then times, interleaved, 30 rounds of: a
// launch with `vemo-launcher run`, bare bubblewrap with the captured vector,
// the same two with the bundle. It prints the medians, the launcher's ratio
// to bare bubblewrap, what the bundle's mounts cost bare bubblewrap and what
// the bundle (verification and mounts) costs a launch, and the launcher's
// peak RSS. As root the runs drop to uid 65534, as the launcher's users run
// it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "manifest/manifest.h"
#include "run/driver.h"
#include "run/seccomp_fd.h"
#include "runtime_bundle/bundle.h"

namespace {

namespace fs = std::filesystem;
using vemo::testing::TempDir;

struct Outcome {
  double ms;
  long max_rss_kib;
  int status;
};

Outcome time_run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 uid_t uid, int seccomp_fd) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (seccomp_fd >= 0) dup2(seccomp_fd, 16);
    if (vemo::testing::is_root() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(124);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), ru.ru_maxrss, status};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> read_nul_separated(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string cur;
  for (char c : ss.str()) {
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
// path programs name it by, and of its C library.
bool write_bundle(const std::string& dir) {
  namespace bundle = vemo::launcher::bundle;
#if defined(__x86_64__)
  const std::pair<const char*, const char*> files[] = {
      {"/lib64/ld-linux-x86-64.so.2", "lib/lib64/ld-linux-x86-64.so.2"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "lib/lib/x86_64-linux-gnu/libc.so.6"},
      {"/lib/x86_64-linux-gnu/libc.so.6", "lib/libc.so.6"}};
#else
  const std::pair<const char*, const char*> files[] = {
      {"/lib/ld-linux-aarch64.so.1", "lib/lib/ld-linux-aarch64.so.1"},
      {"/lib/aarch64-linux-gnu/libc.so.6", "lib/lib/aarch64-linux-gnu/libc.so.6"},
      {"/lib/aarch64-linux-gnu/libc.so.6", "lib/libc.so.6"}};
#endif
  std::vector<bundle::BundleFile> listed;
  std::string toml;
  for (const auto& [host, rel] : files) {
    const fs::path to = fs::path(dir) / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(host, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    auto h = bundle::hash_file(to);
    if (!h) return false;
    listed.push_back({rel, h->hex, h->bytes});
    toml += "\n[[files]]\npath = \"" + std::string(rel) + "\"\nhash = \"" + h->hex + "\"\nsize = " +
            std::to_string(h->bytes) + "\n";
  }
  vemo::testing::write_file(dir + "/bundle.toml", "version = \"1\"\narch = \"host\"\nroot_hash = \"" +
                                                     bundle::root_hash(listed) + "\"\n" + toml);
  return true;
}

}  // namespace

int main() {
  const uid_t uid = vemo::testing::test_uid();
  TempDir dir;
  vemo::testing::UserWorld world(uid);
  const std::string launcher = vemo::testing::stage_program(vemo::testing::launcher_bin(), dir.path());
  vemo::testing::make_dirs(dir.sub("pkg/payload/bin"));
  fs::copy_file(VEMO_LAUNCH_PROBE, dir.sub("pkg/payload/bin/probe"));
  chmod(dir.sub("pkg/payload/bin/probe").c_str(), 0755);
  const std::string manifest = dir.sub("pkg/manifest.toml");
  vemo::testing::write_file(manifest,
                            "package_id = \"org.example.bench\"\nversion = \"1\"\n[package]\nkind = \"service\"\n"
                            "[entrypoint]\nbin = \"bin/probe\"\ntype = \"cli\"\n");
  const std::vector<std::string> args = {"run", "--manifest", manifest, "--payload-root", dir.sub("pkg/payload"),
                                         "--service", "--", "exit", "0"};
  std::vector<std::string> env = world.env_entries();
  env.push_back("NO_COLOR=1");
  env.push_back("VEMO_LOG=error");

  const std::string bundle_dir = dir.sub("bundle");
  if (!write_bundle(bundle_dir)) {
    std::fprintf(stderr, "bench: cannot write the runtime bundle\n");
    return 1;
  }
  std::vector<std::string> args_bundle = {"run", "--manifest", manifest, "--payload-root", dir.sub("pkg/payload"),
                                          "--runtime", bundle_dir, "--allow-unsigned-runtime", "--service", "--",
                                          "exit", "0"};
  env.push_back("VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE=" + dir.sub("no-trust-list"));

  // Capture the exact vectors: the driver, called in-process with a
  // recorder standing in for bubblewrap, builds what `vemo-launcher run`
  // builds.
  const std::string captured = dir.sub("captured");
  const std::string recorder = dir.sub("recorder");
  vemo::testing::write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + captured + "\n",
                            0755);
  auto m = vemo::launcher::manifest::load(manifest);
  if (!m) {
    std::fprintf(stderr, "bench: %s\n", m.error().message().c_str());
    return 1;
  }
  vemo::env::Env world_env = world.env();
  world_env["VEMO_LOG"] = "error";
  world_env["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = dir.sub("no-trust-list");
  auto capture = [&](const std::optional<std::string>& runtime) -> std::optional<std::vector<std::string>> {
    vemo::launcher::run::LaunchRequest req;
    req.bwrap_program = recorder;
    req.launcher_exe = launcher;
    req.landlock = true;
    req.runtime = runtime;
    req.allow_unsigned_runtime = true;
    req.mode.v = vemo::launcher::run::LaunchMode::ManagedService{{"exit", "0"}};
    if (auto r = vemo::launcher::run::launch(*m, dir.sub("pkg/payload"), req, world_env); !r) {
      std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
      return std::nullopt;
    }
    return read_nul_separated(captured);
  };
  const auto bare = capture(std::nullopt);
  const auto bare_bundle = capture(bundle_dir);
  if (!bare || !bare_bundle) return 1;
  vemo::testing::chown_tree(world.root.path(), uid);
  vemo::testing::chown_tree(bundle_dir, uid);
  const std::string bwrap = "/usr/bin/bwrap";
  auto seccomp = vemo::launcher::run::prepare_seccomp_fd(*m, world_env);
  if (!seccomp) {
    std::fprintf(stderr, "bench: cannot prepare the seccomp program\n");
    return 1;
  }

  constexpr int kRuns = 30;
  std::vector<double> with_launcher, with_bwrap, with_launcher_bundle, with_bwrap_bundle;
  long peak_rss = 0;
  const std::vector<std::string> bwrap_env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (int i = 0; i < kRuns; ++i) {
    const Outcome l = time_run(launcher, args, env, uid, -1);
    // bubblewrap reads the program from 16 each time: rewind it.
    lseek(seccomp->get(), 0, SEEK_SET);
    const Outcome b = time_run(bwrap, *bare, bwrap_env, uid, seccomp->get());
    const Outcome lb = time_run(launcher, args_bundle, env, uid, -1);
    lseek(seccomp->get(), 0, SEEK_SET);
    const Outcome bb = time_run(bwrap, *bare_bundle, bwrap_env, uid, seccomp->get());
    if (l.status != 0 || b.status != 0 || lb.status != 0 || bb.status != 0) {
      std::fprintf(stderr, "bench: a run failed (launcher %d, bwrap %d; with the bundle %d, %d)\n", l.status,
                   b.status, lb.status, bb.status);
      return 1;
    }
    with_launcher.push_back(l.ms);
    with_bwrap.push_back(b.ms);
    with_launcher_bundle.push_back(lb.ms);
    with_bwrap_bundle.push_back(bb.ms);
    peak_rss = std::max({peak_rss, l.max_rss_kib, lb.max_rss_kib});
  }
  const double ml = median(with_launcher);
  const double mb = median(with_bwrap);
  const double mlb = median(with_launcher_bundle);
  const double mbb = median(with_bwrap_bundle);
  std::printf("vemo-launcher run: median %.2f ms over %d runs\n", ml, kRuns);
  std::printf("bare bubblewrap:   median %.2f ms over %d runs\n", mb, kRuns);
  std::printf("ratio:             %.3f (target <= 1.25)\n", ml / mb);
  std::printf("bundle mounts:     bare bubblewrap median %.2f ms with the bundle's vector, %.2f ms without: %.3f\n",
              mbb, mb, mbb / mb);
  std::printf("bundle launch:     vemo-launcher run median %.2f ms with the bundle, %.2f ms without: %.3f\n", mlb,
              ml, mlb / ml);
  std::printf("launcher peak RSS: %.1f MiB (target < 10 MiB)\n", static_cast<double>(peak_rss) / 1024.0);
  return 0;
}

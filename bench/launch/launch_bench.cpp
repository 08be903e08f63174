// bench/launch: what the launcher costs on top of bubblewrap itself.
//
// One run captures the exact bubblewrap argument vector the launcher builds
// for the launch-probe payload (through a recorder standing in for
// bubblewrap), then times, interleaved, 30 launches with `vemo-launcher run`
// and 30 runs of bare bubblewrap with that captured vector, and prints both
// medians, their ratio and the launcher's peak RSS. As root the runs drop to
// uid 65534, as the launcher's users run it.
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
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "manifest/manifest.h"
#include "run/driver.h"
#include "run/seccomp_fd.h"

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

  // Capture the exact vector: the driver, called in-process with a recorder
  // standing in for bubblewrap, builds what `vemo-launcher run` builds.
  const std::string captured = dir.sub("captured");
  const std::string recorder = dir.sub("recorder");
  vemo::testing::write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + captured + "\n",
                            0755);
  auto m = vemo::launcher::manifest::load(manifest);
  if (!m) {
    std::fprintf(stderr, "bench: %s\n", m.error().message().c_str());
    return 1;
  }
  vemo::launcher::run::LaunchRequest req;
  req.bwrap_program = recorder;
  req.launcher_exe = launcher;
  req.landlock = true;
  req.mode.v = vemo::launcher::run::LaunchMode::ManagedService{{"exit", "0"}};
  vemo::env::Env world_env = world.env();
  world_env["VEMO_LOG"] = "error";
  if (auto r = vemo::launcher::run::launch(*m, dir.sub("pkg/payload"), req, world_env); !r) {
    std::fprintf(stderr, "bench: %s\n", r.error().message().c_str());
    return 1;
  }
  vemo::testing::chown_tree(world.root.path(), uid);
  const std::vector<std::string> bare = read_nul_separated(captured);
  const std::string bwrap = "/usr/bin/bwrap";
  auto seccomp = vemo::launcher::run::prepare_seccomp_fd(*m);
  if (!seccomp) {
    std::fprintf(stderr, "bench: cannot prepare the seccomp program\n");
    return 1;
  }

  constexpr int kRuns = 30;
  std::vector<double> with_launcher, with_bwrap;
  long peak_rss = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Outcome l = time_run(launcher, args, env, uid, -1);
    // bubblewrap reads the program from 16 each time: rewind it.
    lseek(seccomp->get(), 0, SEEK_SET);
    const Outcome b = time_run(bwrap, bare, {"PATH=/usr/local/bin:/usr/bin:/bin"}, uid, seccomp->get());
    if (l.status != 0 || b.status != 0) {
      std::fprintf(stderr, "bench: a run failed (launcher %d, bwrap %d)\n", l.status, b.status);
      return 1;
    }
    with_launcher.push_back(l.ms);
    with_bwrap.push_back(b.ms);
    peak_rss = std::max(peak_rss, l.max_rss_kib);
  }
  const double ml = median(with_launcher);
  const double mb = median(with_bwrap);
  std::printf("vemo-launcher run: median %.2f ms over %d runs\n", ml, kRuns);
  std::printf("bare bubblewrap:   median %.2f ms over %d runs\n", mb, kRuns);
  std::printf("ratio:             %.3f (target <= 1.25)\n", ml / mb);
  std::printf("launcher peak RSS: %.1f MiB (target < 10 MiB)\n", static_cast<double>(peak_rss) / 1024.0);
  return 0;
}

// What the guard of a guarded spawn costs a launch: a static program spawned
// and waited for through the spawn helper with the launcher's options for
// bubblewrap, guarded and unguarded in interleaved rounds, from a process
// that holds as much anonymous memory as the launcher does (the guard's
// start copies it, and every page of it is written to once after the wait,
// as the launcher's own end writes its memory: a page that a fork shared
// costs a fault at its next write, even after the copy has ended).
//
//   guard-cost ROUNDS ANON_KIB PROGRAM
//
// Prints the medians of both, in milliseconds: "guarded MS unguarded MS".
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace {

long rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: guard-cost ROUNDS ANON_KIB PROGRAM\n");
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[1]));
  const long want_kib = std::atol(argv[2]);
  // The launcher's raised descriptor limit is given back to its children:
  // the same here.
  vemo::raise_descriptor_limit();
  const std::size_t ballast_bytes = static_cast<std::size_t>(std::max(0L, want_kib - rss_anon_kib())) * 1024;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<char> ballast(ballast_bytes);
  std::memset(ballast.data(), 1, ballast.size());
  const auto write_over = [&] {
    for (std::size_t at = 0; at < ballast.size(); at += static_cast<std::size_t>(page)) ++ballast[at];
  };

  vemo::SpawnOptions opts;
  opts.program = argv[3];
  opts.argv = {argv[3]};
  opts.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"};
  opts.out = vemo::Stdio::Null;
  opts.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 1024, 1024}};
  opts.new_process_group = true;
  opts.new_session_keyring = true;
  const auto one = [&](bool guarded) {
    opts.guarded = guarded;
    const auto t0 = std::chrono::steady_clock::now();
    auto spawned = vemo::spawn(opts);
    if (!spawned) {
      std::fprintf(stderr, "guard-cost: spawn: %s\n", spawned.error().message().c_str());
      std::exit(1);
    }
    auto status = spawned->child.wait();
    write_over();
    const auto t1 = std::chrono::steady_clock::now();
    if (!status || *status != 0) {
      std::fprintf(stderr, "guard-cost: %s ended with wait status %d\n", argv[3], status ? *status : -1);
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  };
  std::vector<double> with, without;
  for (int i = 0; i < rounds; ++i) {
    with.push_back(one(true));
    without.push_back(one(false));
  }
  std::printf("guarded %.4f unguarded %.4f\n", median(with), median(without));
  return 0;
}

// bench_grants: how long a launch takes to turn N filesystem grants of one
// app into its binds (capabilities::resolve, then sandbox::granted_binds),
// for 1,000, 10,000 and 16,000 grants, against sorting the same N paths as
// text, which any resolution ordered by path does at least. A tenth of the
// grants are directories holding nine of the others, a fifth are writable,
// so covered grants are decided too. The target is absolute: 10,000 grants
// under 100 ms. Each figure is the best of a few rounds.
//
//   bench_grants
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "capabilities/capabilities.h"
#include "sandbox/bwrap_args.h"
#include "sandbox/plan.h"

namespace {

namespace caps = vemo::launcher::capabilities;
namespace sb = vemo::launcher::sandbox;
using Clock = std::chrono::steady_clock;

constexpr const char* kApp = "org.example.app";

std::vector<caps::CapOverride> grants(std::size_t n) {
  std::vector<caps::CapOverride> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string dir = "/srv/data/d" + std::to_string(i / 10);
    const std::string path = i % 10 == 0 ? dir : dir + "/f" + std::to_string(i);
    out.push_back({.subject = caps::CapSubject::principal(caps::CapPrincipal::app(kApp)),
                   .scope = caps::Scope::fs_path(path),
                   .effect = caps::CapEffect::Grant,
                   .verb = i % 5 == 0 ? caps::CapVerb::Write : caps::CapVerb::Read,
                   .id = "",
                   .expiry = caps::CapExpiry::never(),
                   .granted_by = std::nullopt});
  }
  // Stored files are in no order of path.
  std::reverse(out.begin(), out.end());
  return out;
}

double best_ms(const std::function<void()>& fn, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const caps::DeviceResolver no_devices = [](const std::string&) { return std::vector<std::string>{}; };
  std::printf("%8s %14s %16s %8s %6s\n", "grants", "resolve ms", "sort paths ms", "ratio", "binds");
  bool met = true;
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{16000}}) {
    const auto overrides = grants(n);
    std::size_t binds = 0;
    const double figure = best_ms(
        [&] {
          const caps::ResolvedCapabilities resolved = caps::resolve(kApp, overrides, 0, no_devices);
          sb::LaunchPlan plan;
          sb::granted_binds(plan, resolved);
          plan.set_entrypoint("/app/bin/app");
          // The vector ends in the entrypoint; each bind is three arguments.
          binds = plan.bwrap_args().size() / 3;
        },
        n > 10000 ? 3 : 5);
    std::vector<std::string> paths;
    for (const auto& o : overrides) paths.push_back(std::get<caps::Scope::FsPath>(o.scope.value).path);
    const double anchor = best_ms(
        [&] {
          std::vector<std::string> copy = paths;
          std::sort(copy.begin(), copy.end());
        },
        5);
    std::printf("%8zu %14.2f %16.2f %7.1fx %6zu\n", n, figure, anchor, figure / anchor, binds);
    if (n == 10000) {
      std::printf("10,000 grants: %.2f ms (sorting their paths %.2f ms, %.1fx)  (target < 100 ms) %s\n", figure, anchor,
                  figure / anchor, figure < 100 ? "met" : "MISSED");
      met = figure < 100;
    }
  }
  return met ? 0 : 1;
}

/*
 * Scans a run's fork, exec and exit events once, keeping each child's parent and fork time, each
 * process's first exit time, and the first execs of the root, bubblewrap, the exec stage and the
 * app. It then turns those instants into phase lengths. A phase stays empty when either of its
 * ends is missing. The guard phases are filled only when bubblewrap's parent outlives it.
 */
#include "phases.h"

#include <map>
#include <string_view>

namespace vemo::bench {

namespace {

using Kind = ProcessEvent::Kind;

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // With no slash the whole path is the name; "/usr/bin/bwrap" gives "bwrap".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty when either end is missing; 10.0 to 12.5 gives 2.5.
std::optional<double> span(std::optional<double> from, std::optional<double> to) {
  if (!from || !to) return std::nullopt;
  return *to - *from;
}

}  // namespace

LaunchPhases launch_phases(const std::vector<ProcessEvent>& events, pid_t root, const std::string& stage,
                           const std::string& app) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> forked, ended;
  std::optional<double> start;
  std::optional<pid_t> bwrap, app_pid;
  std::optional<double> bwrap_exec, stage_exec, app_exec;
  for (const ProcessEvent& e : events) {
    switch (e.kind) {
      case Kind::Fork:
        parent.emplace(e.child, e.pid);
        forked.emplace(e.child, e.ms);
        break;
      case Kind::Exec: {
        const std::string_view name = base_name(e.filename);
        if (e.pid == root && !start) start = e.ms;
        if (name == "bwrap" && !bwrap) {
          bwrap = e.pid;
          bwrap_exec = e.ms;
        } else if (bwrap && name == stage && !stage_exec) {
          stage_exec = e.ms;
        } else if (bwrap && name == app && !app_exec) {
          app_exec = e.ms;
          app_pid = e.pid;
        }
        break;
      }
      case Kind::Exit:
        // A process's own (first) task: its end is the process's, threads
        // having ended before it.
        ended.emplace(e.pid, e.ms);
        break;
    }
  }
  const auto at = [](const std::map<pid_t, double>& m, std::optional<pid_t> pid) -> std::optional<double> {
    if (!pid) return std::nullopt;
    const auto it = m.find(*pid);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  LaunchPhases p;
  p.total = span(start, at(ended, root));
  // A run without an exec stage goes from bubblewrap's exec straight to the app's.
  p.bwrap_setup = span(bwrap_exec, stage_exec ? stage_exec : app_exec);
  p.exec_stage = span(stage_exec, app_exec);
  p.app = span(app_exec, at(ended, app_pid));
  p.bwrap_end = span(at(ended, app_pid), at(ended, bwrap));
  // Bare bubblewrap is the root itself, so there is no launcher or guard to time.
  if (!bwrap || *bwrap == root) return p;
  // The launcher's: bubblewrap's parent is the guard when it is not the
  // launcher itself.
  const auto up = parent.find(*bwrap);
  if (up == parent.end()) return p;
  const pid_t spawner = up->second;
  // A guard outlives bubblewrap; a thread of the launcher that spawned it
  // would not.
  const auto spawner_end = at(ended, spawner);
  const auto bwrap_end = at(ended, bwrap);
  // If the spawner ends at 120 and bubblewrap at 115, it counts as a guard.
  const bool guarded = spawner != root && spawner_end && bwrap_end && *spawner_end >= *bwrap_end;
  p.child_to_bwrap = span(at(forked, bwrap), bwrap_exec);
  // Without a guard, the launcher spawned bubblewrap itself, so the spawn phases are measured from
  // bubblewrap's own fork.
  if (!guarded) {
    p.before_spawn = span(start, at(forked, bwrap));
    p.after_wait = span(at(ended, bwrap), at(ended, root));
    return p;
  }
  p.before_spawn = span(start, at(forked, spawner));
  p.guard_start = span(at(forked, spawner), at(forked, bwrap));
  p.guard_end = span(at(ended, bwrap), at(ended, spawner));
  p.after_wait = span(at(ended, spawner), at(ended, root));
  return p;
}

}  // namespace vemo::bench

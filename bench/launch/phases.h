#pragma once
// A launch cut into its phases by the process events of its tree.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel_trace.h"

namespace vemo::bench {

// Milliseconds of each phase; a phase the run does not have (bare
// bubblewrap has no launcher and no guard) is empty.
struct LaunchPhases {
  // From the launcher's execve to the fork of the guard: the dynamic
  // loader, start-up, and everything the launch does before the spawn.
  std::optional<double> before_spawn;
  // The guard's own start: its fork to its clone of bubblewrap's process.
  std::optional<double> guard_start;
  // bubblewrap's process from its clone to its execve (the spawn's child:
  // signals, descriptors, limits; the window-size filter from a terminal).
  std::optional<double> child_to_bwrap;
  // bubblewrap's execve to the exec stage's execve.
  std::optional<double> bwrap_setup;
  // The exec stage's execve to the app's.
  std::optional<double> exec_stage;
  // The app's execve to its end.
  std::optional<double> app;
  // The app's end to bubblewrap's.
  std::optional<double> bwrap_end;
  // bubblewrap's end to the guard's.
  std::optional<double> guard_end;
  // The guard's end to the launcher's.
  std::optional<double> after_wait;
  // The first execve of the run to the end of its first process.
  std::optional<double> total;
};

// The phases of the run whose first process is `root`, from its events;
// `stage` and `app` are the file names (last component) of the exec stage
// and the app.
LaunchPhases launch_phases(const std::vector<ProcessEvent>& events, pid_t root, const std::string& stage,
                           const std::string& app);

}  // namespace vemo::bench

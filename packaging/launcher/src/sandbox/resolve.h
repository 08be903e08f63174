#pragma once
// Where a path leads inside the sandbox a plan describes, for binding a file
// over it: bubblewrap follows the symbolic links in a destination from its
// own root, not the new one, so a destination must be given with them
// resolved as the app will see them.
#include <string>

#include "sandbox/host_view.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox {

struct SandboxPath {
  std::string path;  // every symbolic link resolved through the plan's mounts
  bool host_file;    // a file of the host (not a directory) is there to bind over
  friend bool operator==(const SandboxPath&, const SandboxPath&) = default;
};

// `path` (absolute) as the plan's mounts so far show it: each component is
// looked up on the host behind the last mount that covers it (a "-try" bind
// whose source the host lacks does not count), the links of those host
// directories and the plan's own links are followed, an absolute target
// from the sandbox's root. A component that no bind covers, or that the
// host lacks, ends the walk: nothing of the host is there.
SandboxPath resolve_in_sandbox(const LaunchPlan& plan, const std::string& path, const HostView& host);

}  // namespace vemo::launcher::sandbox

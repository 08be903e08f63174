#pragma once
// The directives that pin the sandbox to one render node and its loader
// manifests.
#include "gpu/gpu.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox {

// Appended after every other bind, so the empty /dev/dri hides whatever DRM
// nodes the system profile or granted paths put there.
void gpu_args(LaunchPlan& plan, const gpu::GpuPlan& gpu);

}  // namespace vemo::launcher::sandbox

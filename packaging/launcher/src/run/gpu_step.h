#pragma once
// Launch step: pinning the app to the compositor's render node.
#include <optional>

#include "gpu/gpu.h"
#include "manifest/manifest.h"
#include "run/request.h"

namespace vemo::launcher::run {

// Nothing without a render node; otherwise the plan, with its notes logged
// as warnings. `dirs` and `sysfs_drm` are the host's own outside tests.
std::optional<gpu::GpuPlan> plan_gpu(const manifest::Manifest& manifest, const LaunchRequest& request,
                                     const gpu::ManifestDirs& dirs, const std::string& sysfs_drm = gpu::kSysfsDrm);
std::optional<gpu::GpuPlan> plan_gpu(const manifest::Manifest& manifest, const LaunchRequest& request);

}  // namespace vemo::launcher::run

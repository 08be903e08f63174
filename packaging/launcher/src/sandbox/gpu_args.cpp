#include "sandbox/gpu_args.h"

namespace vemo::launcher::sandbox {

void gpu_args(LaunchPlan& plan, const gpu::GpuPlan& gpu) {
  // No rule of its own: the device-node rule for /dev/dri covers it.
  plan.mount({MountKind::Tmpfs, "", "/dev/dri", Access::None, RuleGroup::GpuNode});
  // The node that was checked, through its descriptor, not whatever its path
  // names by the time bubblewrap looks.
  if (gpu.pin_node) plan.bind_held(gpu.node_fd, MountKind::DevBind, gpu.node, Access::ReadWrite, RuleGroup::GpuNode);
  if (gpu.egl) plan.mount({MountKind::RoBindTry, *gpu.egl, *gpu.egl, Access::Read, RuleGroup::GpuManifest});
  if (gpu.vulkan) plan.mount({MountKind::RoBindTry, *gpu.vulkan, *gpu.vulkan, Access::Read, RuleGroup::GpuManifest});
  for (const auto& [name, value] : gpu::loader_env(gpu)) plan.setenv(name, path_text(value));
}

}  // namespace vemo::launcher::sandbox

#include "sandbox/gpu_args.h"

namespace vemo::launcher::sandbox {

void gpu_args(Argv& argv, const gpu::GpuPlan& plan) {
  argv.push_back("--tmpfs");
  argv.push_back("/dev/dri");
  if (plan.pin_node) push_triple(argv, "--dev-bind-try", plan.node, plan.node);
  if (plan.egl) push_triple(argv, "--ro-bind-try", *plan.egl, *plan.egl);
  if (plan.vulkan) push_triple(argv, "--ro-bind-try", *plan.vulkan, *plan.vulkan);
  for (const auto& [name, value] : gpu::loader_env(plan)) {
    argv.push_back("--setenv");
    argv.push_back(name);
    argv.push_back(path_text(value));
  }
}

}  // namespace vemo::launcher::sandbox

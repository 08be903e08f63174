#include "run/gpu_step.h"

#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace vemo::launcher::run {

namespace {

constexpr const char* kTarget = "vemo_launcher::gpu";

}  // namespace

std::optional<gpu::GpuPlan> plan_gpu(const manifest::Manifest& manifest, const LaunchRequest& request,
                                     const gpu::ManifestDirs& dirs, const std::string& sysfs_drm) {
  if (!request.render_node) return std::nullopt;
  const std::string& node = *request.render_node;
  gpu::GpuPlan plan;
  // The node is bound read-write into the sandbox: a path that is anything
  // but a DRM device (a home directory, a socket) must not get through. It
  // is opened once; the check and the bind both go by that descriptor, so
  // a link swapped in afterwards is never what gets bound. A link the
  // compositor named it by is followed to the node, which the sandbox and
  // the loaders then know by its own name.
  auto held = gpu::open_drm_node(node);
  if (!held) {
    plan.node = node;
    plan.pin_node = false;
    plan.notes.push_back(
        fmt::format("{} is not a DRM character device; the app gets an empty /dev/dri", text::to_utf8_lossy(node)));
  } else {
    plan = gpu::plan(held->path, dirs, sysfs_drm);
    plan.node_fd = std::make_shared<const UniqueFd>(std::move(held->fd));
  }
  for (const auto& note : plan.notes) log::warn(kTarget, note, {{"package", manifest.id}});
  if (plan.pin_node) {
    log::info(kTarget, "pinning the app to the compositor's render node",
              {{"package", manifest.id},
               {"node", text::to_utf8_lossy(plan.node)},
               {"driver", plan.driver.value_or("<unknown>")},
               {"egl", plan.egl ? text::to_utf8_lossy(*plan.egl) : std::string("<loader default>")},
               {"vulkan", plan.vulkan ? text::to_utf8_lossy(*plan.vulkan) : std::string("<loader default>")}});
  }
  return plan;
}

std::optional<gpu::GpuPlan> plan_gpu(const manifest::Manifest& manifest, const LaunchRequest& request) {
  return plan_gpu(manifest, request, gpu::loader_manifest_dirs());
}

}  // namespace vemo::launcher::run

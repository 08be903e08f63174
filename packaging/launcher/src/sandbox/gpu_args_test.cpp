/*
 * Table-driven test of gpu_args, checking that it only appends its directives between an earlier
 * flag and the entrypoint, in a fixed order. The order is the empty /dev/dri tmpfs, then the
 * pinned node bound from its held descriptor, then the manifest binds, then the loader variables.
 * It also checks that the node's descriptor is the only one passed, and that it goes to target 3.
 */
#include "sandbox/gpu_args.h"

#include <gtest/gtest.h>

#include "sandbox/test_support.h"

namespace vemo::launcher::sandbox {
namespace {

TEST(GpuArgs, NodeThenManifestsThenLoaderVariables) {
  struct Row {
    std::string name;
    gpu::GpuPlan plan;
    Argv expected;
  };
  // Both manifests are present, so the expected tail has one EGL variable and two Vulkan variables
  // that name the same file.
  gpu::GpuPlan full{"/dev/dri/renderD128",
                    "amdgpu",
                    "/usr/share/glvnd/egl_vendor.d/50_mesa.json",
                    "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
                    {},
                    true,
                    testing::held_fd()};
  gpu::GpuPlan bare{"/dev/dri/renderD129", std::nullopt, std::nullopt, std::nullopt, {"a note"}, true,
                    testing::held_fd()};
  // With pin_node false and no descriptor, nothing is bound read-write and no descriptor is
  // passed; only the tmpfs remains.
  gpu::GpuPlan not_drm{"/home/u", std::nullopt, std::nullopt, std::nullopt, {"a note"}, false, nullptr};
  // Each 0xff byte is expected back as U+FFFD, in the node path, the manifest binds and the
  // variable values alike.
  gpu::GpuPlan bad_utf8{"/dev/dri/render\xff", std::nullopt, std::nullopt, "/v\xff.json", {}, true, testing::held_fd()};
  const Row rows[] = {
      {"both manifests",
       full,
       {"--tmpfs",
        "/dev/dri",
        "--dev-bind",
        "/proc/self/fd/3",
        "/dev/dri/renderD128",
        "--ro-bind-try",
        "/usr/share/glvnd/egl_vendor.d/50_mesa.json",
        "/usr/share/glvnd/egl_vendor.d/50_mesa.json",
        "--ro-bind-try",
        "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
        "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
        "--setenv",
        "__EGL_VENDOR_LIBRARY_FILENAMES",
        "/usr/share/glvnd/egl_vendor.d/50_mesa.json",
        "--setenv",
        "VK_DRIVER_FILES",
        "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
        "--setenv",
        "VK_ICD_FILENAMES",
        "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json"}},
      {"node only", bare, {"--tmpfs", "/dev/dri", "--dev-bind", "/proc/self/fd/3", "/dev/dri/renderD129"}},
      // A path that is no DRM node must not be bound read-write.
      {"not a DRM node", not_drm, {"--tmpfs", "/dev/dri"}},
      {"paths as text",
       bad_utf8,
       {"--tmpfs", "/dev/dri", "--dev-bind", "/proc/self/fd/3", "/dev/dri/render\uFFFD", "--ro-bind-try",
        "/v\uFFFD.json", "/v\uFFFD.json", "--setenv", "VK_DRIVER_FILES", "/v\uFFFD.json", "--setenv",
        "VK_ICD_FILENAMES", "/v\uFFFD.json"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LaunchPlan plan;
    // A flag before and the entrypoint after show that gpu_args keeps the ops already in the plan
    // and appends after them.
    plan.flag("--before");
    gpu_args(plan, r.plan);
    plan.set_entrypoint("/app");
    Argv expected = {"--before"};
    expected.insert(expected.end(), r.expected.begin(), r.expected.end());
    expected.push_back("/app");
    EXPECT_EQ(plan.bwrap_args(), expected);
    // The node goes to bubblewrap alone, on the number its source names.
    std::vector<PassedFd> fds;
    // The node is the first held descriptor of a fresh plan, so it lands on target 3 (matching
    // "/proc/self/fd/3"), with app_keeps false.
    if (r.plan.pin_node) fds.push_back({r.plan.node_fd->get(), 3, false});
    EXPECT_EQ(plan.fds(), fds);
  }
}

}  // namespace
}  // namespace vemo::launcher::sandbox

#pragma once
// Pinning an app to the compositor's GPU: the render node's kernel driver is
// read from sysfs and mapped to the one EGL vendor and Vulkan ICD manifest
// the loaders inside the sandbox are told to use. Nothing here refuses a
// launch; what cannot be settled becomes a note and the loader's default.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace vemo::launcher::gpu {

struct GpuPlan {
  std::string node;
  std::optional<std::string> driver;
  std::optional<std::string> egl;
  std::optional<std::string> vulkan;
  std::vector<std::string> notes;  // one per unsettled point, in the order met
  // False when the node given is not a DRM character device: the sandbox
  // then gets the empty /dev/dri and nothing is bound from that path.
  bool pin_node = true;
  // The node as it was checked, held open: it is what gets bound, whatever
  // the path names by the time the sandbox is built. Set when pin_node is.
  std::shared_ptr<const UniqueFd> node_fd;
};

struct ManifestDirs {
  std::vector<std::string> egl;
  std::vector<std::string> vulkan;
};

inline constexpr const char* kSysfsDrm = "/sys/class/drm";
inline constexpr unsigned kDrmMajor = 226;

ManifestDirs loader_manifest_dirs();

// The expected EGL and Vulkan library base names of a kernel driver; either
// is nullopt where no library is known.
struct DriverLibraries {
  std::optional<std::string_view> egl;
  std::optional<std::string_view> vulkan;
};
DriverLibraries driver_libraries(std::string_view driver);

// The driver name from <sysfs_drm>/<node name>/device/driver.
std::optional<std::string> kernel_driver(const std::string& node, const std::string& sysfs_drm = kSysfsDrm);

// The one manifest in `dirs` whose ICD.library_path names `library`, or the
// error text. `host_arch` is the architecture whose tagged files are kept.
std::expected<std::string, std::string> find_loader_manifest(const std::vector<std::string>& dirs,
                                                             std::string_view library, std::string_view label,
                                                             std::string_view host_arch);

std::string_view host_arch();

GpuPlan plan(const std::string& node, const ManifestDirs& dirs, const std::string& sysfs_drm = kSysfsDrm);

// A render node opened once and held: what is checked and bound. `path`
// is the node's own name, the one it is bound at in the sandbox.
struct HeldNode {
  UniqueFd fd;
  std::string path;
};

// The most links one render node path may pass through, as for the kernel.
inline constexpr int kMaxNodeLinks = 40;

// The node at `path` when it is a character device with the DRM major
// number; nullopt otherwise. `path` itself names the node, or is a link
// (such as /dev/dri/by-path/...-render) that is resolved here, once, and
// only through directories and links that root owns and nobody else may
// write to, so that nobody else could have chosen where it leads; the node
// is then the link's end, under its own name.
std::optional<HeldNode> open_drm_node(const std::string& path);

std::vector<std::pair<std::string, std::string>> loader_env(const GpuPlan& plan);

}  // namespace vemo::launcher::gpu

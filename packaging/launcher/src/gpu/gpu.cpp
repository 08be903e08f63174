/*
 * Resolves a render node to its kernel driver from the sysfs driver link, maps that driver name
 * through a fixed table to the EGL and Vulkan library base names it should use, and scans the
 * loader manifest directories for the single JSON manifest whose ICD.library_path names each
 * library. plan drives this chain, driver then libraries then one settle per loader, and turns
 * every step that cannot be settled into a note instead of an error. loader_env turns the finished
 * plan into environment pairs. Separately, open_drm_node holds the node by an O_PATH descriptor,
 * and resolve_trusted_link follows a link to it only through directories and links that only root
 * can change.
 */
#include "gpu/gpu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

namespace vemo::launcher::gpu {

namespace {

namespace fs = std::filesystem;

// egl and vulkan are library base names without any ".so" suffix, in the same form claimed_library
// produces, so the two compare exactly.
struct DriverRow {
  std::string_view driver;
  std::string_view egl;
  std::string_view vulkan;  // empty: none known
};

// Looked up by exact, case-sensitive driver name, so "AMDGPU" matches no row. The array size must
// equal the row count.
constexpr std::array<DriverRow, 21> kDrivers = {{
    {"xe", "libEGL_mesa", "libvulkan_intel"},
    {"i915", "libEGL_mesa", "libvulkan_intel"},
    {"amdgpu", "libEGL_mesa", "libvulkan_radeon"},
    {"radeon", "libEGL_mesa", "libvulkan_radeon"},
    {"nouveau", "libEGL_mesa", "libvulkan_nouveau"},
    {"nvidia", "libEGL_nvidia", "libGLX_nvidia"},
    {"nvidia-drm", "libEGL_nvidia", "libGLX_nvidia"},
    {"msm", "libEGL_mesa", "libvulkan_freedreno"},
    {"v3d", "libEGL_mesa", "libvulkan_broadcom"},
    {"vc4", "libEGL_mesa", ""},
    {"asahi", "libEGL_mesa", "libvulkan_asahi"},
    {"panfrost", "libEGL_mesa", "libvulkan_panfrost"},
    {"panthor", "libEGL_mesa", "libvulkan_panfrost"},
    {"powervr", "libEGL_mesa", "libvulkan_powervr"},
    {"virtio_gpu", "libEGL_mesa", "libvulkan_virtio"},
    {"lima", "libEGL_mesa", ""},
    {"etnaviv", "libEGL_mesa", ""},
    {"tegra", "libEGL_mesa", ""},
    {"komeda", "libEGL_mesa", ""},
    {"vgem", "libEGL_mesa", ""},
    {"vkms", "libEGL_mesa", ""},
}};

// Dot-separated pieces of a manifest file name that mark it for one architecture. On x86_64,
// "intel_icd.i686.json" is skipped and "intel_icd.x86_64.json" is kept.
constexpr std::array<std::string_view, 8> kArchitectures = {"x86_64",  "i686",    "aarch64", "armv7l",
                                                            "armv7hl", "riscv64", "ppc64le", "s390x"};

// A last path component that names an entry, and valid UTF-8, since it goes
// into text lookups and log fields.
std::optional<std::string> normal_name(const fs::path& p) {
  const std::string name = p.filename().string();
  // A name failing either check gives nullopt, so kernel_driver and claimed_library treat it as
  // unknown.
  if (!is_plain_component(name) || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The extension is whatever follows the last dot. "radeon.json.bak" fails because its extension is
// "bak", and ".json" fails because the dot is at position 0.
bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Every piece of the name is checked, not only the one before the extension. A name with no
// architecture piece, or only the host's, is kept.
bool tagged_for_other_arch(const std::string& name, std::string_view host) {
  for (auto piece : text::split(name, '.')) {
    if (piece == host) continue;
    if (std::ranges::find(kArchitectures, piece) != kArchitectures.end()) return true;
  }
  return false;
}

// A directory that cannot be opened gives an empty list, and an error while iterating ends the
// scan with what was gathered so far. The paths are sorted, so match lists in notes come out in a
// stable order.
std::vector<std::string> json_entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (has_json_extension(p.filename().string())) out.push_back(p.string());
  }
  std::ranges::sort(out);
  return out;
}

// Loader manifests are a few hundred bytes; a FIFO or a device under the
// name is skipped, never waited on.
constexpr std::size_t kMaxLoaderManifest = std::size_t{1} << 20;

std::optional<std::string> read_text(const std::string& path) {
  auto s = read_regular_file(path, kMaxLoaderManifest);
  // Text that is not valid UTF-8 is dropped before any JSON parsing, and so is a file that
  // read_regular_file refuses.
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return std::move(*s);
}

// The library base name a manifest names: the last component of
// ICD.library_path cut at its first ".so".
std::optional<std::string> claimed_library(const std::string& path) {
  const auto content = read_text(path);
  if (!content) return std::nullopt;
  std::string library_path;
  try {
    // Syntax and type errors both surface as nlohmann::json::exception. A broken manifest
    // therefore still counts as a candidate in find_loader_manifest but matches nothing.
    const auto doc = nlohmann::json::parse(*content);
    if (!doc.is_object()) return std::nullopt;
    const auto icd = doc.find("ICD");
    if (icd == doc.end() || !icd->is_object()) return std::nullopt;
    const auto lib = icd->find("library_path");
    if (lib == icd->end() || !lib->is_string()) return std::nullopt;
    library_path = lib->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  auto name = normal_name(fs::path(library_path));
  if (!name) return std::nullopt;
  // "/usr/lib64/libvulkan_radeon.so.1.2" becomes "libvulkan_radeon.so.1.2" and then
  // "libvulkan_radeon". "libvulkan_radeon_custom.so" becomes "libvulkan_radeon_custom", which does
  // not equal "libvulkan_radeon". A name without ".so" is kept whole.
  const auto so = name->find(".so");
  if (so != std::string::npos) name->resize(so);
  return name;
}

// Joins with ", "; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// One loader: its library from the table, then the manifest naming it.
std::optional<std::string> settle(const std::vector<std::string>& dirs, std::optional<std::string_view> library,
                                  std::string_view label, std::string_view var, std::string unknown_note,
                                  std::vector<std::string>& notes) {
  // No table entry for this loader: the caller's prebuilt note is used, and no directory is
  // scanned.
  if (!library) {
    notes.push_back(std::move(unknown_note));
    return std::nullopt;
  }
  auto found = find_loader_manifest(dirs, *library, label, host_arch());
  if (!found) {
    // The note names the environment variable left unset, followed by find_loader_manifest's
    // reason.
    notes.push_back(fmt::format("{} not set: {}", var, found.error()));
    return std::nullopt;
  }
  return *found;
}

}  // namespace

// Only the note text shows this order. find_loader_manifest wants exactly one match across all
// three directories, so a directory's place never picks between two manifests.
ManifestDirs loader_manifest_dirs() {
  return {{"/etc/glvnd/egl_vendor.d", "/usr/share/glvnd/egl_vendor.d", "/usr/local/share/glvnd/egl_vendor.d"},
          {"/etc/vulkan/icd.d", "/usr/share/vulkan/icd.d", "/usr/local/share/vulkan/icd.d"}};
}

// An unknown driver gives both fields as nullopt. A known driver always has egl; vulkan is set
// only where its row's column is non-empty.
DriverLibraries driver_libraries(std::string_view driver) {
  for (const auto& row : kDrivers) {
    if (row.driver != driver) continue;
    DriverLibraries libs{row.egl, std::nullopt};
    if (!row.vulkan.empty()) libs.vulkan = row.vulkan;
    return libs;
  }
  return {};
}

// Chosen at compile time, so a build for any other architecture fails.
std::string_view host_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "unsupported architecture"
#endif
}

// The sysfs driver entry is a link whose last component is the driver name. For example,
// "../../../bus/platform/drivers/i915" gives "i915".
std::optional<std::string> kernel_driver(const std::string& node, const std::string& sysfs_drm) {
  const auto name = normal_name(fs::path(node));
  if (!name) return std::nullopt;
  const std::string link = sysfs_drm + "/" + *name + "/device/driver";
  std::string target(4096, '\0');
  // readlink does not add a terminator, so the buffer is cut to the n bytes it returned.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return normal_name(fs::path(target));
}

// Candidates are the json-named entries in all directories that are not tagged for another
// architecture, including unreadable or broken ones. One match is returned. None gives an error
// with the candidate count, and several give an error listing them all, so directory order never
// decides.
std::expected<std::string, std::string> find_loader_manifest(const std::vector<std::string>& dirs,
                                                             std::string_view library, std::string_view label,
                                                             std::string_view arch) {
  std::size_t candidates = 0;
  std::vector<std::string> matches;
  for (const auto& dir : dirs) {
    for (const auto& path : json_entries(dir)) {
      if (tagged_for_other_arch(fs::path(path).filename().string(), arch)) continue;
      ++candidates;
      const auto claimed = claimed_library(path);
      if (claimed && *claimed == library) matches.push_back(path);
    }
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return std::unexpected(
        fmt::format("no {} manifest for `{}` among {} candidate(s) in {}", label, library, candidates, join(dirs)));
  }
  return std::unexpected(fmt::format("{} {} manifests claim `{}` ({}) \u2014 refusing to guess", matches.size(), label,
                                     library, join(matches)));
}

// pin_node and node_fd are left at their defaults here. Only the node path, driver, manifests and
// notes are filled in.
GpuPlan plan(const std::string& node, const ManifestDirs& dirs, const std::string& sysfs_drm) {
  GpuPlan p;
  p.node = node;
  p.driver = kernel_driver(node, sysfs_drm);
  // Without a driver, nothing about EGL or Vulkan can be chosen, so the plan returns with this one
  // note and both loaders unset.
  if (!p.driver) {
    p.notes.push_back(
        fmt::format("no kernel driver reported for {} in {}; leaving the EGL/Vulkan loaders at their own defaults",
                    text::to_utf8_lossy(node), sysfs_drm));
    return p;
  }
  const DriverLibraries libs = driver_libraries(*p.driver);
  // EGL is settled before Vulkan, so its note, when there is one, comes first.
  p.egl = settle(dirs.egl, libs.egl, "EGL vendor", "__EGL_VENDOR_LIBRARY_FILENAMES",
                 fmt::format("__EGL_VENDOR_LIBRARY_FILENAMES not set: no known EGL vendor for driver `{}`", *p.driver),
                 p.notes);
  p.vulkan = settle(dirs.vulkan, libs.vulkan, "Vulkan ICD", "VK_DRIVER_FILES",
                    fmt::format("VK_DRIVER_FILES not set: no known Vulkan driver for `{}`", *p.driver), p.notes);
  return p;
}

namespace {

// A character device whose major number is kDrmMajor; the minor number is not checked.
bool is_drm_node(const struct stat& st) { return S_ISCHR(st.st_mode) && major(st.st_rdev) == kDrmMajor; }

// Nobody but root may change what a directory holds or where a link leads.
bool only_root_can_change(const struct stat& st) {
  // A link's own mode bits are not used for access, so for a link root ownership alone counts.
  // Anything else also needs no group or other write bit, so a sticky 01777 directory fails.
  return st.st_uid == 0 && (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

std::optional<std::string> link_target(int link_fd) {
  std::string target(4096, '\0');
  // An empty path on an O_PATH descriptor opened with O_NOFOLLOW reads the link that the
  // descriptor itself names. A result that fills the whole buffer may have been cut short, so it
  // is refused, as is an empty target.
  const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Walks an absolute path from the root one component at a time, each
// opened without following it and checked before it is used: every
// directory passed through and every link met must be one only root can
// change. The end must be a DRM node; its name is the path walked, with
// the links replaced by where they lead.
std::optional<HeldNode> resolve_trusted_link(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  struct Dir {
    UniqueFd fd;
    std::string name;
  };
  std::vector<Dir> dirs;  // from the root down to the directory the walk is in
  // Restarts the walk at "/", both at the start and for each absolute link target. The root itself
  // must also pass only_root_can_change.
  const auto enter_root = [&]() -> bool {
    dirs.clear();
    auto root = open_fd("/", O_PATH | O_DIRECTORY);
    struct stat st {};
    if (!root || ::fstat(root->get(), &st) != 0 || !only_root_can_change(st)) return false;
    dirs.push_back({std::move(*root), ""});
    return true;
  };
  if (!enter_root()) return std::nullopt;
  // The components still to walk, the next one last.
  std::vector<std::string> pending;
  // Pushed in reverse so the next component sits at the back. A link's target pieces land on top
  // of what remained, so they are walked before the rest of the original path.
  const auto push_components = [&](std::string_view p) {
    const auto parts = text::split(p, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
  };
  push_components(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." pops the directory the walk came from instead of opening ".." on disk, so it retraces
      // the resolved path. At the root it stays at the root.
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link as the link itself, so it can be checked before its
    // target is read.
    auto fd = open_at(dirs.back().fd.get(), name, O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // The count covers the whole walk. A link naming itself is pushed again each time and fails
      // on the 41st pass.
      if (!only_root_can_change(st) || ++links > kMaxNodeLinks) return std::nullopt;
      const auto target = link_target(fd->get());
      if (!target) return std::nullopt;
      if (target->starts_with('/') && !enter_root()) return std::nullopt;
      push_components(*target);
      continue;
    }
    // The component is last only when nothing but empty or "." pieces remain. A trailing ".."
    // makes it an intermediate, which must then be a directory.
    const bool last = std::ranges::all_of(pending, [](const std::string& p) { return p.empty() || p == "."; });
    if (last) {
      if (!is_drm_node(st)) return std::nullopt;
      std::string own;
      // The name is built from the stack of walked directory names, so links are replaced by where
      // they lead and ".." is already folded in.
      for (const Dir& d : dirs) {
        if (!d.name.empty()) own += "/" + d.name;
      }
      return HeldNode{std::move(*fd), own + "/" + name};
    }
    if (!S_ISDIR(st.st_mode) || !only_root_can_change(st)) return std::nullopt;
    dirs.push_back({std::move(*fd), name});
  }
  // Reached when the path holds only "/", "." and ".." pieces, so no node was ever named.
  return std::nullopt;
}

}  // namespace

std::optional<HeldNode> open_drm_node(const std::string& path) {
  // O_PATH: the device is neither opened nor its driver woken; the
  // descriptor only names the node, for the check and for the bind.
  auto fd = open_fd(path, O_PATH | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  // Only when the last component is itself a link is the whole path handed to
  // resolve_trusted_link, which reopens it from the root. Otherwise the node keeps the name it was
  // given.
  if (S_ISLNK(st.st_mode)) return resolve_trusted_link(path);
  if (!is_drm_node(st)) return std::nullopt;
  return HeldNode{std::move(*fd), path};
}

// EGL comes first. The Vulkan manifest is set under both VK_DRIVER_FILES and VK_ICD_FILENAMES. A
// plan with neither manifest gives an empty list.
std::vector<std::pair<std::string, std::string>> loader_env(const GpuPlan& plan) {
  std::vector<std::pair<std::string, std::string>> out;
  if (plan.egl) out.emplace_back("__EGL_VENDOR_LIBRARY_FILENAMES", *plan.egl);
  if (plan.vulkan) {
    out.emplace_back("VK_DRIVER_FILES", *plan.vulkan);
    out.emplace_back("VK_ICD_FILENAMES", *plan.vulkan);
  }
  return out;
}

}  // namespace vemo::launcher::gpu

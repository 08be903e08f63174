/*
 * Tests manifest selection, driver lookup, loader environment and node pinning against throwaway
 * trees. Tree places a fake sysfs and the six manifest directories under one temporary directory,
 * so plan and kernel_driver can be given those paths instead of the system's. The table test
 * checks the chosen manifests and the exact note text, with "{root}" replaced by the tree's path.
 * The node tests need mknod and so run only as root. The link test also enters a private /tmp, so
 * every directory above its tree is root's.
 */
#include "gpu/gpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "harness.h"

namespace vemo::launcher::gpu {
namespace {

namespace fs = std::filesystem;

// library_path is pasted into the JSON text unescaped, so it must contain no quote or backslash.
std::string icd(const std::string& library_path) {
  return R"({"file_format_version": "1.0.0", "ICD": {"library_path": ")" + library_path + R"("}})";
}

// A sysfs tree and the six manifest directories, all below one temporary
// directory, so a case states only the driver link and the files it needs.
class Tree {
public:
  Tree() {
    dirs_.egl = {dir_.sub("etc/glvnd/egl_vendor.d"), dir_.sub("usr/share/glvnd/egl_vendor.d"),
                 dir_.sub("usr/local/share/glvnd/egl_vendor.d")};
    dirs_.vulkan = {dir_.sub("etc/vulkan/icd.d"), dir_.sub("usr/share/vulkan/icd.d"),
                    dir_.sub("usr/local/share/vulkan/icd.d")};
    testing::make_dirs(sysfs());
  }
  std::string sysfs() const { return dir_.sub("sys/class/drm"); }
  // The link sysfs holds for a node bound to `driver`.
  void driver(const std::string& node_name, const std::string& driver) {
    testing::make_dirs(sysfs() + "/" + node_name + "/device");
    // The relative target mimics a sysfs driver link. It is never followed, since kernel_driver
    // reads only its last component, so the target need not exist.
    fs::create_symlink("../../../bus/platform/drivers/" + driver, sysfs() + "/" + node_name + "/device/driver");
  }
  // `rel` is relative to the tree, e.g. "etc/vulkan/icd.d/x.json".
  void file(const std::string& rel, const std::string& content) {
    testing::make_dirs(fs::path(dir_.sub(rel)).parent_path());
    testing::write_file(dir_.sub(rel), content);
  }
  std::string path(const std::string& rel) const { return dir_.sub(rel); }
  const std::string& root() const { return dir_.path(); }
  const ManifestDirs& dirs() const { return dirs_; }

private:
  testing::TempDir dir_;
  ManifestDirs dirs_;
};

TEST(GpuPlan, DriverLinkAndManifestsGiveTheLoaderFiles) {
  struct File {
    std::string rel;
    std::string content;
  };
  struct Row {
    std::string name;
    std::string driver;  // empty: no device/driver link
    std::vector<File> files;
    std::optional<std::string> egl;     // relative to the tree
    std::optional<std::string> vulkan;  // relative to the tree
    std::vector<std::string> notes;     // "{root}" stands for the tree
  };
  const std::string mesa = "usr/share/glvnd/egl_vendor.d/50_mesa.json";
  const std::string egl_dirs =
      "{root}/etc/glvnd/egl_vendor.d, {root}/usr/share/glvnd/egl_vendor.d, "
      "{root}/usr/local/share/glvnd/egl_vendor.d";
  const std::string vk_dirs =
      "{root}/etc/vulkan/icd.d, {root}/usr/share/vulkan/icd.d, {root}/usr/local/share/vulkan/icd.d";
  // In the longer-name row, custom.json, broken.json and nolib.json count as the three candidates,
  // while radeon.json.bak and ".json" are not json-named. The two-manifest row reduces both
  // library paths to "libEGL_mesa". The "nothing installed" row counts 0 candidates.
  const Row rows[] = {
      {"amdgpu, both pinned",
       "amdgpu",
       {{mesa, icd("libEGL_mesa.so.0")},
        {"usr/share/vulkan/icd.d/radeon_icd.x86_64.json", icd("/usr/lib/x86_64-linux-gnu/libvulkan_radeon.so")}},
       mesa,
       "usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
       {}},
      {"no driver link",
       "",
       {{mesa, icd("libEGL_mesa.so.0")}},
       std::nullopt,
       std::nullopt,
       {"no kernel driver reported for /dev/dri/renderD128 in {root}/sys/class/drm; leaving the EGL/Vulkan loaders "
        "at their own defaults"}},
      {"vc4 has no Vulkan driver",
       "vc4",
       {{mesa, icd("libEGL_mesa.so.0")}},
       mesa,
       std::nullopt,
       {"VK_DRIVER_FILES not set: no known Vulkan driver for `vc4`"}},
      {"driver names are case-sensitive",
       "AMDGPU",
       {{mesa, icd("libEGL_mesa.so.0")}},
       std::nullopt,
       std::nullopt,
       {"__EGL_VENDOR_LIBRARY_FILENAMES not set: no known EGL vendor for driver `AMDGPU`",
        "VK_DRIVER_FILES not set: no known Vulkan driver for `AMDGPU`"}},
      {"two EGL manifests claim the library",
       "vc4",
       {{"etc/glvnd/egl_vendor.d/10_mesa.json", icd("libEGL_mesa.so.0")}, {mesa, icd("/usr/lib/libEGL_mesa.so")}},
       std::nullopt,
       std::nullopt,
       {"__EGL_VENDOR_LIBRARY_FILENAMES not set: 2 EGL vendor manifests claim `libEGL_mesa` ({root}/etc/glvnd/"
        "egl_vendor.d/10_mesa.json, {root}/" +
            mesa + ") \u2014 refusing to guess",
        "VK_DRIVER_FILES not set: no known Vulkan driver for `vc4`"}},
      {"other architectures are not candidates",
       "i915",
       {{mesa, icd("libEGL_mesa.so.0")},
        {"usr/share/vulkan/icd.d/intel_icd.i686.json", icd("/usr/lib/i386-linux-gnu/libvulkan_intel.so")},
        {"usr/share/vulkan/icd.d/intel_icd.x86_64.json", icd("/usr/lib/x86_64-linux-gnu/libvulkan_intel.so")}},
       mesa,
       "usr/share/vulkan/icd.d/intel_icd.x86_64.json",
       {}},
      {"a longer library name is no match; counted candidates",
       "amdgpu",
       {{mesa, icd("libEGL_mesa.so.0")},
        {"usr/share/vulkan/icd.d/custom.json", icd("libvulkan_radeon_custom.so")},
        {"usr/share/vulkan/icd.d/broken.json", "{not json"},
        {"usr/share/vulkan/icd.d/nolib.json", R"({"ICD": {"api_version": "1.3"}})"},
        {"usr/share/vulkan/icd.d/radeon.json.bak", icd("libvulkan_radeon.so")},
        {"usr/share/vulkan/icd.d/.json", icd("libvulkan_radeon.so")}},
       mesa,
       std::nullopt,
       {"VK_DRIVER_FILES not set: no Vulkan ICD manifest for `libvulkan_radeon` among 3 candidate(s) in " + vk_dirs}},
      {"library versions after .so still match",
       "amdgpu",
       {{mesa, icd("libEGL_mesa.so")}, {"etc/vulkan/icd.d/radeon.json", icd("/usr/lib64/libvulkan_radeon.so.1.2")}},
       mesa,
       "etc/vulkan/icd.d/radeon.json",
       {}},
      {"nothing installed",
       "nvidia",
       {},
       std::nullopt,
       std::nullopt,
       {"__EGL_VENDOR_LIBRARY_FILENAMES not set: no EGL vendor manifest for `libEGL_nvidia` among 0 candidate(s) in " +
            egl_dirs,
        "VK_DRIVER_FILES not set: no Vulkan ICD manifest for `libGLX_nvidia` among 0 candidate(s) in " + vk_dirs}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh tree per row, so one row's files and driver link never reach the next.
    Tree t;
    if (!r.driver.empty()) t.driver("renderD128", r.driver);
    for (const auto& f : r.files) t.file(f.rel, f.content);
    // The node path is never opened; only its last component is used to find the sysfs entry.
    const GpuPlan p = plan("/dev/dri/renderD128", t.dirs(), t.sysfs());
    EXPECT_EQ(p.node, "/dev/dri/renderD128");
    if (r.driver.empty()) {
      EXPECT_EQ(p.driver, std::nullopt);
    } else {
      EXPECT_EQ(p.driver, r.driver);
    }
    EXPECT_EQ(p.egl, r.egl ? std::optional(t.path(*r.egl)) : std::nullopt);
    EXPECT_EQ(p.vulkan, r.vulkan ? std::optional(t.path(*r.vulkan)) : std::nullopt);
    std::vector<std::string> notes;
    for (std::string n : r.notes) {
      // Every "{root}" is replaced, searching again from the start, since the tree path holds no
      // "{root}" of its own.
      for (auto at = n.find("{root}"); at != std::string::npos; at = n.find("{root}")) n.replace(at, 6, t.root());
      notes.push_back(n);
    }
    EXPECT_EQ(p.notes, notes);
  }
}

// renderD129 has no sysfs entry. ".." and a trailing "/" fail as names, and a byte of 0xff is not
// valid UTF-8.
TEST(GpuPlan, KernelDriverNeedsANormalNodeName) {
  Tree t;
  t.driver("renderD128", "i915");
  EXPECT_EQ(kernel_driver("/dev/dri/renderD128", t.sysfs()), "i915");
  EXPECT_EQ(kernel_driver("/dev/dri/renderD129", t.sysfs()), std::nullopt);
  EXPECT_EQ(kernel_driver("/dev/dri/..", t.sysfs()), std::nullopt);
  EXPECT_EQ(kernel_driver("/dev/dri/", t.sysfs()), std::nullopt);
  EXPECT_EQ(kernel_driver("/dev/dri/render\xff", t.sysfs()), std::nullopt);
}

TEST(GpuPlan, LoaderEnvNamesEachManifest) {
  GpuPlan p;
  p.node = "/dev/dri/renderD128";
  // A plan with neither manifest gives no variables at all.
  EXPECT_TRUE(loader_env(p).empty());
  p.egl = "/e.json";
  p.vulkan = "/v.json";
  const std::vector<std::pair<std::string, std::string>> both = {
      {"__EGL_VENDOR_LIBRARY_FILENAMES", "/e.json"}, {"VK_DRIVER_FILES", "/v.json"}, {"VK_ICD_FILENAMES", "/v.json"}};
  EXPECT_EQ(loader_env(p), both);
  p.egl.reset();
  const std::vector<std::pair<std::string, std::string>> vulkan_only = {{"VK_DRIVER_FILES", "/v.json"},
                                                                        {"VK_ICD_FILENAMES", "/v.json"}};
  EXPECT_EQ(loader_env(p), vulkan_only);
}

// What the node check opens is what gets bound. A link is followed only
// through what root alone can change, which /tmp is not: a link there is
// refused even when it leads to a DRM node, since once checked it could be
// pointed elsewhere.
TEST(GpuPlan, OnlyDrmCharacterDevicesArePinnable) {
  testing::TempDir dir;
  testing::write_file(dir.sub("file"), "");
  // Rows needing a device node are skipped without root, since mknod would fail.
  const bool root = testing::is_root();
  if (root) {
    ASSERT_EQ(::mknod(dir.sub("renderD128").c_str(), S_IFCHR | 0600, makedev(kDrmMajor, 128)), 0);
    // The link lives in the temporary directory, which is not root-only, so it must be refused
    // even though it leads to a DRM node.
    std::filesystem::create_symlink(dir.sub("renderD128"), dir.sub("link-to-node"));
  }
  struct Row {
    const char* name;
    std::string path;
    bool pinnable;
    bool needs_root;
  };
  const Row rows[] = {
      {"a directory", dir.path(), false, false},
      {"a regular file", dir.sub("file"), false, false},
      {"missing", dir.sub("missing"), false, false},
      {"a character device of major 1", "/dev/null", false, false},
      {"a DRM node", dir.sub("renderD128"), true, true},
      {"a link to a DRM node below the machine's /tmp", dir.sub("link-to-node"), false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needs_root && !root) continue;
    auto held = open_drm_node(r.path);
    EXPECT_EQ(held.has_value(), r.pinnable);
    if (!held) continue;
    // The descriptor names the node itself, and the node keeps the name given.
    struct stat st {};
    ASSERT_EQ(::fstat(held->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(kDrmMajor, 128));
    // A path that is itself the node is kept as given, not rebuilt.
    EXPECT_EQ(held->path, r.path);
  }
}

// A compositor may name the node by one of the links udev makes (such as
// /dev/dri/by-path/pci-...-render). It is followed, once, when every
// directory and link on the way is root's own and nobody else may write to
// it; the node is then known by its own name. Anything another user could
// have changed is refused, as is a link to anything but a DRM node.
TEST(GpuPlan, ALinkIsFollowedOnlyThroughWhatRootAloneCanChange) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to make device nodes and a private /tmp";
  // Without a private /tmp, the shared one would fail only_root_can_change and refuse every row.
  auto tmp = testing::PrivateTmp::enter();
  ASSERT_TRUE(tmp) << tmp.error();
  // Below the private /tmp every directory above the tree is root's, 0755.
  testing::TempDir dir;
  const std::string dri = dir.sub("dri");
  const std::string node = dri + "/renderD128";
  for (const auto& [sub, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"dri", 0755}, {"dri/by-path", 0755}, {"own", 0755}, {"group", 0775}, {"others", 01777}}) {
    testing::make_dirs(dir.sub(sub));
    ASSERT_EQ(::chmod(dir.sub(sub).c_str(), mode), 0);
  }
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(kDrmMajor, 128)), 0);
  // The same DRM numbers as the real node, but under a directory another user owns, so only where
  // it sits gets it refused.
  ASSERT_EQ(::mknod(dir.sub("own/renderD128").c_str(), S_IFCHR | 0666, makedev(kDrmMajor, 128)), 0);
  // A character device of a non-DRM major, so it fails is_drm_node even though root owns it.
  ASSERT_EQ(::mknod((dri + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  testing::write_file(dri + "/notes", "");
  ASSERT_EQ(::chown(dir.sub("own").c_str(), testing::test_uid(), testing::test_uid()), 0);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"dri/by-path/pci-0000:03:00.0-render", "../renderD128"},
      {"dri/by-path/absolute", node},
      {"dri/by-path/chain", "pci-0000:03:00.0-render"},
      {"dri/by-path/up-and-down", "../by-path/../../dri/./renderD128"},
      {"dri-link", "dri"},
      {"dri/by-path/user-owned", "../renderD128"},
      {"own/link", "../dri/renderD128"},
      {"group/link", "../dri/renderD128"},
      {"others/link", "../dri/renderD128"},
      {"dri/by-path/into-own", "../../own/renderD128"},
      {"dri/by-path/through-own", "../../own/../dri/renderD128"},
      {"dri/by-path/to-file", "../notes"},
      {"dri/by-path/to-null", "../null"},
      {"dri/by-path/to-directory", ".."},
      {"dri/by-path/dangling", "../renderD200"},
      {"dri/by-path/loop", "loop"},
  };
  for (const auto& [at, target] : links) fs::create_symlink(target, dir.sub(at));
  // lchown changes the link's own owner, not its target's.
  ASSERT_EQ(::lchown(dir.sub("dri/by-path/user-owned").c_str(), testing::test_uid(), testing::test_uid()), 0);
  struct stat node_st {};
  // stat follows to the node itself, and its inode is compared against every pinned result.
  ASSERT_EQ(::stat(node.c_str(), &node_st), 0);

  struct Row {
    const char* name;
    std::string path;
    std::optional<std::string> node;  // the node's own name, when pinnable
  };
  // Every pinnable row expects the same name, dri/renderD128, even one reached through dri-link,
  // since the walk records where each link leads.
  const Row rows[] = {
      {"a link beside the node's directory", dir.sub("dri/by-path/pci-0000:03:00.0-render"), node},
      {"an absolute link", dir.sub("dri/by-path/absolute"), node},
      {"a chain of links", dir.sub("dri/by-path/chain"), node},
      {"a link through .. and .", dir.sub("dri/by-path/up-and-down"), node},
      {"a link reached through a linked directory", dir.sub("dri-link/by-path/chain"), node},
      {"a link another user owns", dir.sub("dri/by-path/user-owned"), std::nullopt},
      {"a link in a directory another user owns", dir.sub("own/link"), std::nullopt},
      {"a link in a directory its group may write", dir.sub("group/link"), std::nullopt},
      {"a link in a directory anybody may write", dir.sub("others/link"), std::nullopt},
      {"a link to a node in a directory another user owns", dir.sub("dri/by-path/into-own"), std::nullopt},
      {"a link through a directory another user owns", dir.sub("dri/by-path/through-own"), std::nullopt},
      {"a link to a regular file", dir.sub("dri/by-path/to-file"), std::nullopt},
      {"a link to another character device", dir.sub("dri/by-path/to-null"), std::nullopt},
      {"a link to a directory", dir.sub("dri/by-path/to-directory"), std::nullopt},
      {"a dangling link", dir.sub("dri/by-path/dangling"), std::nullopt},
      {"a link to itself", dir.sub("dri/by-path/loop"), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto held = open_drm_node(r.path);
    // ASSERT stops the loop at the first mismatch, so no later check reads an absent value.
    ASSERT_EQ(held.has_value(), r.node.has_value());
    if (!held) continue;
    EXPECT_EQ(held->path, *r.node);
    struct stat st {};
    ASSERT_EQ(::fstat(held->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(kDrmMajor, 128));
    // The same inode proves the descriptor holds this very node and not another one with the same
    // numbers.
    EXPECT_EQ(st.st_ino, node_st.st_ino);
  }
}

}  // namespace
}  // namespace vemo::launcher::gpu

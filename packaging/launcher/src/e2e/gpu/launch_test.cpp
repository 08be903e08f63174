// A launch given a render node, all the way: `vemo-launcher run
// --render-node` as the unprivileged test user, with a /dev/dri that holds
// more than the one node. The launcher runs in a mount namespace of its own
// whose /dev, /dev/dri, /sys/class, loader manifest directories and
// /run/user are tmpfs mounts the test fills, so the machine's own devices
// and files stay untouched and the outcome does not depend on its GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "staged_package.h"

namespace vemo::launcher::gpu {
namespace {

namespace vt = vemo::testing;

constexpr const char* kPackage = "dev.vemo.dri-probe";
constexpr const char* kEgl = "/usr/local/share/glvnd/egl_vendor.d/50_probe.json";
constexpr const char* kVulkan = "/usr/local/share/vulkan/icd.d/radeon_icd.json";
// Another GPU's manifest beside the chosen one: it must stay out of reach.
constexpr const char* kOtherVulkan = "/usr/local/share/vulkan/icd.d/intel_icd.json";
constexpr const char* kEglJson = R"({"file_format_version": "1.0.0", "ICD": {"library_path": "libEGL_mesa.so.0"}})";
constexpr const char* kVulkanJson =
    R"({"file_format_version": "1.0.0", "ICD": {"library_path": "/usr/lib/libvulkan_radeon.so"}})";
constexpr const char* kOtherVulkanJson =
    R"({"file_format_version": "1.0.0", "ICD": {"library_path": "/usr/lib/libvulkan_intel.so"}})";

// Run as root inside the new mount namespace; $0 is the test's scratch
// directory, $u the uid. The machine's /dev is one file system with the
// host's (a mkdir there would show outside), so the namespace gets a /dev of
// its own holding the few nodes bubblewrap binds and a /dev/dri the test
// fills.
// Every other manifest directory is covered, so the host's own manifests
// cannot make the choice ambiguous. /dev/dri/own is a directory the user
// may change.
constexpr const char* kWorld = R"(s="$0"
mkdir -p "$s/hostdev"
mount --rbind /dev "$s/hostdev"
mount -t tmpfs -o mode=0755 tmpfs /dev
for n in null zero full random urandom tty; do touch "/dev/$n"; mount --bind "$s/hostdev/$n" "/dev/$n"; done
mkdir /dev/dri
mount -t tmpfs -o mode=0755 tmpfs /dev/dri
mknod -m 0666 /dev/dri/renderD128 c 226 128
mknod -m 0666 /dev/dri/renderD129 c 226 129
mknod -m 0660 /dev/dri/card0 c 226 0
mkdir /dev/dri/by-path
ln -s ../renderD129 /dev/dri/by-path/pci-0000:04:00.0-render
ln -s ../renderD128 /dev/dri/by-path/pci-0000:03:00.0-render
ln -s pci-0000:03:00.0-render /dev/dri/by-path/chain
ln -s ../notes /dev/dri/by-path/notes
ln -s ../own/renderD128 /dev/dri/by-path/into-own
mkdir -m 0775 /dev/dri/by-path/group
ln -s ../../renderD128 /dev/dri/by-path/group/render
mkdir -m 1777 /dev/dri/by-path/anybody
ln -s ../../renderD128 /dev/dri/by-path/anybody/render
echo host > /dev/dri/notes
mkdir /dev/dri/own
mknod -m 0666 /dev/dri/own/renderD128 c 226 128
ln -s ../renderD128 /dev/dri/own/render
chown "$u" /dev/dri/own
mount -t tmpfs -o mode=0755 tmpfs /sys/class
mkdir -p /sys/class/drm/renderD128/device
ln -s ../../../bus/pci/drivers/amdgpu /sys/class/drm/renderD128/device/driver
for d in /etc/glvnd/egl_vendor.d /usr/share/glvnd/egl_vendor.d /etc/vulkan/icd.d /usr/share/vulkan/icd.d; do
  if [ -d "$d" ]; then mount -t tmpfs tmpfs "$d"; fi
done
mount -t tmpfs -o mode=0755 tmpfs /usr/local/share
mkdir -p /usr/local/share/glvnd/egl_vendor.d /usr/local/share/vulkan/icd.d
cp "$s/egl.json" /usr/local/share/glvnd/egl_vendor.d/50_probe.json
cp "$s/vulkan.json" /usr/local/share/vulkan/icd.d/radeon_icd.json
cp "$s/other-vulkan.json" /usr/local/share/vulkan/icd.d/intel_icd.json
mount -t tmpfs -o mode=0755 tmpfs /run/user
mkdir -m 0700 "/run/user/$u"
chown "$u:$u" "/run/user/$u")";

std::string probe_manifest() {
  return std::string("package_id = \"") + kPackage +
         "\"\nversion = \"1.0.0\"\n\n[package]\nkind = \"app\"\n\n"
         "[entrypoint]\nbin = \"bin/dri-probe\"\ntype = \"gui\"\n\n[sandbox.net]\nmode = \"off\"\n";
}

// The probe staged, the loader manifests the world copies in, and the
// user's world, with a file in its home that shows when the home is bound.
struct ProbeWorld {
  ProbeWorld() : stage(probe_manifest(), {{VEMO_DRI_PROBE_BIN, ""}}), world(vt::test_uid()) {
    vt::write_file(scratch.sub("egl.json"), kEglJson);
    vt::write_file(scratch.sub("vulkan.json"), kVulkanJson);
    vt::write_file(scratch.sub("other-vulkan.json"), kOtherVulkanJson);
    vt::write_file(world.home + "/marker", "home\n");
  }
  // `vemo-launcher run` of the probe with `args` after its own, in the
  // world, with `more_env` in its environment too; with `bwrap_wrapper`,
  // when given, first on its search path.
  vt::RunOptions launch(const std::vector<std::string>& args, const env::Env& more_env = {},
                        const std::optional<std::string>& bwrap_wrapper = std::nullopt) const {
    std::vector<std::string> argv = {stage.launcher(), "run",          "--manifest", stage.manifest(),
                                     "--payload-root", stage.payload()};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::RunOptions o;
    vt::in_private_mounts(o, vt::test_uid(), argv, bwrap_wrapper, "u=" + std::to_string(vt::test_uid()) + "\n" + kWorld,
                          scratch.path());
    env::Env env = world.env();
    env["NO_COLOR"] = "1";
    for (const auto& [name, value] : more_env) env[name] = value;
    o.env = env::to_entries(env);
    o.timeout_ms = 60000;
    return o;
  }

  vt::TempDir scratch;
  vt::StagedPackage stage;
  vt::UserWorld world;
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::ranges::find(lines, want) != lines.end();
}

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

TEST(GpuLaunch, SandboxSeesOnlyTheRenderNodeGiven) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /dev and /run/user";
  const ProbeWorld probe;
  // A directory given as the node: were it bound, its marker would show.
  const std::string& home = probe.world.home;

  const std::string not_drm = " is not a DRM character device; the app gets an empty /dev/dri";
  const std::vector<std::string> no_loaders = {"env __EGL_VENDOR_LIBRARY_FILENAMES unset", "env VK_DRIVER_FILES unset",
                                               "env VK_ICD_FILENAMES unset"};
  struct Row {
    std::string name;
    std::optional<std::string> node;
    std::vector<std::string> ops;   // the probe's operations
    std::vector<std::string> want;  // lines the probe must print
    bool pinned;
  };
  const Row rows[] = {
      // The control: the system profile binds the host's /dev/dri whole, so
      // an empty one below is the render-node step's doing.
      {"no render node",
       std::nullopt,
       {"list:/dev/dri"},
       {"list /dev/dri: by-path dir, card0 chr 226:0, notes reg, own dir, renderD128 chr 226:128, renderD129 chr "
        "226:129"},
       false},
      {"the DRM render node",
       "/dev/dri/renderD128",
       {"list:/dev/dri", "open:/dev/dri/renderD128", "env:__EGL_VENDOR_LIBRARY_FILENAMES", "env:VK_DRIVER_FILES",
        "env:VK_ICD_FILENAMES", std::string("read:") + kEgl, std::string("read:") + kVulkan,
        std::string("stat:") + kOtherVulkan},
       {"list /dev/dri: renderD128 chr 226:128", "open /dev/dri/renderD128: reached",
        std::string("env __EGL_VENDOR_LIBRARY_FILENAMES=") + kEgl, std::string("env VK_DRIVER_FILES=") + kVulkan,
        std::string("env VK_ICD_FILENAMES=") + kVulkan, std::string("read ") + kEgl + ": " + kEglJson,
        std::string("read ") + kVulkan + ": " + kVulkanJson, std::string("stat ") + kOtherVulkan + ": ENOENT"},
       true},
      {"a regular file in /dev/dri", "/dev/dri/notes", {"list:/dev/dri"}, {"list /dev/dri: (empty)"}, false},
      {"the character device /dev/null", "/dev/null", {"list:/dev/dri"}, {"list /dev/dri: (empty)"}, false},
      {"the /dev/dri directory itself", "/dev/dri", {"list:/dev/dri"}, {"list /dev/dri: (empty)"}, false},
      {"the home directory",
       home,
       {"list:/dev/dri", "stat:" + home + "/marker"},
       {"list /dev/dri: (empty)", "stat " + home + "/marker: ENOENT"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> ops = row.ops;
    std::vector<std::string> want = row.want;
    if (!row.pinned) {
      // Nothing pinned: the loaders keep their defaults as well.
      for (const char* var : {"__EGL_VENDOR_LIBRARY_FILENAMES", "VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
        ops.push_back(std::string("env:") + var);
      }
      want.insert(want.end(), no_loaders.begin(), no_loaders.end());
    }
    std::vector<std::string> args = {"--open", join(ops, ',')};
    if (row.node) args.insert(args.end(), {"--render-node", *row.node});
    const vt::RunOptions o = probe.launch(args, {{"VEMO_LOG", "info"}});
    const auto r = vt::run(o);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto lines = lines_of(r.out);
    for (const auto& line : want) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << r.out;

    const std::string node = row.node.value_or("");
    const std::string pin_line = std::string("pinning the app to the compositor's render node package=") + kPackage +
                                 " node=" + node + " driver=amdgpu egl=" + kEgl + " vulkan=" + kVulkan;
    EXPECT_EQ(r.out.find(pin_line) != std::string::npos, row.pinned) << r.out;
    EXPECT_EQ(r.out.find("pinning the app") != std::string::npos, row.pinned) << r.out;
    const bool refused = row.node && !row.pinned;
    EXPECT_EQ(r.out.find(node + not_drm + " package=" + kPackage) != std::string::npos, refused) << r.out;
    EXPECT_EQ(r.out.find(not_drm) != std::string::npos, refused) << r.out;
    // Every loader settled: the pinned launch has nothing to warn about.
    if (row.pinned) {
      EXPECT_EQ(r.out.find(" WARN "), std::string::npos) << r.out;
    }
  }
}

// The compositor may name the node by a link, such as the ones udev makes
// below /dev/dri/by-path. The launcher follows it when root alone could
// have made it lead there: the app then finds the node at the node's own
// name, and the loaders are pinned to that node's driver. A link that
// another user could have changed, or that leads to anything but a DRM
// node, is refused as a link always was: an empty /dev/dri.
TEST(GpuLaunch, ANodeNamedByALinkIsPinnedUnderItsOwnName) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /dev and /run/user";
  const ProbeWorld probe;
  struct Row {
    const char* name;
    std::string link;
    std::optional<std::string> node;  // the node pinned, when one is
  };
  const Row rows[] = {
      {"a link beside the node's directory", "/dev/dri/by-path/pci-0000:03:00.0-render", "/dev/dri/renderD128"},
      {"a chain of links", "/dev/dri/by-path/chain", "/dev/dri/renderD128"},
      {"a link to the other node", "/dev/dri/by-path/pci-0000:04:00.0-render", "/dev/dri/renderD129"},
      {"a link in a directory the user owns", "/dev/dri/own/render", std::nullopt},
      {"a link in a directory its group may write", "/dev/dri/by-path/group/render", std::nullopt},
      {"a link in a directory anybody may write", "/dev/dri/by-path/anybody/render", std::nullopt},
      {"a link into a directory the user owns", "/dev/dri/by-path/into-own", std::nullopt},
      {"a link to a regular file", "/dev/dri/by-path/notes", std::nullopt},
  };
  const std::string not_drm = " is not a DRM character device; the app gets an empty /dev/dri";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string node = row.node.value_or("/dev/dri/renderD128");
    const vt::RunOptions o =
        probe.launch({"--open", join({"list:/dev/dri", "open:" + node, "stat:" + row.link, "env:VK_DRIVER_FILES"}, ','),
                      "--render-node", row.link},
                     {{"VEMO_LOG", "info"}});
    const auto r = vt::run(o);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto lines = lines_of(r.out);
    std::vector<std::string> want;
    if (row.node) {
      const std::string numbers = *row.node == "/dev/dri/renderD128" ? "226:128" : "226:129";
      want = {"list /dev/dri: " + row.node->substr(9) + " chr " + numbers, "open " + *row.node + ": reached",
              "stat " + row.link + ": ENOENT"};
    } else {
      want = {"list /dev/dri: (empty)", "open " + node + ": ENOENT", "env VK_DRIVER_FILES unset"};
    }
    for (const auto& line : want) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find(row.link + not_drm + " package=" + kPackage) != std::string::npos, !row.node) << r.out;
    EXPECT_EQ(r.out.find("pinning the app") != std::string::npos, row.node.has_value()) << r.out;
    if (row.node) {
      // The pin names the node, and the node's own driver decides the
      // loaders: renderD129 has none in sysfs.
      const std::string pin =
          std::string("pinning the app to the compositor's render node package=") + kPackage + " node=" + *row.node;
      EXPECT_NE(r.out.find(pin + (*row.node == "/dev/dri/renderD128"
                                      ? std::string(" driver=amdgpu egl=") + kEgl + " vulkan=" + kVulkan
                                      : std::string(" driver=<unknown>"))),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(has_line(lines, *row.node == "/dev/dri/renderD128" ? std::string("env VK_DRIVER_FILES=") + kVulkan
                                                                     : std::string("env VK_DRIVER_FILES unset")))
          << r.out;
    }
  }
}

// What is bound is the node that was checked. The node's directory is the
// user's own, and a bubblewrap wrapper first on the launcher's search path
// swaps the node for a link to the home directory after the check and
// before bubblewrap binds anything: the sandbox still gets the node.
TEST(GpuLaunch, TheNodeBoundIsTheNodeChecked) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /dev and /run/user";
  const ProbeWorld probe;
  const std::string node = "/dev/dri/own/renderD128";
  struct Row {
    const char* name;
    bool swap;
  };
  const Row rows[] = {{"left as it was", false}, {"swapped for a link after the check", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string wrapper = "#!/bin/sh\n";
    if (row.swap)
      wrapper += "mv " + node + " " + node + ".checked && ln -s '" + probe.world.home + "' " + node + " || exit 99\n";
    wrapper += "exec /usr/bin/bwrap \"$@\"\n";
    vt::write_file(probe.scratch.sub("bwrap"), wrapper, 0755);
    const vt::RunOptions o =
        probe.launch({"--open", "stat:" + node + ",open:" + node + ",stat:" + node + "/marker", "--render-node", node},
                     {}, probe.scratch.sub("bwrap"));
    const auto r = vt::run(o);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto lines = lines_of(r.out);
    for (const std::string& want :
         {"stat " + node + ": chr 226:128", "open " + node + ": reached", "stat " + node + "/marker: ENOTDIR"}) {
      EXPECT_TRUE(has_line(lines, want)) << want << "\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::gpu

/*
 * Tests the GPU and portal launch steps. plan_gpu decides whether a render node is pinned and what
 * it logs. splice_gpu and wrap_in_sandbox_exec place the GPU directives in the bubblewrap
 * arguments and the exec-stage rules. start_portal_proxy refuses in each logged case and runs a
 * proxy that is torn down at the end. Each test walks a table of rows under SCOPED_TRACE and reads
 * the log through log::CaptureSink. Device nodes are made with mknod, which needs root, and
 * xdg-dbus-proxy is a shell script found through the PATH of the environment handed in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "harness.h"
#include "run/argv.h"
#include "run/gpu_step.h"
#include "run/portal_step.h"
#include "sandbox/test_support.h"

namespace vemo::launcher::run {
namespace {

namespace fs = std::filesystem;

// Only the id is set, and every GPU warning must carry it as its package field.
manifest::Manifest app() {
  manifest::Manifest m;
  m.id = "org.example.gpu";
  return m;
}

// A render node of our own: the same device numbers the kernel gives the
// first render node, in a temporary directory.
std::string make_render_node(const testing::TempDir& dir) {
  const std::string node = dir.sub("renderD128");
  // EXPECT rather than ASSERT, so without root the test goes on and the rows that need the node
  // fail on their own checks.
  EXPECT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(226, 128)), 0) << "mknod needs root";
  return node;
}

TEST(PlanGpu, EventsAndPlanForTheNodeGiven) {
  testing::TempDir dir;
  const std::string node = make_render_node(dir);
  ::mknod(dir.sub("not-drm").c_str(), S_IFCHR | 0666, makedev(1, 3));
  testing::write_file(dir.sub("file"), "");
  // A link below /tmp, which anybody may write to, is not followed: its
  // target could have been chosen by anyone.
  fs::create_symlink(node, dir.sub("link-to-node"));
  struct Row {
    std::string name;
    std::optional<std::string> node;
    bool planned;
    bool pinned;
    std::vector<std::string> warnings;
    bool info;
  };
  // Every row that names a path gets a plan, even when nothing is pinned (the app then gets an
  // empty /dev/dri). Only the row with no node gets no plan at all.
  const Row rows[] = {
      {"no render node", std::nullopt, false, false, {}, false},
      {"DRM node without sysfs entry",
       node,
       true,
       true,
       {"no kernel driver reported for " + node + " in " + dir.sub("sys") +
        "; leaving the EGL/Vulkan loaders at their own defaults"},
       true},
      {"a directory",
       dir.path(),
       true,
       false,
       {dir.path() + " is not a DRM character device; the app gets an empty /dev/dri"},
       false},
      {"a regular file",
       dir.sub("file"),
       true,
       false,
       {dir.sub("file") + " is not a DRM character device; the app gets an empty /dev/dri"},
       false},
      {"a link to the DRM node, below /tmp",
       dir.sub("link-to-node"),
       true,
       false,
       {dir.sub("link-to-node") + " is not a DRM character device; the app gets an empty /dev/dri"},
       false},
      {"another character device",
       dir.sub("not-drm"),
       true,
       false,
       {dir.sub("not-drm") + " is not a DRM character device; the app gets an empty /dev/dri"},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink sink;
    LaunchRequest req;
    req.render_node = r.node;
    // The last three arguments are the two directory lists, egl and vk, and the sysfs root, all
    // inside the temporary directory.
    const auto plan = plan_gpu(app(), req, {{dir.sub("egl")}, {dir.sub("vk")}}, dir.sub("sys"));
    ASSERT_EQ(plan.has_value(), r.planned);
    if (plan) {
      EXPECT_EQ(plan->pin_node, r.pinned);
      // What is pinned is the node that was checked, held open.
      ASSERT_EQ(plan->node_fd != nullptr, r.pinned);
      if (r.pinned) {
        struct stat st {};
        ASSERT_EQ(::fstat(plan->node_fd->get(), &st), 0);
        // fstat on the held descriptor checks that what was kept is the device that was checked,
        // whatever the path names later.
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(226, 128));
      }
    }
    std::vector<std::string> warnings;
    for (const auto& ev : sink.events()) {
      // Every event from this step, not only the warnings, must come from the gpu target.
      EXPECT_EQ(ev.target, "vemo_launcher::gpu");
      if (ev.level == log::Level::Warn) {
        warnings.push_back(ev.message);
        EXPECT_EQ(log::field(ev, "package"), "org.example.gpu");
      }
    }
    EXPECT_EQ(warnings, r.warnings);
    const auto info = sink.find(log::Level::Info, "pinning the app to the compositor's render node");
    ASSERT_EQ(info.has_value(), r.info);
    if (info) {
      EXPECT_EQ(log::field(*info, "node"), node);
      // "<unknown>" and "<loader default>" follow from the missing sysfs driver entry and from no
      // EGL or Vulkan manifest in the egl and vk directories.
      EXPECT_EQ(log::field(*info, "driver"), "<unknown>");
      EXPECT_EQ(log::field(*info, "egl"), "<loader default>");
      EXPECT_EQ(log::field(*info, "vulkan"), "<loader default>");
    }
  }
}

TEST(SpliceGpu, DirectivesGoBeforeTheEntrypoint) {
  // Positional fields: the node path, no driver, no EGL or Vulkan manifest, an empty list, pinned,
  // and a held descriptor from the test support.
  const gpu::GpuPlan gpu{"/dev/dri/renderD128",      std::nullopt, std::nullopt, std::nullopt, {}, true,
                         sandbox::testing::held_fd()};
  sandbox::LaunchPlan plan;
  plan.flag("--unshare-all");
  plan.set_entrypoint("/var/vemo-apps/x/bin/app");
  // With no GPU plan the argv is left exactly as it was.
  ASSERT_TRUE(splice_gpu(plan, std::nullopt));
  EXPECT_EQ(plan.bwrap_args(), (sandbox::Argv{"--unshare-all", "/var/vemo-apps/x/bin/app"}));

  ASSERT_TRUE(splice_gpu(plan, gpu));
  // The tmpfs hides every host node under /dev/dri. The one node is then bound from the held
  // descriptor's /proc/self/fd path, not from the host path, and both directives go before the
  // entrypoint, which stays last.
  EXPECT_EQ(plan.bwrap_args(), (sandbox::Argv{"--unshare-all", "--tmpfs", "/dev/dri", "--dev-bind", "/proc/self/fd/3",
                                              "/dev/dri/renderD128", "/var/vemo-apps/x/bin/app"}));

  // A plan that never had an entrypoint set has nothing to splice before, so splice_gpu refuses
  // with ArgvLostEntrypoint.
  sandbox::LaunchPlan empty;
  auto lost = splice_gpu(empty, gpu);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(std::holds_alternative<launch_error::ArgvLostEntrypoint>(lost.error().variant()));
}

TEST(WrapInSandboxExec, GpuRulesFollowTheCompositorSocket) {
  LaunchRequest req;
  req.landlock = true;
  req.launcher_exe = "/usr/bin/vemo-launcher";
  req.wayland_socket = "/host/wayland-0";
  struct Row {
    std::string name;
    gpu::GpuPlan plan;
    // The rules are read from the exec stage's arguments, which follow "__sandbox-exec" in the
    // argv.
    std::vector<std::string> rules;  // what comes between the socket's rule and "/run/vemo/app"
  };
  const Row rows[] = {
      {"both manifests",
       {"/dev/dri/renderD128", "amdgpu", "/e.json", "/v.json", {}, true, sandbox::testing::held_fd()},
       {"--ro", "/e.json", "--ro", "/v.json", "--rw", "/dev/dri/renderD128"}},
      {"node only",
       {"/dev/dri/renderD128", std::nullopt, std::nullopt, std::nullopt, {}, true, sandbox::testing::held_fd()},
       {"--rw", "/dev/dri/renderD128"}},
      {"not a DRM node", {"/home/u", std::nullopt, std::nullopt, std::nullopt, {}, false, nullptr}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sandbox::LaunchPlan plan;
    plan.set_entrypoint("/var/vemo-apps/org.example.gpu/bin/app");
    // In the plan the GPU directives come last; among the rules they follow
    // the compositor socket.
    ASSERT_TRUE(splice_granted_binds(plan, "/host/app", {}, {}));
    ASSERT_TRUE(splice_compositor_socket(plan, req, 1000));
    ASSERT_TRUE(splice_gpu(plan, r.plan));
    ASSERT_TRUE(wrap_in_sandbox_exec(plan, req, {}));
    const sandbox::Argv argv = plan.bwrap_args();
    const auto stage = std::find(argv.begin(), argv.end(), "__sandbox-exec");
    // With uid 1000, the host socket /host/wayland-0 shows up in the sandbox as
    // /run/user/1000/wayland-0. Searching from the stage marker skips any copy earlier in the
    // argv.
    const auto socket = std::find(stage, argv.end(), "/run/user/1000/wayland-0");
    const auto app_dir = std::find(socket + 1, argv.end(), "/run/vemo/app");
    ASSERT_NE(app_dir, argv.end());
    // The rule before /run/vemo/app is its own "--rw".
    EXPECT_EQ(std::vector<std::string>(socket + 1, app_dir - 1), r.rules);
  }
}

// Every row fails to give a proxy. A row whose portals are all denied, or that has none, must log
// nothing; every other row logs exactly one warning, sometimes with an error field.
TEST(StartPortalProxy, EachReasonForNoProxyIsLogged) {
  testing::TempDir dir;
  const std::string fake = dir.sub("xdg-dbus-proxy");
  testing::write_file(fake, "#!/bin/sh\nexit 0\n", 0755);
  using P = manifest::PortalPolicy;
  struct Row {
    std::string name;
    std::map<std::string, P> portals;
    env::Env env;
    std::optional<std::string> warning;
    std::optional<std::string> error_field;
    // The mode given to run_user when it is made. The default 0700 is a directory only its owner
    // can use.
    mode_t run_user = 0700;  // the mode of /run/user/UID; 0: there is none
  };
  const std::string bus = "unix:path=" + dir.sub("bus");
  const std::string run_user = dir.sub("run") + "/" + std::to_string(::getuid());
  const Row rows[] = {
      {"no portals", {}, {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.path()}}, std::nullopt, std::nullopt},
      {"all denied",
       {{"file-chooser", P::Deny}, {"camera", P::Deny}},
       {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.path()}},
       std::nullopt,
       std::nullopt},
      {"no bus",
       {{"file-chooser", P::ViaHost}},
       {{"PATH", dir.path()}},
       "manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will be unavailable to "
       "the sandboxed app",
       std::nullopt},
      {"empty bus",
       {{"file-chooser", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"PATH", dir.path()}},
       "manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will be unavailable to "
       "the sandboxed app",
       std::nullopt},
      {"bus not UTF-8",
       {{"file-chooser", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/\xff"}, {"PATH", dir.path()}},
       "manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will be unavailable to "
       "the sandboxed app",
       std::nullopt},
      {"no proxy program",
       {{"file-chooser", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.sub("none")}},
       "xdg-dbus-proxy not found on PATH; portal access stays unavailable. Install `flatpak-xdg-utils` to enable "
       "filtered portal traffic.",
       std::nullopt},
      {"proxy exits at once",
       {{"file-chooser", P::Deny}, {"notification", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.path()}},
       "xdg-dbus-proxy failed to spawn; portal access stays unavailable",
       "xdg-dbus-proxy did not create its listener socket at " + dir.sub("run") + "/" + std::to_string(::getuid()) +
           "/vemo/dbus-proxy/" + std::to_string(::getpid()) +
           ".sock within 2s. The proxy binary may have exited before setting up the socket \u2014 check its stderr."},
      {"no runtime directory",
       {{"file-chooser", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.path()}},
       "xdg-dbus-proxy failed to spawn; portal access stays unavailable",
       "the proxy socket directory cannot be used: " + run_user + ": No such file or directory (os error 2)",
       0},
      {"a runtime directory others can write",
       {{"file-chooser", P::ViaHost}},
       {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"PATH", dir.path()}},
       "xdg-dbus-proxy failed to spawn; portal access stays unavailable",
       "the proxy socket directory cannot be used: " + run_user +
           " is writable by users other than its owner (mode 1777)",
       01777},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts with no runtime directory and makes one only with that row's mode, so no row
    // sees the directory left by another.
    fs::remove_all(dir.sub("run"));
    if (r.run_user != 0) testing::make_dirs(run_user, r.run_user);
    log::CaptureSink sink;
    // RuntimeDir is built even on a path that does not exist; the failure then shows up as
    // start_portal_proxy's logged error.
    RuntimeDir at(run_user);
    EXPECT_FALSE(start_portal_proxy(r.portals, r.env, at).has_value());
    const auto events = sink.events();
    if (!r.warning) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "launcher::run");
    EXPECT_EQ(events[0].message, *r.warning);
    EXPECT_EQ(log::field(events[0], "error"), r.error_field);
  }
}

TEST(StartPortalProxy, RunningProxyGivesTheBindAndEndsWithTheGuard) {
  testing::TempDir dir;
  const std::string fake = dir.sub("xdg-dbus-proxy");
  // The script creates a file at its second argument, which the test then finds at the socket
  // path, and keeps running so that the proxy is still alive when checked.
  testing::write_file(fake, "#!/bin/sh\ntouch \"$2\"\nexec sleep 30\n", 0755);
  log::CaptureSink sink;
  const std::string socket =
      dir.sub("run") + "/" + std::to_string(::getuid()) + "/vemo/dbus-proxy/" + std::to_string(::getpid()) + ".sock";
  testing::make_dirs(dir.sub("run") + "/" + std::to_string(::getuid()), 0700);
  {
    RuntimeDir run_user(dir.sub("run") + "/" + std::to_string(::getuid()));
    auto proxy = start_portal_proxy({{"file-chooser", manifest::PortalPolicy::ViaHost}},
                                    {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}, {"PATH", dir.path()}}, run_user);
    ASSERT_TRUE(proxy.has_value());
    // The host socket is named after the launcher's pid under vemo/dbus-proxy in the runtime
    // directory, and the sandbox sees it as the session bus at /run/user/UID/bus.
    EXPECT_EQ(proxy->bind.host_socket, socket);
    EXPECT_EQ(proxy->bind.sandbox_socket, "/run/user/" + std::to_string(::getuid()) + "/bus");
    const auto info = sink.find(log::Level::Info, "xdg-dbus-proxy spawned for portal access");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(log::field(*info, "proxy_binary"), fake);
    EXPECT_EQ(log::field(*info, "socket"), socket);
    EXPECT_TRUE(fs::exists(socket));
  }
  // Leaving the scope destroys proxy and run_user, and the socket file is gone afterwards, so
  // tearing the proxy down removes what it left.
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace vemo::launcher::run

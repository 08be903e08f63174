/*
 * Checks each splice and the full plan build, table by table, capturing log output to see which
 * warnings or notices appear. Splice cases start from a plan holding only a fixed entrypoint, so
 * everything a splice adds is the rendered vector minus its last element. Later tests build whole
 * plans through build_launch_plan. They compare the tail of bubblewrap's arguments, from the exec
 * stage's executable to the entrypoint, to pin down the stage's command line and when it is used.
 */
#include "run/argv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "sandbox/test_support.h"

namespace vemo::launcher::run {
namespace {

using V = std::vector<std::string>;

// A plan holding only its entrypoint, so that what a splice adds is the
// whole rendered vector but its last element.
LaunchPlan entry_only() {
  // Having an entrypoint, this plan accepts any splice that has something to add.
  LaunchPlan p;
  p.set_entrypoint("/var/vemo-apps/org.example.app/bin/app");
  return p;
}

V added(const LaunchPlan& p) {
  // Checks that the entrypoint still renders last, then strips it, leaving only the added
  // directives in order.
  V v = p.bwrap_args();
  EXPECT_EQ(v.back(), "/var/vemo-apps/org.example.app/bin/app");
  v.pop_back();
  return v;
}

// What the app directory directives render for host directory /h/app: it is bound at
// /run/vemo/app, which also becomes HOME and the base of each XDG directory. splice_granted_binds
// always emits these first.
const V kAppDir = {"--bind",
                   "/h/app",
                   "/run/vemo/app",
                   "--setenv",
                   "VEMO_APP_DIR",
                   "/run/vemo/app",
                   "--setenv",
                   "HOME",
                   "/run/vemo/app",
                   "--setenv",
                   "XDG_DATA_HOME",
                   "/run/vemo/app/.local/share",
                   "--setenv",
                   "XDG_STATE_HOME",
                   "/run/vemo/app/.local/state",
                   "--setenv",
                   "XDG_CONFIG_HOME",
                   "/run/vemo/app/.config",
                   "--setenv",
                   "XDG_CACHE_HOME",
                   "/run/vemo/app/.cache"};

// Appends b to a copy of a; used to put a row's notices after kAppDir.
V concat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpliceToolContext, OnlyOneJsonObjectOfAtMost4096BytesPasses) {
  // {"k":"aaa..."} of exactly `size` bytes.
  const auto object_of = [](std::size_t size) { return "{\"k\":\"" + std::string(size - 8, 'a') + "\"}"; };
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool passed;
    const char* warning;  // nullptr: none
  };
  // The whitespace row passes with its whitespace intact. The unset and non-UTF-8 rows drop
  // silently; the oversized and malformed rows log one warning each.
  const Row rows[] = {
      {"unset", std::nullopt, false, nullptr},
      {"not UTF-8", "{\"k\":\"\xff\"}", false, nullptr},
      {"an object of 4096 bytes", object_of(4096), true, nullptr},
      {"an object with white space around it", " \n{\"tool\": 1}\t", true, nullptr},
      {"4097 bytes", object_of(4097), false, "dropping oversized VEMO_TOOL_CONTEXT"},
      {"an array", "[1, 2]", false, "dropping malformed VEMO_TOOL_CONTEXT"},
      {"a bare string", "\"tool\"", false, "dropping malformed VEMO_TOOL_CONTEXT"},
      {"two documents", "{}{}", false, "dropping malformed VEMO_TOOL_CONTEXT"},
      {"empty", "", false, "dropping malformed VEMO_TOOL_CONTEXT"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink sink;
    env::Env env;
    if (r.value) env["VEMO_TOOL_CONTEXT"] = *r.value;
    LaunchPlan plan = entry_only();
    ASSERT_TRUE(splice_tool_context(plan, env));
    // A passed value is spliced exactly as read from the environment, not re-serialized.
    EXPECT_EQ(added(plan), r.passed ? (V{"--setenv", "VEMO_TOOL_CONTEXT", *r.value}) : V{});
    const auto events = sink.events();
    if (r.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "launcher::run");
      EXPECT_EQ(events[0].message, r.warning);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(SpliceGrantedBinds, AppDirectoryThenTheNoticesOfHomeAndWorkspaceRoots) {
  struct Row {
    const char* name;
    V ro, rw;
    env::Env env;
    V notices;  // what follows the app directory directives
  };
  // HOME counts only when a grant covers it from at or above it. A grant below HOME, a sibling
  // sharing its prefix, or an empty HOME gives no notice. The roots row keeps only the trimmed
  // roots inside grants, in input order.
  const Row rows[] = {
      {"no grants", {}, {}, {{"HOME", "/home/u"}, {"VEMO_WORKSPACE_ROOTS", "/home/u"}}, {}},
      {"a read-only grant of HOME itself",
       {"/home/u"},
       {},
       {{"HOME", "/home/u"}},
       {"--setenv", "VEMO_USER_HOME", "/home/u"}},
      {"a read-write grant of an ancestor",
       {},
       {"/home"},
       {{"HOME", "/home/u"}},
       {"--setenv", "VEMO_USER_HOME", "/home/u"}},
      {"a grant below HOME is not the home", {"/home/u/Documents"}, {}, {{"HOME", "/home/u"}}, {}},
      {"a sibling that shares a prefix", {"/home/u2"}, {}, {{"HOME", "/home/u"}}, {}},
      {"HOME empty", {"/home"}, {}, {{"HOME", ""}}, {}},
      {"roots inside grants, trimmed, in their order",
       {"/srv/b"},
       {"/home/u/Documents"},
       {{"VEMO_WORKSPACE_ROOTS", " /home/u/Documents/proj :/outside::/srv/b: "}},
       {"--setenv", "VEMO_WORKSPACE_ROOTS", "/home/u/Documents/proj:/srv/b"}},
      {"no root inside a grant", {"/srv/b"}, {}, {{"VEMO_WORKSPACE_ROOTS", "/outside"}}, {}},
      {"roots not UTF-8", {"/srv"}, {}, {{"VEMO_WORKSPACE_ROOTS", "/srv/\xff"}}, {}},
      {"both notices",
       {"/home"},
       {},
       {{"HOME", "/home/u"}, {"VEMO_WORKSPACE_ROOTS", "/home/u/w"}},
       {"--setenv", "VEMO_USER_HOME", "/home/u", "--setenv", "VEMO_WORKSPACE_ROOTS", "/home/u/w"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink sink;
    capabilities::ResolvedCapabilities caps;
    caps.ro = r.ro;
    caps.rw = r.rw;
    LaunchPlan plan = entry_only();
    ASSERT_TRUE(splice_granted_binds(plan, "/h/app", caps, r.env));
    EXPECT_EQ(added(plan), concat(kAppDir, r.notices));
    // One debug event per notice, naming what the app was told.
    std::map<std::string, std::string> told;
    // Every event must be at debug level, and each known field maps back to the variable it
    // announced.
    for (const auto& ev : sink.events()) {
      EXPECT_EQ(ev.level, log::Level::Debug);
      if (auto v = log::field(ev, "user_home")) told["VEMO_USER_HOME"] = *v;
      if (auto v = log::field(ev, "workspace_roots")) told["VEMO_WORKSPACE_ROOTS"] = *v;
    }
    std::map<std::string, std::string> set;
    // Reads the expected notices as --setenv triples into name-to-value pairs, to match them
    // against the debug events' fields.
    for (std::size_t i = 0; i + 2 < r.notices.size(); i += 3) set[r.notices[i + 1]] = r.notices[i + 2];
    EXPECT_EQ(told, set);
  }
}

TEST(SpliceIdentityProjection, OnlyTheFileExplorerSeesTheTrustedIdentities) {
  struct Row {
    const char* name;
    std::string app_id;
    std::optional<std::string> trusted;
    V expected;
  };
  // The bound source is the trusted file's parent directory, or / for a file at the root, and a
  // slashless name is bound as is. Another app, or no file, adds nothing.
  const Row rows[] = {
      {"the file explorer",
       "dev.vemo.file-explorer",
       "/home/u/.config/vemo/trusted.json",
       {"--ro-bind", "/home/u/.config/vemo", "/run/vemo/identity-projection"}},
      {"a file at the root",
       "dev.vemo.file-explorer",
       "/trusted.json",
       {"--ro-bind", "/", "/run/vemo/identity-projection"}},
      {"a name without a parent",
       "dev.vemo.file-explorer",
       "trusted.json",
       {"--ro-bind", "trusted.json", "/run/vemo/identity-projection"}},
      {"another app", "dev.vemo.notes", "/home/u/.config/vemo/trusted.json", {}},
      {"no trusted identities", "dev.vemo.file-explorer", std::nullopt, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LaunchRequest req;
    req.trusted_identities = r.trusted;
    LaunchPlan plan = entry_only();
    ASSERT_TRUE(splice_identity_projection(plan, r.app_id, req));
    EXPECT_EQ(added(plan), r.expected);
  }
}

TEST(SpliceCompositorSocket, BindsTheSocketAsWaylandZeroInTheUsersRuntimeDirectory) {
  struct Row {
    const char* name;
    std::optional<std::string> socket;
    unsigned uid;
    V expected;
  };
  // The host socket's own name does not matter: it always appears as wayland-0 under
  // /run/user/<uid>, including for uid 0.
  const Row rows[] = {
      {"no socket", std::nullopt, 1000, {}},
      {"the compositor's socket",
       "/run/user/1000/wayland-1",
       1000,
       {"--ro-bind", "/run/user/1000/wayland-1", "/run/user/1000/wayland-0", "--setenv", "WAYLAND_DISPLAY", "wayland-0",
        "--setenv", "XDG_RUNTIME_DIR", "/run/user/1000", "--unsetenv", "VEMO_WAYLAND_PRIVILEGED"}},
      {"root's",
       "/tmp/w",
       0,
       {"--ro-bind", "/tmp/w", "/run/user/0/wayland-0", "--setenv", "WAYLAND_DISPLAY", "wayland-0", "--setenv",
        "XDG_RUNTIME_DIR", "/run/user/0", "--unsetenv", "VEMO_WAYLAND_PRIVILEGED"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LaunchRequest req;
    req.wayland_socket = r.socket;
    LaunchPlan plan = entry_only();
    const auto record = splice_compositor_socket(plan, req, r.uid);
    ASSERT_TRUE(record);
    EXPECT_EQ(added(plan), r.expected);
    // A record exists exactly when a socket was given, and it repeats the paths rendered into the
    // plan.
    ASSERT_EQ(record->has_value(), r.socket.has_value());
    if (*record) {
      EXPECT_EQ((*record)->host_socket, *r.socket);
      EXPECT_EQ((*record)->runtime_dir, "/run/user/" + std::to_string(r.uid));
      EXPECT_EQ((*record)->sandbox_socket, "/run/user/" + std::to_string(r.uid) + "/wayland-0");
      EXPECT_EQ((*record)->display, "wayland-0");
    }
  }
}

TEST(SpliceMinimalLibs, BindsTheHostFilesThatAreThereAndNoLinks) {
  // A merged-/usr host: the loader path below /lib64 is a link, which the
  // system profile already shows.
  sandbox::HostView host;
  // Only four files exist on this fake host, and the loader path among them is a link, so it must
  // not be bound.
  const std::map<std::string, sandbox::EntryKind> files = {
      {"/lib64/ld-linux-x86-64.so.2", sandbox::EntryKind::Link},
      {"/lib64/libc.so.6", sandbox::EntryKind::Other},
      {"/lib64/libm.so.6", sandbox::EntryKind::Other},
      {"/etc/ld.so.cache", sandbox::EntryKind::Other},
  };
  // A path not in the map neither exists nor has a kind other than Missing.
  host.exists = [&](const std::string& p) { return files.contains(p); };
  host.kind = [&](const std::string& p) {
    const auto it = files.find(p);
    return it == files.end() ? sandbox::EntryKind::Missing : it->second;
  };
  struct Row {
    const char* name;
    bool minimal_libs;
    bool runtime_mounted;
    std::vector<std::string> bound;
    bool logged;
  };
  // Bound paths follow the candidate order, libc, libm, then the loader cache. The runtime row
  // binds nothing but logs the info message.
  const Row rows[] = {
      {"not asked for", false, false, {}, false},
      {"asked for", true, false, {"/lib64/libc.so.6", "/lib64/libm.so.6", "/etc/ld.so.cache"}, false},
      {"a runtime bundle supplies them", true, true, {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink sink;
    LaunchPlan plan = entry_only();
    const auto bound = splice_minimal_libs(plan, r.minimal_libs, r.runtime_mounted, host);
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, r.bound);
    V expected;
    // Each bound path renders as --ro-bind with the same source and target.
    for (const auto& p : r.bound) expected.insert(expected.end(), {"--ro-bind", p, p});
    EXPECT_EQ(added(plan), expected);
    EXPECT_EQ(sink.find(log::Level::Info,
                        "runtime bundle mounted; ignoring --minimal-libs (loader + libc come from the bundle)")
                  .has_value(),
              r.logged);
  }
}

// A splice with something to add needs the entrypoint in front of which it
// adds; one with nothing to add leaves any plan alone.
TEST(Splices, WithoutAnEntrypointOnlyThoseWithNothingToAddSucceed) {
  // with gives every splice something to add; the setenv and gate rows key off workspace_id to
  // decide whether to pass a value.
  LaunchRequest with;
  with.workspace_id = "room";
  with.wayland_socket = "/w";
  with.trusted_identities = "/t/trusted.json";
  const LaunchRequest without;
  const capabilities::ResolvedCapabilities caps;
  const std::pair<std::string, std::string> pair{"VEMO_CLI_COMMAND", "x"};
  using Splice = std::function<std::expected<void, LaunchError>(LaunchPlan&, const LaunchRequest&)>;
  const std::pair<const char*, Splice> splices[] = {
      {"setenv",
       [&](LaunchPlan& p, const LaunchRequest& r) {
         return splice_setenv(p, r.workspace_id ? std::optional(pair) : std::nullopt);
       }},
      {"workspace id", [](LaunchPlan& p, const LaunchRequest& r) { return splice_workspace_id(p, r); }},
      {"identity projection",
       [](LaunchPlan& p, const LaunchRequest& r) {
         return splice_identity_projection(p, "dev.vemo.file-explorer", r);
       }},
      {"compositor socket",
       [](LaunchPlan& p, const LaunchRequest& r) -> std::expected<void, LaunchError> {
         auto s = splice_compositor_socket(p, r, 1000);
         if (!s) return std::unexpected(s.error());
         return {};
       }},
      {"gate",
       [](LaunchPlan& p, const LaunchRequest& r) {
         return splice_net_gate_env(p, r.workspace_id ? std::optional(GateEndpoint{"/g"}) : std::nullopt);
       }},
  };
  for (const auto& [name, splice] : splices) {
    SCOPED_TRACE(name);
    LaunchPlan empty;
    // Adding to a plan with no entrypoint must fail with ArgvLostEntrypoint.
    const auto lost = splice(empty, with);
    ASSERT_FALSE(lost);
    EXPECT_TRUE(std::holds_alternative<launch_error::ArgvLostEntrypoint>(lost.error().variant()));
    // With nothing to add, the same plan succeeds. The check that it has no operations shows that
    // the failed call left nothing behind either.
    EXPECT_TRUE(splice(empty, without));
    EXPECT_TRUE(empty.ops().empty());
  }
  LaunchPlan empty;
  // Granted binds always add the app directory directives, so even with no grants and an empty
  // environment this call fails without an entrypoint.
  EXPECT_FALSE(splice_granted_binds(empty, "/h/app", caps, {}));
}

// The exec stage's command line for a launch with every kind of mount, in
// the order the stage is given its rules.
TEST(WrapInSandboxExec, TheStagesCommandLine) {
  manifest::Manifest m;
  m.id = "org.example.app";
  m.entrypoint.bin = "bin/app";
  capabilities::ResolvedCapabilities caps;
  // One read-only and two read-write grants, so both --ro and --rw rules appear in the stage's
  // list.
  caps.ro = {"/srv/ro"};
  caps.rw = {"/dev/snd", "/srv/rw"};
  LaunchRequest req;
  req.landlock = true;
  req.launcher_exe = "/usr/libexec/vemo-launcher";
  req.minimal_libs = true;
  req.wayland_socket = "/run/user/1000/wayland-1";
  req.trusted_identities = "/home/u/.config/vemo/trusted.json";
  PlanInputs in;
  in.base.manifest = &m;
  in.base.payload_root = "/opt/pkg";
  in.base.caps = &caps;
  in.base.policy = netgate::NetPolicy{netgate::NetPolicy::Hosts{{"api.example.org"}}};
  in.base.portal = sandbox::PortalBind{"/run/user/1000/vemo/bus", "/run/user/1000/bus"};
  // Of the minimal-libs candidates only /etc/ld.so.cache exists here, so just that file is bound,
  // giving the --ro rule right after the app payload.
  in.base.host.exists = [](const std::string& p) { return p == "/etc/ld.so.cache"; };
  in.base.host.kind = [](const std::string&) { return sandbox::EntryKind::Other; };
  in.host_app_dir = "/h/app";
  // The file explorer id together with a trusted identities file brings in the identity projection
  // as an --ro rule.
  in.app_id = "dev.vemo.file-explorer";
  in.real_uid = 1000;
  // A gate with the default socket and port renders --net-gate /run/vemo/net/gate.sock and
  // --net-gate-port 9050, and its socket becomes the last --rw rule.
  in.gate = GateEndpoint{"/run/user/1000/vemo/net/7.sock"};
  in.gpu = gpu::GpuPlan{"/dev/dri/renderD128", "amdgpu", "/e.json", "/v.json", {}, true, sandbox::testing::held_fd()};
  // Of the three descriptors, only the two the app keeps (targets 17 and 15) appear as --keep-fd,
  // in the order given; target 16 does not.
  in.fds = {{40, 16, false}, {41, 17, true}, {42, 15, true}};

  // The stage is the static program beside the launcher, never the
  // launcher itself.
  V expected = {"--ro-bind",
                "/usr/libexec/vemo-sandbox-exec",
                "/vemo-launcher",
                "/vemo-launcher",
                "__sandbox-exec",
                "--keep-fd",
                "17",
                "--keep-fd",
                "15",
                "--net-gate",
                "/run/vemo/net/gate.sock",
                "--net-gate-port",
                "9050",
                "--ro",
                "/var/vemo-apps/org.example.app",
                "--ro",
                "/etc/ld.so.cache"};
  for (const auto& p : sandbox::system_read_paths()) expected.insert(expected.end(), {"--ro", p});
  expected.insert(expected.end(), {"--ro", "/srv/ro",
                                   "--ro", "/run/vemo/identity-projection",
                                   "--rw", "/dev/snd",
                                   "--rw", "/srv/rw",
                                   "--ro", "/run/user/1000/bus",
                                   "--rw", "/run/user/1000/wayland-0",
                                   "--ro", "/e.json",
                                   "--ro", "/v.json",
                                   "--rw", "/dev/dri/renderD128",
                                   "--rw", "/run/vemo/app"});
  for (const auto& p : sandbox::gpu_device_nodes()) expected.insert(expected.end(), {"--rw", p});
  expected.insert(expected.end(), {"--rw", "/tmp", "--ro", "/proc", "--rw", "/dev", "--rw", "/run/vemo/net/gate.sock",
                                   "--", "/var/vemo-apps/org.example.app/bin/app"});

  auto built = build_launch_plan(in, req);
  ASSERT_TRUE(built) << built.error().message();
  const V argv = built->plan.bwrap_args();
  // The stage's executable is the last bubblewrap option.
  ASSERT_GE(argv.size(), expected.size());
  // Only the tail from the stage binding on is compared, since what precedes it comes from the
  // base plan.
  EXPECT_EQ(V(argv.end() - static_cast<std::ptrdiff_t>(expected.size()), argv.end()), expected);
}

TEST(WrapInSandboxExec, WhenTheStageRuns) {
  manifest::Manifest m;
  m.id = "org.example.app";
  m.entrypoint.bin = "bin/app";
  const capabilities::ResolvedCapabilities caps;
  struct Row {
    const char* name;
    bool landlock;
    bool gate;
    V tail;  // from the stage's executable on
  };
  const std::string token = "/var/vemo-apps/org.example.app/bin/app";
  // Without Landlock or a gate there is no stage. Landlock alone gives the stage no network flags,
  // while a gate alone adds --no-landlock before the gate flags.
  const Row rows[] = {
      {"neither Landlock nor a gate: the entrypoint is bubblewrap's command", false, false, {token}},
      {"Landlock", true, false, {"/vemo-launcher", "__sandbox-exec", "--ro", "/var/vemo-apps/org.example.app"}},
      {"a gate without Landlock",
       false,
       true,
       {"/vemo-launcher", "__sandbox-exec", "--no-landlock", "--net-gate", "/run/vemo/net/gate.sock", "--net-gate-port",
        "9050", "--ro", "/var/vemo-apps/org.example.app"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LaunchRequest req;
    req.landlock = r.landlock;
    req.launcher_exe = "/usr/libexec/vemo-launcher";
    PlanInputs in;
    in.base.manifest = &m;
    in.base.payload_root = "/opt/pkg";
    in.base.caps = &caps;
    // Gate rows use a host-list policy and a GateEndpoint; the others use an unrestricted policy
    // and no gate.
    in.base.policy = r.gate ? netgate::NetPolicy{netgate::NetPolicy::Hosts{{"a.example"}}}
                            : netgate::NetPolicy{netgate::NetPolicy::Unrestricted{}};
    if (r.gate) in.gate = GateEndpoint{"/g.sock"};
    auto built = build_launch_plan(in, req);
    ASSERT_TRUE(built) << built.error().message();
    const V argv = built->plan.bwrap_args();
    const auto stage = std::find(argv.begin(), argv.end(), "__sandbox-exec");
    // A one-element tail means no stage: neither __sandbox-exec nor /vemo-launcher may appear, and
    // the entrypoint comes last.
    if (r.tail.size() == 1) {
      EXPECT_EQ(stage, argv.end());
      EXPECT_EQ(std::find(argv.begin(), argv.end(), "/vemo-launcher"), argv.end());
      EXPECT_EQ(argv.back(), token);
    } else {
      ASSERT_NE(stage, argv.end());
      // The stage's executable sits just before __sandbox-exec, so the tail is compared from
      // there, and -- must still precede the entrypoint.
      const auto at = stage - 1;
      EXPECT_EQ(V(at, at + static_cast<std::ptrdiff_t>(r.tail.size())), r.tail);
      EXPECT_EQ(*(argv.end() - 2), "--");
      EXPECT_EQ(argv.back(), token);
    }
  }
}

// The stage leaves memory free to become executable only for a launch whose
// seccomp filter is the JIT profile.
TEST(WrapInSandboxExec, OnlyTheJitProfileTellsTheStage) {
  manifest::Manifest m;
  m.id = "org.example.app";
  m.entrypoint.bin = "bin/app";
  const capabilities::ResolvedCapabilities caps;
  // Both runs use Landlock and a None policy so the stage always runs; only in.jit differs.
  for (const bool jit : {false, true}) {
    SCOPED_TRACE(jit ? "the JIT profile" : "the default profile");
    LaunchRequest req;
    req.landlock = true;
    req.launcher_exe = "/usr/libexec/vemo-launcher";
    PlanInputs in;
    in.base.manifest = &m;
    in.base.payload_root = "/opt/pkg";
    in.base.caps = &caps;
    in.base.policy = netgate::NetPolicy{netgate::NetPolicy::None{}};
    in.jit = jit;
    auto built = build_launch_plan(in, req);
    ASSERT_TRUE(built) << built.error().message();
    const V argv = built->plan.bwrap_args();
    const auto stage = std::find(argv.begin(), argv.end(), "__sandbox-exec");
    ASSERT_NE(stage, argv.end());
    // --jit is looked for only among the stage's options, between __sandbox-exec and the --
    // separator.
    const auto separator = std::find(stage, argv.end(), "--");
    EXPECT_EQ(std::find(stage, separator, "--jit") != separator, jit);
  }
}

}  // namespace
}  // namespace vemo::launcher::run

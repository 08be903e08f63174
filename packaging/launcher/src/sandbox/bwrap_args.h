#pragma once
// The base plan of one launch: environment, namespaces, payload, runtime
// bundle, system profile, grants, portal bus, participation and descriptor
// numbers, ending with the entrypoint. Pure: every input is a value,
// including the launcher's environment, so the plan can be checked against
// a table.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "capabilities/capabilities.h"
#include "hardening/hardening.h"
#include "manifest/manifest.h"
#include "netgate/policy.h"
#include "sandbox/error.h"
#include "sandbox/host_view.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox {

// The 27 system read paths, the two host network files and the 7 GPU
// device nodes, in order.
const std::vector<std::string>& system_read_paths();
const std::vector<std::string>& host_network_files();
const std::vector<std::string>& gpu_device_nodes();
// The 37 loader and C library paths a runtime bundle may supply.
const std::vector<std::string>& loader_paths();
// The variables passed through from the launcher's environment, in order.
const std::vector<std::string>& passthrough_vars();

inline constexpr const char* kAppsRoot = "/var/vemo-apps";
inline constexpr const char* kRuntimeRoot = "/usr/lib/vemo-runtime";
// The host directory the runtime root lives in.
inline constexpr const char* kRuntimeParent = "/usr/lib";
// Where a bundle launch shows the host's /usr/lib as it is, when /usr/lib
// is made of links into it; and those links' target from /usr/lib.
inline constexpr const char* kHostRuntimeParent = "/run/vemo/host-usr-lib";
inline constexpr const char* kHostRuntimeParentFromParent = "../../run/vemo/host-usr-lib";

// On a host without a /usr/lib/vemo-runtime: a host directory holding one
// link per entry of the host's /usr/lib into kHostRuntimeParent (targets
// kHostRuntimeParentFromParent/NAME) and the empty directory
// vemo-runtime/VERSION, shown as the sandbox's /usr/lib. It is bound from
// `dir`, the descriptor it was checked on, and read by the launcher at
// `seen_at`.
struct UsrLibLinks {
  HeldFd dir;
  std::string seen_at;
};

// A mounted runtime bundle: its host directory and its version name.
struct RuntimeMount {
  std::string host_dir;
  std::string version;
  // Without links made beforehand, bubblewrap makes them itself, at a cost
  // that grows with them.
  std::optional<UsrLibLinks> usr_lib_links = std::nullopt;
  std::string mount_point() const;  // kRuntimeRoot joined with version
};

// A running portal proxy: host socket and in-sandbox socket.
struct PortalBind {
  std::string host_socket;
  std::string sandbox_socket;
};

struct ServiceSlot {
  std::string name;
  int target_fd;
};

// A granted path that the launcher opened and checked itself: it is bound
// from the descriptor, so the app gets the object that was checked.
struct HeldPath {
  std::string path;
  HeldFd fd;
};

struct BwrapInputs {
  const manifest::Manifest* manifest = nullptr;
  std::string payload_root;
  std::optional<RuntimeMount> runtime;
  std::vector<ServiceSlot> services;
  std::optional<PortalBind> portal;
  bool broker = false;
  std::string entrypoint;  // program path inside the payload (or absolute)
  const capabilities::ResolvedCapabilities* caps = nullptr;
  netgate::NetPolicy policy;
  env::Env env;  // the launcher's environment
  hardening::ParserHardening hardening;
  HostView host = real_host();
  std::vector<HeldPath> held;
};

// APPDIR: kAppsRoot joined with the manifest id.
std::string app_dir(const manifest::Manifest& m);

// Bundle files H/lib/P for the loader paths P that exist, as (host, P).
std::vector<std::pair<std::string, std::string>> bundle_loader_files(const RuntimeMount& rt, const HostView& host);

void passthrough_env(LaunchPlan& plan, const env::Env& env);
void base_host_binds(LaunchPlan& plan, bool share_host_network);
// A granted path among `held` is bound from its descriptor.
void granted_binds(LaunchPlan& plan, const capabilities::ResolvedCapabilities& caps,
                   const std::vector<HeldPath>& held = {});
// After the system profile: the bundle at its mount point, /usr/lib staying
// read-only, and its loader and C library files over the host's.
std::expected<void, PlanError> runtime_binds(LaunchPlan& plan, const RuntimeMount& rt, const HostView& host);

// Continuity values that pass their checks, as (name, value).
std::vector<std::pair<std::string, std::string>> continuity_env(const env::Env& env);

// Fails only for a runtime bundle that cannot be shown as it was verified.
std::expected<LaunchPlan, PlanError> build_bwrap_args(const BwrapInputs& in);

}  // namespace vemo::launcher::sandbox

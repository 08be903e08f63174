#pragma once
// Completing the base launch plan: the entrypoint by launch mode, the
// splices (appended in front of the entrypoint, which the plan holds
// apart), and the run through the in-sandbox exec stage.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "capabilities/capabilities.h"
#include "gpu/gpu.h"
#include "manifest/manifest.h"
#include "netgate/policy.h"
#include "run/error.h"
#include "run/request.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

using sandbox::Argv;
using sandbox::LaunchPlan;

struct EntrypointPlan {
  LaunchPlan plan;
  std::optional<std::pair<std::string, std::string>> env_pair;
  std::vector<std::string> extra;  // the program's own arguments, after the whole vector
};

// `base` carries everything but the entrypoint, which this chooses.
std::expected<EntrypointPlan, LaunchError> build_entrypoint_argv(sandbox::BwrapInputs base,
                                                                 const LaunchRequest& request);

struct CompositorSocket {
  std::string host_socket;
  std::string runtime_dir;     // "/run/user/{uid}"
  std::string sandbox_socket;  // runtime_dir + "/wayland-0"
  std::string display = "wayland-0";
};

// The parts of a running egress gate that the vector names.
struct GateEndpoint {
  std::string host_socket;
  std::string sandbox_socket = netgate::kGateSandboxSocket;
  std::uint16_t relay_port = netgate::kRelayPort;
};

// Each splice appends in front of the entrypoint; one with something to add
// to a plan that has no entrypoint is ArgvLostEntrypoint.
std::expected<void, LaunchError> splice_setenv(LaunchPlan& plan,
                                               const std::optional<std::pair<std::string, std::string>>& pair);
// The paths it bound.
std::expected<std::vector<std::string>, LaunchError> splice_minimal_libs(LaunchPlan& plan, bool minimal_libs,
                                                                         bool runtime_mounted,
                                                                         const sandbox::HostView& host);
std::expected<void, LaunchError> splice_workspace_id(LaunchPlan& plan, const LaunchRequest& request);
std::expected<void, LaunchError> splice_tool_context(LaunchPlan& plan, const env::Env& env);
std::expected<void, LaunchError> splice_granted_binds(LaunchPlan& plan, const std::string& host_app_dir,
                                                      const capabilities::ResolvedCapabilities& caps,
                                                      const env::Env& env);
std::expected<void, LaunchError> splice_identity_projection(LaunchPlan& plan, const std::string& app_id,
                                                            const LaunchRequest& request);
std::expected<std::optional<CompositorSocket>, LaunchError> splice_compositor_socket(LaunchPlan& plan,
                                                                                     const LaunchRequest& request,
                                                                                     unsigned real_uid);
std::expected<void, LaunchError> splice_net_gate_env(LaunchPlan& plan, const std::optional<GateEndpoint>& gate);
// The GPU directives of a plan that run::plan_gpu made; nothing without one.
std::expected<void, LaunchError> splice_gpu(LaunchPlan& plan, const std::optional<gpu::GpuPlan>& gpu);

inline constexpr const char* kIdentityProjection = "/run/vemo/identity-projection";

// What the exec stage is told besides the plan's own rules and descriptors.
struct ExecStageContext {
  std::optional<GateEndpoint> gate;
  netgate::NetPolicy policy;
  bool jit = false;  // the seccomp profile applied is the JIT one
};

// The exec stage's program: the static program beside the launcher (the
// request's launcher_exe, else the running executable).
std::expected<std::string, LaunchError> exec_stage_program(const LaunchRequest& request);
// The same, once it is known to be there and executable: ExecStageMissing
// otherwise.
std::expected<std::string, LaunchError> find_exec_stage(const LaunchRequest& request);

// With Landlock asked for or a gate running, the entrypoint runs through the
// exec stage; otherwise the plan is left as it is.
std::expected<void, LaunchError> wrap_in_sandbox_exec(LaunchPlan& plan, const LaunchRequest& request,
                                                      const ExecStageContext& ctx);

// Steps 13 to 15 of a launch, from values alone: the entrypoint, the base
// plan, the splices in their order, the descriptors, the exec stage.
struct PlanInputs {
  sandbox::BwrapInputs base;  // everything but the entrypoint
  std::string host_app_dir;
  std::string app_id;
  unsigned real_uid = 0;
  std::optional<GateEndpoint> gate;
  std::optional<gpu::GpuPlan> gpu;
  std::vector<sandbox::PassedFd> fds;
  bool jit = false;  // the seccomp profile applied is the JIT one
};
std::expected<EntrypointPlan, LaunchError> build_launch_plan(PlanInputs in, const LaunchRequest& request);

// The running executable, from /proc/self/exe.
std::expected<std::string, IoError> current_exe();

}  // namespace vemo::launcher::run

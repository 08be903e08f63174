#pragma once
// Completing the base bubblewrap vector: the entrypoint by launch mode, the
// splices in front of the trailing entrypoint token, and the wrap in the
// in-sandbox exec stage.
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

struct EntrypointArgv {
  Argv argv;  // ends with the entrypoint token
  std::optional<std::pair<std::string, std::string>> env_pair;
  std::vector<std::string> extra;  // the program's own arguments, after the whole vector
};

// `base` carries everything but the entrypoint, which this chooses.
std::expected<EntrypointArgv, LaunchError> build_entrypoint_argv(sandbox::BwrapInputs base,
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

std::expected<void, LaunchError> splice_setenv(Argv& argv, const std::optional<std::pair<std::string, std::string>>& pair);
std::expected<std::vector<std::string>, LaunchError> splice_minimal_libs(Argv& argv, bool minimal_libs,
                                                                        bool runtime_mounted);
std::expected<void, LaunchError> splice_workspace_id(Argv& argv, const LaunchRequest& request);
std::expected<void, LaunchError> splice_tool_context(Argv& argv, const env::Env& env);
std::expected<void, LaunchError> splice_granted_binds(Argv& argv, const std::string& host_app_dir,
                                                      const capabilities::ResolvedCapabilities& caps,
                                                      const env::Env& env);
// True when it bound the projection.
std::expected<bool, LaunchError> splice_identity_projection(Argv& argv, const std::string& app_id,
                                                            const LaunchRequest& request);
std::expected<std::optional<CompositorSocket>, LaunchError> splice_compositor_socket(Argv& argv,
                                                                                    const LaunchRequest& request,
                                                                                    unsigned real_uid);
std::expected<void, LaunchError> splice_net_gate_env(Argv& argv, const std::optional<GateEndpoint>& gate);

inline constexpr const char* kIdentityProjection = "/run/vemo/identity-projection";

struct ExecStageContext {
  const manifest::Manifest* manifest = nullptr;
  std::optional<GateEndpoint> gate;
  std::vector<std::string> minimal_libs;
  netgate::NetPolicy policy;
  const capabilities::ResolvedCapabilities* caps = nullptr;
  std::optional<sandbox::PortalBind> portal;
  std::optional<CompositorSocket> compositor;
  std::optional<gpu::GpuPlan> gpu;
  std::vector<int> keep;
  std::optional<sandbox::RuntimeMount> runtime;
  bool identity_projection = false;
  sandbox::FileExists exists = sandbox::host_file_exists;
};

std::expected<void, LaunchError> wrap_in_sandbox_exec(Argv& argv, const LaunchRequest& request,
                                                      const ExecStageContext& ctx);

std::string fd_to_string(int fd);

// The running executable, from /proc/self/exe.
std::expected<std::string, IoError> current_exe();

}  // namespace vemo::launcher::run

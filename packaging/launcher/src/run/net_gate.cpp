/*
 * Starts the egress gate when the policy is a list of hosts. The launcher's "net" directory under
 * the runtime dir is created and made private, and the gate is started there on a socket named by
 * the launcher's pid. Any failure on the way refuses the launch, carrying the host list.
 */
#include "run/net_gate.h"

#include <unistd.h>

#include <fmt/format.h>

namespace vemo::launcher::run {

std::expected<std::optional<NetGateSetup>, LaunchError> start_net_gate(const netgate::NetPolicy& policy,
                                                                       RuntimeDir& run_user) {
  const auto* hosts = policy.hosts();
  // A null host list means there is nothing to gate: success with no setup.
  if (hosts == nullptr) return std::optional<NetGateSetup>{};
  auto refused = [&](const netgate::EgressGateError& e) {
    return std::unexpected(LaunchError(launch_error::EgressGate{*hosts, e}));
  };
  const auto& dir = run_user.launcher_dir("net", UserDir::Create::Yes);
  if (!dir) return refused(netgate::gate_dir_error(dir.error()));
  if (auto r = dir->make_private(); !r) return refused(netgate::gate_dir_error(r.error()));
  auto gate = netgate::start_gate(*dir, fmt::format("{}.sock", ::getpid()), *hosts);
  if (!gate) return refused(gate.error());
  const std::string path = gate->socket_path();
  return std::optional<NetGateSetup>(
      NetGateSetup{path, netgate::kGateSandboxSocket, netgate::kRelayPort, std::move(*gate)});
}

}  // namespace vemo::launcher::run

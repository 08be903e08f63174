#include "run/net_gate.h"

#include <unistd.h>

#include <fmt/format.h>

namespace vemo::launcher::run {

std::string gate_socket_path(unsigned uid, long pid) { return fmt::format("/run/user/{}/vemo/net/{}.sock", uid, pid); }

std::expected<std::optional<NetGateSetup>, LaunchError> start_net_gate(const netgate::NetPolicy& policy) {
  const auto* hosts = policy.hosts();
  if (hosts == nullptr) return std::optional<NetGateSetup>{};
  const std::string path = gate_socket_path(::getuid(), static_cast<long>(::getpid()));
  auto gate = netgate::start_gate(path, *hosts);
  if (!gate) return std::unexpected(LaunchError(launch_error::EgressGate{*hosts, gate.error()}));
  return std::optional<NetGateSetup>(
      NetGateSetup{path, netgate::kGateSandboxSocket, netgate::kRelayPort, std::move(*gate)});
}

}  // namespace vemo::launcher::run

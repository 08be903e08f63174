#pragma once
// Starting the egress gate for a launch whose network is a list of hosts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/user_dir.h"
#include "netgate/gate.h"
#include "netgate/policy.h"
#include "run/argv.h"
#include "run/error.h"

namespace vemo::launcher::run {

struct NetGateSetup {
  std::string host_socket;
  std::string sandbox_socket = netgate::kGateSandboxSocket;
  std::uint16_t relay_port = netgate::kRelayPort;
  netgate::EgressGate gate;

  GateEndpoint endpoint() const { return GateEndpoint{host_socket, sandbox_socket, relay_port}; }
};

// Nothing for no network or the whole network; for a host list, a running
// gate in "vemo/net" of `run_user` (the user's /run/user/UID, whatever the
// environment names) or the refusal of the launch.
std::expected<std::optional<NetGateSetup>, LaunchError> start_net_gate(const netgate::NetPolicy& policy,
                                                                       RuntimeDir& run_user);

}  // namespace vemo::launcher::run

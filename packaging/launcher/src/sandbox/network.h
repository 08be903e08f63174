#pragma once
// The launch's network policy with its one environment override, and the
// directives that connect the sandbox to a running egress gate.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "capabilities/capabilities.h"
#include "manifest/manifest.h"
#include "netgate/policy.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox {

// resolve_net_policy on the manifest and the grant; then, for a host list
// only, VEMO_LAUNCHER_NET_GATE=off turns it into the whole network, loudly.
// A mode text that names no mode is reported on `notices`.
netgate::NetPolicy effective_net_policy(const manifest::Manifest& m, const capabilities::ResolvedCapabilities& caps,
                                        const env::Env& env, std::FILE* notices = stderr);

// The 24 gate arguments: the socket bind and the proxy variables.
void network_args(LaunchPlan& plan, const std::string& host_socket, const std::string& sandbox_socket,
                  std::uint16_t relay_port);

}  // namespace vemo::launcher::sandbox

/*
 * Decides the launch's network policy and appends the directives that route sandboxed traffic
 * through the egress gate. effective_net_policy resolves the manifest mode against the granted
 * hosts and prints a notice for an unknown mode. It then lets VEMO_LAUNCHER_NET_GATE=off widen a
 * host list to unrestricted access. network_args binds the gate socket and points the proxy
 * variables at the local relay port.
 */
#include "sandbox/network.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::sandbox {

netgate::NetPolicy effective_net_policy(const manifest::Manifest& m, const capabilities::ResolvedCapabilities& caps,
                                        const env::Env& env, std::FILE* notices) {
  netgate::NetPolicy policy = netgate::resolve_net_policy(m.sandbox.net.mode, m.sandbox.net.hosts, caps.hosts);
  if (const auto notice = netgate::unknown_mode_notice(m.sandbox.net.mode, caps.hosts)) {
    fmt::print(notices, "{}\n", *notice);
    std::fflush(notices);
  }
  const auto* hosts = policy.hosts();
  // Policies without a host list are returned as resolved, so the override can only widen a host
  // list.
  if (hosts == nullptr) return policy;
  const auto value = env::get(env, "VEMO_LAUNCHER_NET_GATE");
  // A missing value, or any value other than exactly "off", keeps the host list.
  if (!value || *value != "off") return policy;
  log::warn("launcher::sandbox",
            "VEMO_LAUNCHER_NET_GATE=off: launching with UNRESTRICTED outbound network access even though this app was "
            "granted specific hosts. Per-host filtering is NOT enforced for this launch.",
            {{"hosts", text::debug_list(*hosts)}});
  return netgate::NetPolicy{netgate::NetPolicy::Unrestricted{}};
}

void network_args(LaunchPlan& plan, const std::string& host_socket, const std::string& sandbox_socket,
                  std::uint16_t relay_port) {
  plan.mount({MountKind::Bind, host_socket, sandbox_socket, Access::ReadWrite, RuleGroup::Gate});
  const std::string http = fmt::format("http://127.0.0.1:{}", relay_port);
  // The socks5h scheme has clients pass host names to the proxy to resolve, rather than resolving
  // them locally.
  const std::string socks = fmt::format("socks5h://127.0.0.1:{}", relay_port);
  const std::pair<const char*, const std::string*> vars[] = {
      {"HTTP_PROXY", &http},  {"http_proxy", &http}, {"HTTPS_PROXY", &http},
      {"https_proxy", &http}, {"ALL_PROXY", &socks}, {"all_proxy", &socks},
  };
  // Six setenvs of three arguments each, plus the bind and VEMO_NET_GATE, make the 24 arguments.
  for (auto& [name, value] : vars) plan.setenv(name, *value);
  plan.setenv("VEMO_NET_GATE", path_text(sandbox_socket));
}

}  // namespace vemo::launcher::sandbox

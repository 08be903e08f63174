#include "netgate/policy.h"

#include <algorithm>

#include "base/log.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::netgate {

namespace {

bool has_star(const std::vector<std::string>& hosts) {
  return std::ranges::any_of(hosts, [](const std::string& h) { return h == "*"; });
}

NetPolicy from_list(std::vector<std::string> hosts) {
  if (hosts.empty()) return NetPolicy{NetPolicy::None{}};
  if (has_star(hosts)) return NetPolicy{NetPolicy::Unrestricted{}};
  return NetPolicy{NetPolicy::Hosts{std::move(hosts)}};
}

}  // namespace

std::vector<std::string> covered_endpoints(const std::vector<std::string>& manifest_hosts,
                                           const std::vector<std::string>& granted_hosts) {
  std::vector<std::string> out;
  for (const auto& host : manifest_hosts) {
    if (std::ranges::any_of(granted_hosts,
                            [&](const std::string& pattern) { return capabilities::host_matches(pattern, host); })) {
      out.push_back(host);
    }
  }
  return out;
}

NetPolicy resolve_net_policy(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                             const std::vector<std::string>& granted_hosts) {
  if (granted_hosts.empty()) {
    if (mode == "off" || mode == "dns-only") return NetPolicy{NetPolicy::None{}};
    if (mode == "allowlist") {
      // An empty declared list is no network, not an unrestricted one.
      if (manifest_hosts.empty()) return NetPolicy{NetPolicy::None{}};
      return from_list(manifest_hosts);
    }
    return NetPolicy{NetPolicy::Unrestricted{}};
  }
  if (mode == "allowlist") {
    std::vector<std::string> covered = covered_endpoints(manifest_hosts, granted_hosts);
    for (const auto& host : manifest_hosts) {
      if (std::ranges::find(covered, host) == covered.end()) {
        log::info("launcher::netgate",
                  "endpoint declared by the package is not covered by the user's network grant; the app cannot "
                  "reach it",
                  {{"host", host}});
      }
    }
    return from_list(std::move(covered));
  }
  std::vector<std::string> unique;
  for (const auto& host : granted_hosts) {
    if (std::ranges::find(unique, host) == unique.end()) unique.push_back(host);
  }
  return from_list(std::move(unique));
}

}  // namespace vemo::launcher::netgate

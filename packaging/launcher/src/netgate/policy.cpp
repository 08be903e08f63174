/*
 * Decides which hosts an app may reach. It takes the manifest's mode text, the hosts the package
 * declares and the hosts the user granted. resolve_net_policy reads the mode with parse_net_mode
 * and, when there are grants, keeps the declared hosts that a grant covers through
 * covered_endpoints. from_list turns the final list into None, Unrestricted or Hosts.
 * unknown_mode_notice gives the user text for the one case where an unknown mode leads to the
 * host's network.
 */
#include "netgate/policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::netgate {

namespace {

// Only an entry that is exactly "*" counts; ".*" or "*.x" do not.
bool has_star(const std::vector<std::string>& hosts) {
  return std::ranges::any_of(hosts, [](const std::string& h) { return h == "*"; });
}

// One "*" anywhere makes the whole list Unrestricted, even if other entries are present. Otherwise
// the list is kept as given, with its order and any duplicates.
NetPolicy from_list(std::vector<std::string> hosts) {
  if (hosts.empty()) return NetPolicy{NetPolicy::None{}};
  if (has_star(hosts)) return NetPolicy{NetPolicy::Unrestricted{}};
  return NetPolicy{NetPolicy::Hosts{std::move(hosts)}};
}

}  // namespace

// Case is ignored only for ASCII letters. Any other text, including empty text, is Unknown.
NetMode parse_net_mode(std::string_view mode) {
  if (text::ascii_iequals(mode, "off")) return NetMode::Off;
  if (text::ascii_iequals(mode, "dns-only")) return NetMode::DnsOnly;
  if (text::ascii_iequals(mode, "allowlist")) return NetMode::Allowlist;
  return NetMode::Unknown;
}

// The result keeps the manifest order and duplicates. A declared host stays if any grant pattern
// matches it. With no grants, the result is empty.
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
  const NetMode parsed = parse_net_mode(mode);
  // Without grants, only the manifest decides. Off and dns-only both give no network.
  if (granted_hosts.empty()) {
    if (parsed == NetMode::Off || parsed == NetMode::DnsOnly) return NetPolicy{NetPolicy::None{}};
    if (parsed == NetMode::Allowlist) {
      // An empty declared list is no network, not an unrestricted one.
      if (manifest_hosts.empty()) return NetPolicy{NetPolicy::None{}};
      return from_list(manifest_hosts);
    }
    // A text that names no mode: the host's network, and unknown_mode_notice
    // tells the user so.
    return NetPolicy{NetPolicy::Unrestricted{}};
  }
  // With grants, allowlist gives the declared hosts that a grant covers. If none are covered,
  // from_list gives None.
  if (parsed == NetMode::Allowlist) {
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
  // For every other mode, including Unknown, the grants alone decide. Duplicates are dropped and
  // the first occurrence is kept, so {"a","b","a"} becomes {"a","b"}.
  std::vector<std::string> unique;
  for (const auto& host : granted_hosts) {
    if (std::ranges::find(unique, host) == unique.end()) unique.push_back(host);
  }
  return from_list(std::move(unique));
}

std::optional<std::string> unknown_mode_notice(const std::string& mode, const std::vector<std::string>& granted_hosts) {
  // The notice is given only when there are no grants and the mode is Unknown. This matches the
  // Unrestricted return at the end of the branch with no grants.
  if (!granted_hosts.empty() || parse_net_mode(mode) != NetMode::Unknown) return std::nullopt;
  return fmt::format(
      "vemo-launcher: manifest asked for network mode {}, which is not one we know (\"off\", \"dns-only\" or "
      "\"allowlist\"); the app has the host's network",
      text::debug_quote(mode));
}

}  // namespace vemo::launcher::netgate

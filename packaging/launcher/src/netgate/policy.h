#pragma once
// The network policy of one launch: no network, the host's network, or a
// list of hosts that only the egress gate admits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo::launcher::netgate {

struct NetPolicy {
  struct None {};
  struct Unrestricted {};
  // Never empty, never holds "*".
  struct Hosts {
    std::vector<std::string> hosts;
  };
  std::variant<None, Unrestricted, Hosts> v;

  bool is_none() const { return std::holds_alternative<None>(v); }
  bool is_unrestricted() const { return std::holds_alternative<Unrestricted>(v); }
  const std::vector<std::string>* hosts() const {
    const auto* h = std::get_if<Hosts>(&v);
    return h ? &h->hosts : nullptr;
  }
  friend bool operator==(const NetPolicy& a, const NetPolicy& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const auto* h = a.hosts()) return *h == *b.hosts();
    return true;
  }
};

// The manifest hosts (in order, duplicates kept) that some granted pattern
// covers.
std::vector<std::string> covered_endpoints(const std::vector<std::string>& manifest_hosts,
                                           const std::vector<std::string>& granted_hosts);

// The modes of a manifest's [sandbox.net], matched ASCII case-insensitively
// and without trimming; any other text names none of them.
enum class NetMode { Off, DnsOnly, Allowlist, Unknown };
NetMode parse_net_mode(std::string_view mode);

NetPolicy resolve_net_policy(const std::string& mode, const std::vector<std::string>& manifest_hosts,
                             const std::vector<std::string>& granted_hosts);

// The warning for a mode text that names no mode when no grant decides the
// network either: the app then has the host's network, and the user must
// hear of it. nullopt in every other case.
std::optional<std::string> unknown_mode_notice(const std::string& mode, const std::vector<std::string>& granted_hosts);

inline constexpr const char* kGateSandboxSocket = "/run/vemo/net/gate.sock";
inline constexpr std::uint16_t kRelayPort = 9050;

}  // namespace vemo::launcher::netgate

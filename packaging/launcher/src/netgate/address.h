#pragma once
// Destinations the gate is asked for, their text forms, and the decisions
// about which addresses may be reached: a grant of names is not a grant of
// this device's own services.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/io_error.h"

struct sockaddr;

namespace vemo::launcher::netgate {

struct IpAddr {
  bool v6 = false;
  // IPv4 in the first four bytes; network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr from_v6(const std::array<std::uint8_t, 16>& b);
  // IPv4 dotted decimal; IPv6 in its shortest form (RFC 5952: lower-case
  // hexadecimal, the longest run of zero groups as "::", dotted only for an
  // IPv4-mapped address), without brackets.
  std::string text() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
};

struct NameTarget {
  std::string name;
  std::uint16_t port = 0;
};

// What one connection asks the gate to reach.
struct GateTarget {
  std::variant<SocketAddr, NameTarget> v;
  // The text that admission and the log events use.
  std::string host_text() const;
  std::uint16_t port() const;
};

// Parses a numeric address ("192.0.2.1", "::1"); nullopt for anything else.
std::optional<IpAddr> parse_ip(const std::string& text);

// Whether the address belongs to this device: loopback, unspecified,
// link-local, or any address a local socket can be bound to.
bool is_device_local(const IpAddr& addr);

// True when an entry that is neither "*" nor a suffix pattern equals the
// host text, ASCII case-insensitively.
bool host_named_exactly(const std::vector<std::string>& hosts, std::string_view host);

// Resolves (for a name) and connects over TCP, skipping device-local
// addresses unless the list holds "*" or names the host exactly. Each
// address gets 15 seconds.
std::expected<UniqueFd, IoError> connect_upstream(const GateTarget& target, const std::vector<std::string>& hosts);

}  // namespace vemo::launcher::netgate

#pragma once
// The HTTP proxy requests the gate understands: CONNECT, and absolute
// http:// requests that it forwards in origin form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vemo::launcher::netgate {

struct HttpProxyRequest {
  std::string forward_head;  // sent upstream before relaying; empty for CONNECT
  std::string host;
  std::uint16_t port = 0;
  bool tunnel = false;  // CONNECT
  friend bool operator==(const HttpProxyRequest&, const HttpProxyRequest&) = default;
};

std::optional<HttpProxyRequest> parse_http_proxy_request(std::string_view head);

// "host", "host:port", "[v6]" or "[v6]:port"; the port is decimal with an
// optional "+", at most 65535.
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view authority,
                                                                     std::uint16_t default_port);

}  // namespace vemo::launcher::netgate

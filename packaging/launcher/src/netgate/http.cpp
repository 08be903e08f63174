#include "netgate/http.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace vemo::launcher::netgate {

namespace {

// The result always has at least one element, because text with no CRLF is pushed whole. This is
// why lines.front() below always exists, even for an empty head. A trailing CRLF adds a final
// empty piece: "A\r\nB\r\n" gives "A", "B", "".
std::vector<std::string_view> split_crlf(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find("\r\n");
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 2);
  }
}

// Words separated by runs of Unicode White_Space. The head is valid UTF-8
// by the time it is parsed.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_one(s.substr(i));
    // A byte that does not decode moves on by one byte and counts as non-space, so it becomes part
    // of a word.
    const std::size_t len = d ? d->len : 1;
    const bool space = d && text::is_white_space(d->cp);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

// The bracketed form ignores anything after ']' that does not start with ':'. For example,
// "[::1]x" gives host ::1 with the default port.
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view authority,
                                                                     std::uint16_t default_port) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.starts_with(':')) return std::pair{std::move(host), default_port};
    const auto port = text::parse_decimal<std::uint16_t>(rest.substr(1));
    if (!port) return std::nullopt;
    return std::pair{std::move(host), *port};
  }
  // The last colon splits an unbracketed authority, so "a:b:80" gives host "a:b" and port 80. A
  // colon at position 0 keeps the whole text as the host, so ":443" gives host ":443" with the
  // default port.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::pair{std::string(authority), default_port};
  const auto port = text::parse_decimal<std::uint16_t>(authority.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(authority.substr(0, colon)), *port};
}

std::optional<HttpProxyRequest> parse_http_proxy_request(std::string_view head) {
  const std::vector<std::string_view> lines = split_crlf(head);
  const std::vector<std::string_view> w = words(lines.front());
  // An empty head, or a request line of a single word, yields no request.
  if (w.size() < 2) return std::nullopt;
  const std::string_view method = w[0];
  const std::string_view target = w[1];
  // When the version is missing, HTTP/1.1 is used. Any words after the third are ignored.
  const std::string_view version = w.size() > 2 ? w[2] : std::string_view("HTTP/1.1");

  // The method is matched without regard to ASCII case. A tunnel has an empty forward_head and
  // defaults to port 443.
  if (text::ascii_iequals(method, "CONNECT")) {
    auto auth = parse_authority(target, 443);
    if (!auth) return std::nullopt;
    return HttpProxyRequest{"", std::move(auth->first), auth->second, true};
  }
  if (!target.starts_with("http://") && !target.starts_with("HTTP://")) return std::nullopt;
  const std::string_view rest = target.substr(7);
  const auto slash = rest.find('/');
  // When there is no slash, slash is npos and substr takes the whole rest as the authority.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto auth = parse_authority(authority, 80);
  if (!auth) return std::nullopt;

  // The request line in origin form, then the received header lines as they
  // are, and exactly one empty line to end the head.
  std::string forward = fmt::format("{} {} {}\r\n", method, path, version);
  // Copying stops at the first empty line. A head cut short before that line still gets one empty
  // line from the append below. The method is forwarded exactly as it was received, with its case
  // unchanged.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) break;
    forward.append(lines[i]).append("\r\n");
  }
  forward.append("\r\n");
  return HttpProxyRequest{std::move(forward), std::move(auth->first), auth->second, false};
}

}  // namespace vemo::launcher::netgate

/*
 * Turns gate destinations into text and into connected TCP sockets. connect_upstream gets its
 * candidates from addresses_of in the resolver's order. It drops device-local ones unless the host
 * list holds "*" or names the host exactly, then tries the rest with connect_with_timeout and
 * returns the first socket or the last error. is_device_local judges an address by fixed ranges
 * and otherwise by whether a datagram socket can be bound to it. IpAddr::text gives the host text
 * that admission and the logs use for literal addresses.
 */
#include "netgate/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace vemo::launcher::netgate {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{15000};

// Group i (0 to 7) is the big-endian value of bytes 2i and 2i+1; bytes 0x20, 0x01 give group
// 0x2001.
std::uint16_t group(const IpAddr& a, int i) {
  return static_cast<std::uint16_t>((a.bytes[2 * i] << 8) | a.bytes[2 * i + 1]);
}

std::string dotted(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The first five groups zero and the sixth 0 or ffff: an IPv4-compatible
// or IPv4-mapped address, whose last four bytes are an IPv4 address.
bool embeds_v4(const IpAddr& a) {
  for (int i = 0; i < 5; ++i) {
    if (group(a, i) != 0) return false;
  }
  return group(a, 5) == 0 || group(a, 5) == 0xffff;
}

// Storage large enough for either family; len tells bind and connect how much of it is the
// address.
struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

Sockaddr to_sockaddr(const SocketAddr& s) {
  Sockaddr out;
  if (s.ip.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(s.port);
    std::memcpy(&in6->sin6_addr, s.ip.bytes.data(), 16);
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(s.port);
    // IPv4 uses only the first four bytes, as IpAddr stores it.
    std::memcpy(&in4->sin_addr, s.ip.bytes.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// A local socket can only be bound to an address of this device.
bool bindable(const IpAddr& ip) {
  // Port 0 lets the kernel pick any free port, so a port already in use cannot make the bind fail.
  const Sockaddr sa = to_sockaddr(SocketAddr{ip, 0});
  const int fd = ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The socket exists only for the bind test and is closed on return.
  const UniqueFd guard(fd);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.len) == 0;
}

bool v4_local(const std::uint8_t* b) {
  if (b[0] == 127) return true;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
  return b[0] == 169 && b[1] == 254;
}

// One address at a time, keeping the resolver's order: for a name, a
// local address among remote ones must not make the whole name fail.
struct Candidate {
  Sockaddr sa;
  IpAddr ip;
  int family;
};

// A literal address becomes one candidate with no lookup; a name is resolved for stream sockets of
// either family.
std::expected<std::vector<Candidate>, IoError> addresses_of(const GateTarget& target) {
  std::vector<Candidate> out;
  if (const auto* s = std::get_if<SocketAddr>(&target.v)) {
    out.push_back({to_sockaddr(*s), s->ip, s->ip.v6 ? AF_INET6 : AF_INET});
    return out;
  }
  const auto& n = std::get<NameTarget>(target.v);
  // The resolver reads a C string: a name with a NUL in it would be looked
  // up as its first part only, which is not the name that was admitted.
  if (n.name.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoError::Kind::InvalidInput));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(n.port);
  const int rc = ::getaddrinfo(n.name.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means errno holds the cause.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::last());
    // gai_strerror's texts are static, as IoError::other needs.
    return std::unexpected(IoError::other(::gai_strerror(rc)));
  }
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Candidate c;
    c.family = ai->ai_family;
    // Entries of another family, or with too short an address, are skipped. If none is left, the
    // vector is empty and connect_upstream reports its "no addresses" error.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      c.ip.v6 = false;
      std::memcpy(c.ip.bytes.data(), &in4->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      c.ip.v6 = true;
      std::memcpy(c.ip.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    // The resolver's whole address is kept, so an IPv6 scope id reaches connect unchanged.
    std::memcpy(&c.sa.storage, ai->ai_addr, ai->ai_addrlen);
    c.sa.len = ai->ai_addrlen;
    out.push_back(c);
  }
  ::freeaddrinfo(res);
  return out;
}

std::expected<UniqueFd, IoError> connect_with_timeout(const Candidate& c) {
  // Non-blocking, so that the connect can be bounded by kConnectTimeout.
  const int raw = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return std::unexpected(IoError::last());
  UniqueFd fd(raw);
  if (::connect(raw, reinterpret_cast<const sockaddr*>(&c.sa.storage), c.sa.len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(IoError::last());
    // The deadline is fixed once, so a poll retried after EINTR waits only for the time left, not
    // a fresh 15 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    pollfd p{raw, POLLOUT, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds down to zero and counts as a timeout.
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      if (rc == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      // Writable or in error: either way the connect has finished.
      break;
    }
    // A failed connect leaves its error pending, which poll reports; only
    // then is there an error to fetch.
    if ((p.revents & POLLERR) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(IoError::last());
      if (err != 0) return std::unexpected(IoError::from_errno(err));
    }
  }
  // Blocking again for the tunnel. O_NONBLOCK is the only status flag the
  // socket was made with, so clearing all of them clears just that one.
  if (::fcntl(raw, F_SETFL, 0) != 0) return std::unexpected(IoError::last());
  return fd;
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::from_v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr ip;
  ip.v6 = true;
  ip.bytes = b;
  return ip;
}

std::string IpAddr::text() const {
  if (!v6) return dotted(bytes.data());
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && group(*this, i) == 0;
  // An IPv4-mapped address ends in dotted form, as in ::ffff:192.0.2.1.
  if (mapped && group(*this, 5) == 0xffff) return "::ffff:" + dotted(bytes.data() + 12);
  // The longest run of two or more zero groups, the first of equal runs.
  int best = -1;
  // Starting at 1 means a single zero group is never shortened: 1:0:2:3:4:5:6:7 stays as it is.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (group(*this, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(*this, j) == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's increment then moves past the run. For 2001:db8:0:0:0:0:0:1, the run is groups
      // 2 to 6, and the output is 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    // No colon after "::", so a run at the start gives ::1 rather than :::1.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", group(*this, i));
  }
  return out;
}

std::string GateTarget::host_text() const {
  // A literal address gives its canonical text; a name is returned as the app sent it.
  if (const auto* s = std::get_if<SocketAddr>(&v)) return s->ip.text();
  return std::get<NameTarget>(v).name;
}

std::uint16_t GateTarget::port() const {
  if (const auto* s = std::get_if<SocketAddr>(&v)) return s->port;
  return std::get<NameTarget>(v).port;
}

std::optional<IpAddr> parse_ip(const std::string& text) {
  // inet_pton reads a C string, so an embedded NUL would let just the part before it be parsed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> buf{};
  // IPv4 is tried first, and the same buffer serves both attempts.
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return IpAddr::v4(buf[0], buf[1], buf[2], buf[3]);
  if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return IpAddr::from_v6(buf);
  return std::nullopt;
}

bool is_device_local(const IpAddr& addr) {
  if (!addr.v6) return v4_local(addr.bytes.data()) || bindable(addr);
  bool zero = true;
  for (int i = 0; i < 7; ++i) zero = zero && group(addr, i) == 0;
  // Seven zero groups, then 0 or 1: the unspecified :: and the loopback ::1.
  if (zero && (group(addr, 7) == 0 || group(addr, 7) == 1)) return true;
  if (embeds_v4(addr)) {
    const std::uint8_t* b = addr.bytes.data() + 12;
    return v4_local(b) || bindable(IpAddr::v4(b[0], b[1], b[2], b[3]));
  }
  // Link-local fe80::/10: first byte 0xfe, and the top two bits of the second byte are 10.
  if (addr.bytes[0] == 0xfe && (addr.bytes[1] & 0xc0) == 0x80) return true;
  return bindable(addr);
}

bool host_named_exactly(const std::vector<std::string>& hosts, std::string_view host) {
  for (const auto& e : hosts) {
    // Wildcard and suffix entries are skipped, so a pattern such as ".example" never counts as
    // naming the host exactly.
    if (e == "*" || e.starts_with('.')) continue;
    if (e.size() == host.size() && text::ascii_iequals(e, host)) return true;
  }
  return false;
}

std::expected<UniqueFd, IoError> connect_upstream(const GateTarget& target, const std::vector<std::string>& hosts) {
  auto candidates = addresses_of(target);
  if (!candidates) return std::unexpected(candidates.error());
  const std::string host = target.host_text();
  const bool local_ok =
      std::ranges::any_of(hosts, [](const std::string& h) { return h == "*"; }) || host_named_exactly(hosts, host);
  // This error stays the result when there are no candidates; otherwise each failure replaces it,
  // so the last one is returned.
  IoError current = IoError::other("name resolved to no addresses");
  for (const Candidate& c : *candidates) {
    if (!local_ok && is_device_local(c.ip)) {
      log::warn("launcher::netgate",
                "egress DROPPED: the host resolves to this device, and the grant does not name it exactly. "
                "Device-local services are behind the same decision as the rest of the network.",
                {{"host", host}, {"addr", c.ip.text()}, {"allow", text::debug_list(hosts)}});
      // A skipped local address counts as unreachable, so a name whose every address is local
      // fails with ENETUNREACH.
      current = IoError::from_errno(ENETUNREACH);
      continue;
    }
    auto fd = connect_with_timeout(c);
    // The first address that connects wins; later candidates are not tried.
    if (fd) return fd;
    current = fd.error();
  }
  return std::unexpected(current);
}

}  // namespace vemo::launcher::netgate

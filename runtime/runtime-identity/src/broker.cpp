#include "vemo/identity/broker.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace vemo::identity {

namespace {

constexpr std::string_view kUnsupported = "unsupported identity broker operation";

using text::json_string;

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}", bytes[i]);
  }
  return out + "]";
}

enum class Received { Full, End };

// Exactly buf.size() bytes, or End when the peer closes first.
std::expected<Received, IoFailure> recv_exact(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::recv(fd, buf + got, len - got, 0);
    if (n == 0) return Received::End;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoFailure(IoError::last()));
    }
    got += static_cast<std::size_t>(n);
  }
  return Received::Full;
}

std::expected<void, IoFailure> send_exact(int fd, const std::uint8_t* buf, std::size_t len) {
  std::size_t sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n == 0) return std::unexpected(IoFailure(IoError::of(IoError::Kind::WriteZero)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoFailure(IoError::last()));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoFailure> reply(int fd, std::uint8_t status, std::span<const std::uint8_t> body) {
  if (body.size() > kBrokerFrameLimit)
    return std::unexpected(IoFailure(ErrorKind::InvalidInput, "broker frame too large"));
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::uint8_t len_bytes[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                     static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto r = send_exact(fd, &status, 1); !r) return r;
  if (auto r = send_exact(fd, len_bytes, 4); !r) return r;
  return send_exact(fd, body.data(), body.size());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<void, IoFailure> serve(int fd, const Identity& identity) {
  for (;;) {
    std::uint8_t header[5];
    auto got = recv_exact(fd, header, sizeof header);
    if (!got) return std::unexpected(got.error());
    if (*got == Received::End) return {};
    const std::uint8_t op = header[0];
    const std::uint32_t len = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                              (std::uint32_t{header[3]} << 8) | header[4];
    if (len > kBrokerFrameLimit) return std::unexpected(IoFailure(ErrorKind::InvalidData, "broker frame too large"));

    // A message to sign is the app's data, not a secret, but it is wiped
    // like everything else that passes through here.
    SecretBytes payload(len, 0);
    if (len != 0) {
      got = recv_exact(fd, payload.data(), payload.size());
      if (!got) return std::unexpected(got.error());
      if (*got == Received::End) return {};
    }

    std::expected<void, IoFailure> sent;
    if (op == kBrokerDescribe && len == 0) {
      sent = reply(fd, 0, bytes_of(describe_identity(identity)));
    } else if (op == kBrokerSign) {
      auto sig = sign_with_identity(identity, as_span(payload));
      if (sig) {
        sent = reply(fd, 0, *sig);
      } else {
        sent = reply(fd, 1, bytes_of(sig.error().message()));
      }
    } else {
      sent = reply(fd, 1, bytes_of(kUnsupported));
    }
    if (!sent) return sent;
  }
}

}  // namespace

std::string describe_identity(const Identity& identity) {
  return fmt::format(
      "{{\"display_name\":{},\"avatar_color\":{},\"group_public_key\":{},\"threshold\":{},\"total_shares\":{},"
      "\"share_index\":{},\"single_device\":{}}}",
      json_string(identity.display_name()), byte_list(identity.avatar_color()), byte_list(identity.group_public_key()),
      identity.threshold(), identity.total_shares(), identity.share_index(),
      identity.single_device() ? "true" : "false");
}

namespace {

// Closing alone does not end the stream while another descriptor of the same
// socket is open (the launcher keeps one for the whole launch), and the peer
// would wait for ever for a reply. Shutting the socket down ends it for the
// peer whoever else holds it.
class ServedSocket {
public:
  explicit ServedSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;
  ~ServedSocket() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  int get() const { return fd_.get(); }

private:
  UniqueFd fd_;
};

}  // namespace

std::expected<void, IoFailure> serve_identity_broker(UniqueFd fd, Identity identity) {
  // Both arguments are owned here: the socket is shut down and closed, and
  // the identity wiped, as this returns, whatever the outcome.
  const Identity held = std::move(identity);
  const ServedSocket socket(std::move(fd));
  return serve(socket.get(), held);
}

}  // namespace vemo::identity

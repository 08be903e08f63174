#pragma once
// Test support: a scripted per-user filesystem service on a Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "received_file/codec.h"

namespace vemo::launcher::received_file::test_service {

inline std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + payload;
}

inline std::string admitted_at(const std::optional<std::string>& mount) {
  ReceivedFileEntry e;
  if (mount) e.mount = ReceivedFileEntry::Mount{*mount, false};
  return encode_response({1, ReceivedFileResponse::Admitted{true, e}});
}

// A per-user filesystem service that answers one connection with scripted
// bytes, after reading the whole request frame, and records the request.
class FakeService {
public:
  FakeService(const std::string& path, std::string reply, std::optional<uid_t> listen_as = std::nullopt) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    // The peer credentials a client sees are those of the listen() call;
    // binding as that user too makes the socket file theirs, so they can
    // connect to it.
    if (listen_as) {
      EXPECT_EQ(::seteuid(*listen_as), 0);
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
    if (listen_as) {
      EXPECT_EQ(::seteuid(0), 0);
    }
    thread_ = std::jthread([this, reply = std::move(reply)] {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::array<char, 4> len{};
      if (!read_exact(c.get(), len)) return;
      const std::uint32_t n = (std::uint32_t(std::uint8_t(len[0])) << 24) |
                              (std::uint32_t(std::uint8_t(len[1])) << 16) | (std::uint32_t(std::uint8_t(len[2])) << 8) |
                              std::uint8_t(len[3]);
      std::string body(n, '\0');
      if (!read_exact(c.get(), body)) return;
      request_ = std::string(len.data(), 4) + body;
      (void)send_all(c.get(), reply);
    });
  }
  // Only after the exchange is over.
  std::string request() {
    thread_.join();
    return request_;
  }
  ~FakeService() {
    // Unblocks an accept that no client came for.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

private:
  UniqueFd fd_;
  std::string request_;
  std::jthread thread_;
};

}  // namespace vemo::launcher::received_file::test_service

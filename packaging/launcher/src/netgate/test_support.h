#pragma once
// For the gate's tests: loopback peers, raw clients and waits on events
// that other threads log.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/unix_socket.h"

namespace vemo::launcher::netgate::testing {

inline UniqueFd tcp_listener(std::uint32_t addr_host_order, std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr_host_order);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  if (::listen(fd.get(), 64) != 0) return UniqueFd();
  return fd;
}

inline std::uint16_t port_of(const UniqueFd& listener) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A TCP server whose every connection runs `serve` on its own thread.
// Stopping it wakes the accept and joins everything.
class TcpServer {
public:
  using Serve = std::function<void(int)>;
  explicit TcpServer(Serve serve, std::uint32_t addr = INADDR_LOOPBACK, std::uint16_t port = 0)
      : TcpServer(std::move(serve), tcp_listener(addr, port)) {}
  // On a listener made elsewhere (in another network namespace, say).
  TcpServer(Serve serve, UniqueFd listener) : listener_(std::move(listener)), serve_(std::move(serve)) {
    port_ = port_of(listener_);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~TcpServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    accept_.join();
    for (auto& w : workers_) w.join();
  }
  bool ok() const { return listener_.valid(); }
  std::uint16_t port() const { return port_; }

private:
  UniqueFd listener_;
  Serve serve_;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
};

// Answers one HTTP request with "hello", whatever it asked for.
inline void http_hello(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  (void)send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

// Echoes every byte until the client's end of stream.
inline void echo(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// A client of the socket at `path`; no descriptor when it cannot connect.
inline UniqueFd connect_unix(const std::string& path) {
  auto fd = vemo::connect_unix(std::string_view(path));
  return fd ? std::move(*fd) : UniqueFd();
}

inline UniqueFd connect_tcp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

// Reads until end of stream or until `want` bytes (whichever first), giving
// up after `timeout`.
inline std::string read_some(int fd, std::size_t want = static_cast<std::size_t>(-1),
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer has closed: an end of stream, or a reset when it
// closed with bytes of ours still unread.
inline bool at_eof_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}
inline bool at_eof(int fd) { return at_eof_within(fd, 5000); }

inline std::string socks_connect_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                      std::uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x01", 7) + static_cast<char>(a) + static_cast<char>(b) +
         static_cast<char>(c) + static_cast<char>(d) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

inline std::string socks_connect_name(const std::string& name, std::uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name +
         static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

inline std::string socks_reply(std::uint8_t rep) {
  return std::string("\x05\x00", 2) +
         std::string{'\x05', static_cast<char>(rep), '\0', '\x01', '\0', '\0', '\0', '\0', '\0', '\0'};
}

// Waits for an event that another thread logs.
inline std::optional<log::Event> wait_event(const log::CaptureSink& sink, log::Level level, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = sink.find(level, message)) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Threads and descriptors of this process. Detached threads of earlier
// work end on their own, so the baseline is taken once the counts have held
// still for a moment, and restored() waits (up to 5 s) for them to come
// back down to it.
struct Baseline {
  std::size_t threads = 0;
  std::size_t fds = 0;
  Baseline() {
    auto now = [] { return std::pair{count_entries("/proc/self/task"), count_entries("/proc/self/fd")}; };
    auto last = now();
    for (int still = 0, rounds = 0; still < 20 && rounds < 1000; ++rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto cur = now();
      still = cur == last ? still + 1 : 0;
      last = cur;
    }
    threads = last.first;
    fds = last.second;
  }
  bool restored() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_entries("/proc/self/task") <= threads && count_entries("/proc/self/fd") <= fds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace vemo::launcher::netgate::testing

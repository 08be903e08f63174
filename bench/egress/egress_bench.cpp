// bench_egress: throughput of a 1 GiB transfer and sequential CONNECTs per
// second through the egress gate, against microsocks (a small SOCKS5
// server) on the same loopback upstream, with a direct connection as the
// limit. Four paths:
//   direct      client -> upstream
//   microsocks  client -> microsocks (TCP) -> upstream
//   gate        client -> gate (SOCKS5 on its Unix socket) -> upstream
//   full        client -> relay (TCP) -> gate -> upstream
// Usage: bench_egress [MiB to send, default 1024] [connects, default 2000]
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "netgate/gate.h"
#include "netgate/tunnel.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

UniqueFd listen_loopback(std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 512) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::uint16_t free_port() { return port_of(listen_loopback().get()); }

// Loopback connections leave TIME_WAIT entries behind, and thousands of
// them slow down the choice of every later ephemeral port, which would
// measure the kernel's port search instead of the proxies. A close that
// resets leaves none.
void reset_on_close(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

UniqueFd tcp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  reset_on_close(fd.get());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

UniqueFd unix_stream(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

UniqueFd wait_tcp(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (auto fd = tcp(port)) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "nothing listens on port %u\n", port);
  std::exit(1);
}

bool recv_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// SOCKS5 CONNECT to 127.0.0.1:port, no authentication. The request waits
// for the method reply: microsocks drops bytes sent ahead of it.
bool socks_connect(int fd, std::uint16_t port) {
  char method[2];
  if (!send_all(fd, std::string_view("\x05\x01\x00", 3)) || !recv_exact(fd, method, 2)) return false;
  const char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  if (!send_all(fd, std::string_view(req, sizeof req))) return false;
  char reply[10];
  return recv_exact(fd, reply, sizeof reply) && reply[1] == 0;
}

// The upstream: every connection names a byte count in 8 bytes and gets
// that many bytes back, then the end of stream. A connection that names
// nothing is closed at once.
void upstream_loop(int listener) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      std::uint64_t total = 0;
      if (recv_exact(c, reinterpret_cast<char*>(&total), sizeof total)) {
        std::vector<char> chunk(1 << 16, 'x');
        for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
          if (!send_all(c, std::string_view(chunk.data(), chunk.size()))) break;
        }
      } else {
        reset_on_close(c);
      }
      ::close(c);
    }).detach();
  }
}

using Open = std::function<UniqueFd()>;

double throughput_mib_s(const Open& open, std::uint64_t mib) {
  UniqueFd fd = open();
  if (!fd) return 0;
  const std::uint64_t total = mib << 20;
  const auto t0 = Clock::now();
  if (!send_all(fd.get(), std::string_view(reinterpret_cast<const char*>(&total), sizeof total))) return 0;
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  while (got < total) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return 0;
    got += static_cast<std::uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(mib) / secs;
}

double connects_per_s(const Open& open, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!open()) return 0;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int connects = argc > 2 ? std::atoi(argv[2]) : 2000;
  ignore_sigpipe();

  UniqueFd up = listen_loopback();
  const std::uint16_t up_port = port_of(up.get());
  std::thread(upstream_loop, up.get()).detach();

  const auto microsocks_bin = find_program("microsocks", "/usr/bin:/bin");
  if (!microsocks_bin) {
    std::fprintf(stderr, "microsocks is not installed (scripts/deps)\n");
    return 1;
  }
  const std::uint16_t ms_port = free_port();
  SpawnOptions so;
  so.program = *microsocks_bin;
  so.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(ms_port)};
  so.out = Stdio::Null;
  so.err = Stdio::Null;
  auto ms = spawn(so);
  if (!ms) {
    std::fprintf(stderr, "microsocks: %s\n", ms.error().message().c_str());
    return 1;
  }
  wait_tcp(ms_port);

  char dir[] = "/tmp/vemo-bench-egress-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string sock = std::string(dir) + "/gate.sock";
  auto gate = launcher::netgate::start_gate(sock, {"127.0.0.1"});
  if (!gate) {
    std::fprintf(stderr, "%s\n", gate.error().message().c_str());
    return 1;
  }
  const std::uint16_t relay_port = free_port();
  const pid_t relay_pid = ::fork();
  if (relay_pid == 0) {
    (void)launcher::netgate::run_egress_relay(sock, relay_port);
    ::_exit(0);
  }
  ChildProcess relay(relay_pid);
  wait_tcp(relay_port);

  struct Path {
    const char* name;
    Open open;
  };
  const Path paths[] = {
      {"direct", [&] { return tcp(up_port); }},
      {"microsocks", [&] {
         UniqueFd fd = tcp(ms_port);
         return fd && socks_connect(fd.get(), up_port) ? std::move(fd) : UniqueFd();
       }},
      {"gate", [&] {
         UniqueFd fd = unix_stream(sock);
         return fd && socks_connect(fd.get(), up_port) ? std::move(fd) : UniqueFd();
       }},
      {"full", [&] {
         UniqueFd fd = tcp(relay_port);
         return fd && socks_connect(fd.get(), up_port) ? std::move(fd) : UniqueFd();
       }},
  };
  double tput[4] = {};
  double cps[4] = {};
  std::printf("%-11s %14s %14s\n", "path", "MiB/s", "connects/s");
  for (int i = 0; i < 4; ++i) {
    cps[i] = connects_per_s(paths[i].open, connects);
    tput[i] = throughput_mib_s(paths[i].open, mib);
    std::printf("%-11s %14.1f %14.0f\n", paths[i].name, tput[i], cps[i]);
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\nagainst microsocks (targets: gate >= 1.0x on both, full path >= 0.7x throughput)\n");
  std::printf("gate  throughput %.2fx  connects %.2fx\n", ratio(tput[2], tput[1]), ratio(cps[2], cps[1]));
  std::printf("full  throughput %.2fx  connects %.2fx\n", ratio(tput[3], tput[1]), ratio(cps[3], cps[1]));
  std::printf("direct (the limit) throughput %.2fx  connects %.2fx\n", ratio(tput[0], tput[1]), ratio(cps[0], cps[1]));
  ::unlink(sock.c_str());
  ::rmdir(dir);
  return 0;
}

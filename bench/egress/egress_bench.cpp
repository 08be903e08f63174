// bench_egress: throughput of a 1 GiB transfer and sequential CONNECTs per
// second through the egress gate, against microsocks (a small SOCKS5
// server) on the same loopback upstream, with a direct connection as the
// limit. Four paths:
//   direct      client -> upstream
//   microsocks  client -> microsocks (TCP) -> upstream
//   gate        client -> gate (SOCKS5 on its Unix socket) -> upstream
//   full        client -> relay (TCP) -> gate -> upstream
// Each proxy's CPU time per connect is read from its own process (the gate
// and the relay run in children of their own), and the run takes place in
// a network namespace of its own, where the kernel's listen-overflow and
// retransmission time-out counters belong to this run alone: when either
// moved, connects waited out SYN retransmissions instead of measuring the
// proxies, and the run fails.
// Usage: bench_egress [MiB to send, default 1024] [connects, default 10000]
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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

// The kernel clamps a listen backlog to net.core.somaxconn: asking for
// that much gives the whole queue the machine allows.
int full_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  return in >> n && n > 0 ? n : SOMAXCONN;
}

UniqueFd listen_loopback(std::uint16_t port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), full_backlog()) != 0) {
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

// A proxy that stops answering makes the run fail (a path measured as 0)
// rather than hang.
void give_up_after_a_while(int fd) {
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

UniqueFd tcp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  reset_on_close(fd.get());
  give_up_after_a_while(fd.get());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

UniqueFd unix_stream(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  give_up_after_a_while(fd.get());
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

// The upstream of the transfers: every connection names a byte count in 8
// bytes and gets that many bytes back, then the end of stream.
void transfer_upstream(int listener) {
  std::vector<char> chunk(1 << 16, 'x');
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::uint64_t total = 0;
    if (recv_exact(c, reinterpret_cast<char*>(&total), sizeof total)) {
      for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) {
        if (!send_all(c, std::string_view(chunk.data(), chunk.size()))) break;
      }
    }
    ::close(c);
  }
}

// The upstream of the connects holds each connection until its end of
// stream (or reset), then closes it, on one thread that waits on all of
// them at once: a proxy that keeps an upstream open after its client went
// away (one that waits to read from the upstream first) holds one idle
// connection, never the accepts of the others. Closing at once instead
// would race with the proxy's own connect, which can then see the reset.
void connect_upstream(int listener) {
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      char buf[256];
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      reset_on_close(fds[i].fd);
      ::close(fds[i].fd);
      fds[i] = fds.back();
      fds.pop_back();
    }
    if (fds[0].revents != 0) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
  }
}

// TcpExt counters of this network namespace, by name.
std::map<std::string, long long> tcp_ext_counters() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  std::map<std::string, long long> out;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    n >> name;
    v >> value;
    while (n >> name && v >> value) out[name] = std::stoll(value);
  }
  return out;
}

constexpr const char* kStallCounters[] = {"ListenOverflows", "ListenDrops", "TCPTimeouts"};

// A network namespace of this run's own, with its loopback up: no other
// program's connections move its counters. As an unprivileged user a user
// namespace comes with it. False when the kernel allows neither.
bool private_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// User plus system CPU time of a whole process, its ended threads
// included, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A connection through one path to the upstream at a port.
using Open = std::function<UniqueFd(std::uint16_t)>;

double throughput_mib_s(const Open& open, std::uint16_t port, std::uint64_t mib) {
  UniqueFd fd = open(port);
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

double connects_per_s(const Open& open, std::uint16_t port, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!open(port)) return 0;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int connects = argc > 2 ? std::atoi(argv[2]) : 10000;
  ignore_sigpipe();
  if (!private_network()) {
    std::fprintf(stderr,
                 "bench_egress: no network namespace of its own (unshare: %s); the stall counters are the "
                 "host's and other traffic can move them\n",
                 std::strerror(errno));
  }

  const auto microsocks_bin = find_program("microsocks", "/usr/bin:/bin");
  if (!microsocks_bin) {
    std::fprintf(stderr, "microsocks is not installed (scripts/deps)\n");
    return 1;
  }

  // The gate and the relay run in processes of their own, forked before
  // this one starts a thread, so that each one's CPU time is its own.
  char dir[] = "/tmp/vemo-bench-egress-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string sock = std::string(dir) + "/gate.sock";
  const pid_t gate_pid = ::fork();
  if (gate_pid == 0) {
    auto gate = launcher::netgate::start_gate(sock, {"127.0.0.1"});
    if (!gate) {
      std::fprintf(stderr, "%s\n", gate.error().message().c_str());
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  ChildProcess gate_proc(gate_pid);
  for (int i = 0; i < 1000 && !unix_stream(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint16_t relay_port = free_port();
  const pid_t relay_pid = ::fork();
  if (relay_pid == 0) {
    (void)launcher::netgate::run_egress_relay(sock, relay_port);
    ::_exit(0);
  }
  ChildProcess relay(relay_pid);
  wait_tcp(relay_port);

  UniqueFd up = listen_loopback();
  const std::uint16_t up_port = port_of(up.get());
  std::thread(connect_upstream, up.get()).detach();
  UniqueFd transfer = listen_loopback();
  const std::uint16_t transfer_port = port_of(transfer.get());
  std::thread(transfer_upstream, transfer.get()).detach();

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

  struct Path {
    const char* name;
    Open open;
    std::vector<pid_t> servers;  // whose CPU time a connect costs
  };
  const Path paths[] = {
      {"direct", [](std::uint16_t port) { return tcp(port); }, {}},
      {"microsocks",
       [&](std::uint16_t port) {
         UniqueFd fd = tcp(ms_port);
         return fd && socks_connect(fd.get(), port) ? std::move(fd) : UniqueFd();
       },
       {ms->child.pid()}},
      {"gate",
       [&](std::uint16_t port) {
         UniqueFd fd = unix_stream(sock);
         return fd && socks_connect(fd.get(), port) ? std::move(fd) : UniqueFd();
       },
       {gate_pid}},
      {"full",
       [&](std::uint16_t port) {
         UniqueFd fd = tcp(relay_port);
         return fd && socks_connect(fd.get(), port) ? std::move(fd) : UniqueFd();
       },
       {gate_pid, relay_pid}},
  };
  const auto counters_before = tcp_ext_counters();
  double tput[4] = {};
  double cps[4] = {};
  double cpu_us[4] = {};
  std::printf("%-11s %12s %12s %18s\n", "path", "MiB/s", "connects/s", "server CPU us/conn");
  for (int i = 0; i < 4; ++i) {
    double cpu0 = 0;
    for (pid_t p : paths[i].servers) cpu0 += cpu_seconds(p);
    cps[i] = connects_per_s(paths[i].open, up_port, connects);
    double cpu1 = 0;
    for (pid_t p : paths[i].servers) cpu1 += cpu_seconds(p);
    cpu_us[i] = (cpu1 - cpu0) * 1e6 / connects;
    tput[i] = throughput_mib_s(paths[i].open, transfer_port, mib);
    std::printf("%-11s %12.1f %12.0f %18.1f\n", paths[i].name, tput[i], cps[i], cpu_us[i]);
  }
  const auto counters_after = tcp_ext_counters();
  ::unlink(sock.c_str());
  ::rmdir(dir);

  bool stalled = false;
  for (const char* name : kStallCounters) {
    const auto b = counters_before.find(name);
    const auto a = counters_after.find(name);
    const long long moved = (a == counters_after.end() ? 0 : a->second) - (b == counters_before.end() ? 0 : b->second);
    std::printf("kernel %-16s moved by %lld\n", name, moved);
    if (moved != 0) stalled = true;
  }
  if (stalled) {
    std::fprintf(stderr,
                 "bench_egress: connections overflowed a listen queue or waited out retransmissions; the "
                 "figures measure those stalls, not the proxies\n");
    return 1;
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  auto row = [&](const char* what, double figure, double anchor, double r, double target) {
    std::printf("%-34s %10.1f  microsocks %10.1f  %5.2fx  (target >= %.1fx) %s\n", what, figure, anchor, r, target,
                r >= target ? "met" : "MISSED");
  };
  std::printf("\nagainst microsocks, same run\n");
  row("gate connects/s", cps[2], cps[1], ratio(cps[2], cps[1]), 1.0);
  // Less CPU per connect is better: the ratio is microsocks' over the gate's.
  row("gate CPU us/connect (inverse)", cpu_us[2], cpu_us[1], ratio(cpu_us[1], cpu_us[2]), 1.0);
  row("full path connects/s", cps[3], cps[1], ratio(cps[3], cps[1]), 0.7);
  row("gate throughput MiB/s", tput[2], tput[1], ratio(tput[2], tput[1]), 3.0);
  row("full path throughput MiB/s", tput[3], tput[1], ratio(tput[3], tput[1]), 3.0);
  std::printf("direct (the limit): throughput %.2fx  connects %.2fx\n", ratio(tput[0], tput[1]), ratio(cps[0], cps[1]));
  return 0;
}

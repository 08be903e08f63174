// egress-client: the app of the gate's end-to-end launch. Inside the
// sandbox it tries each request of its one argument, a comma-separated
// list, through the proxy port 127.0.0.1:9050, and prints one line each:
//
//   socks:A.B.C.D:PORT   SOCKS5 CONNECT      -> "... ok <echo>" or "... rep=N"
//   http:HOST:PORT       HTTP CONNECT        -> "... ok <echo>" or "... status=NNN"
//   direct:PORT          TCP to 127.0.0.1    -> "... ok" or the errno number
//   storm:KIND:HOST:PORT:N   N tunnels at once, KIND socks or http (below)
//
// A storm opens all N connections, sends every request, and waits (up to
// 30 s) until each has its answer while all of them stay open, so that no
// tunnel ends to make room for a waiting one. Then it sends "ping" through
// each one that was let through and closes them all. It prints
// "... through=T refused=R waiting=W broken=B": T echoed, R were refused
// (a failure reply, or closed before any reply), W had no answer when the
// wait ended, B were let through and then carried nothing back.
//
// Static, so that it needs nothing from the sandbox's libraries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

int tcp_to_loopback(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool send_str(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string recv_n(int fd, std::size_t n) {
  std::string out;
  char c;
  while (out.size() < n && recv(fd, &c, 1, 0) == 1) out.push_back(c);
  return out;
}

std::string echo_check(int fd) {
  if (!send_str(fd, "ping")) return "send failed";
  return "ok " + recv_n(fd, 4);
}

// The SOCKS5 request for an IPv4 address, greeting included.
std::string socks_request(const std::string& host, unsigned port) {
  in_addr a{};
  inet_pton(AF_INET, host.c_str(), &a);
  std::string req("\x05\x01\x00\x05\x01\x00\x01", 7);
  req.append(reinterpret_cast<const char*>(&a), 4);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

std::string connect_head(const std::string& host, unsigned port) {
  return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
}

std::string socks(const std::string& host, unsigned port) {
  const int fd = tcp_to_loopback(9050);
  if (fd < 0) return "proxy " + std::to_string(errno);
  send_str(fd, socks_request(host, port));
  const std::string reply = recv_n(fd, 12);
  std::string out = reply.size() == 12 && reply[3] == 0 ? echo_check(fd)
                                                        : "rep=" + std::to_string(reply.size() == 12 ? reply[3] : -1);
  close(fd);
  return out;
}

std::string http(const std::string& host, unsigned port) {
  const int fd = tcp_to_loopback(9050);
  if (fd < 0) return "proxy " + std::to_string(errno);
  send_str(fd, connect_head(host, port));
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  const std::string status = head.size() >= 12 ? head.substr(9, 3) : "none";
  std::string out = status == "200" ? echo_check(fd) : "status=" + status;
  close(fd);
  return out;
}

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct Tunnel {
  int fd = -1;
  std::string answer;
  bool ended = false;  // closed or reset by the proxy
};

// Whether the whole answer is in: the two greeting bytes and the ten of the
// reply, or an HTTP head.
bool answered(const Tunnel& t, bool http) {
  if (t.ended) return true;
  return http ? t.answer.find("\r\n\r\n") != std::string::npos : t.answer.size() >= 12;
}

bool let_through(const Tunnel& t, bool http) {
  if (http) return t.answer.rfind("HTTP/1.1 200", 0) == 0 && t.answer.find("\r\n\r\n") != std::string::npos;
  return t.answer.size() >= 12 && t.answer[3] == 0;
}

std::string storm(const std::string& kind, const std::string& host, unsigned port, std::size_t n) {
  const bool http = kind == "http";
  const std::string request = http ? connect_head(host, port) : socks_request(host, port);
  std::vector<Tunnel> tunnels(n);
  std::size_t no_proxy = 0;
  for (auto& t : tunnels) {
    t.fd = tcp_to_loopback(9050);
    if (t.fd < 0) {
      ++no_proxy;
      t.ended = true;
    }
  }
  for (auto& t : tunnels) {
    if (t.fd >= 0 && !send_str(t.fd, request)) t.ended = true;
  }
  const long deadline = now_ms() + 30000;
  for (;;) {
    std::vector<pollfd> pending;
    std::vector<Tunnel*> of;
    for (auto& t : tunnels) {
      if (answered(t, http)) continue;
      pending.push_back({t.fd, POLLIN, 0});
      of.push_back(&t);
    }
    const long left = deadline - now_ms();
    if (pending.empty() || left <= 0) break;
    if (poll(pending.data(), pending.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].revents == 0) continue;
      char buf[512];
      const ssize_t got = recv(pending[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        of[i]->answer.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        of[i]->ended = true;
      }
    }
  }
  std::size_t through = 0, refused = 0, waiting = 0, broken = 0;
  for (auto& t : tunnels) {
    if (!answered(t, http)) {
      ++waiting;
    } else if (!let_through(t, http)) {
      ++refused;
    } else {
      const timeval wait{10, 0};
      setsockopt(t.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (echo_check(t.fd) == "ok ping") {
        ++through;
      } else {
        ++broken;
      }
    }
  }
  for (auto& t : tunnels) {
    if (t.fd >= 0) close(t.fd);
  }
  std::string out = "through=" + std::to_string(through) + " refused=" + std::to_string(refused) +
                    " waiting=" + std::to_string(waiting) + " broken=" + std::to_string(broken);
  if (no_proxy > 0) out += " no-proxy=" + std::to_string(no_proxy);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string list = argv[1];
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    const std::size_t c1 = item.find(':');
    const std::string kind = item.substr(0, c1);
    const std::string rest = item.substr(c1 + 1);
    std::string result;
    if (kind == "storm") {
      // KIND:HOST:PORT:N
      const std::size_t c2 = rest.find(':');
      const std::size_t c4 = rest.rfind(':');
      const std::size_t c3 = rest.rfind(':', c4 - 1);
      result = storm(rest.substr(0, c2), rest.substr(c2 + 1, c3 - c2 - 1),
                     static_cast<unsigned>(std::atoi(rest.substr(c3 + 1, c4 - c3 - 1).c_str())),
                     static_cast<std::size_t>(std::atol(rest.substr(c4 + 1).c_str())));
    } else if (kind == "direct") {
      const int fd = tcp_to_loopback(static_cast<unsigned>(std::atoi(rest.c_str())));
      result = fd >= 0 ? "ok" : std::to_string(errno);
      if (fd >= 0) close(fd);
    } else {
      const std::size_t c2 = rest.rfind(':');
      const std::string host = rest.substr(0, c2);
      const unsigned port = static_cast<unsigned>(std::atoi(rest.substr(c2 + 1).c_str()));
      result = kind == "socks" ? socks(host, port) : http(host, port);
    }
    std::printf("%s %s\n", item.c_str(), result.c_str());
  }
  return 0;
}

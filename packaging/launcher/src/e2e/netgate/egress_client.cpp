// egress-client: the app of the gate's end-to-end launch. Inside the
// sandbox it tries each request of its one argument, a comma-separated
// list, through the proxy port 127.0.0.1:9050, and prints one line each:
//
//   socks:A.B.C.D:PORT   SOCKS5 CONNECT      -> "... ok <echo>" or "... rep=N"
//   http:HOST:PORT       HTTP CONNECT        -> "... ok <echo>" or "... status=NNN"
//   direct:PORT          TCP to 127.0.0.1    -> "... ok" or the errno number
//
// Static, so that it needs nothing from the sandbox's libraries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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

std::string socks(const std::string& host, unsigned port) {
  const int fd = tcp_to_loopback(9050);
  if (fd < 0) return "proxy " + std::to_string(errno);
  in_addr a{};
  inet_pton(AF_INET, host.c_str(), &a);
  std::string req("\x05\x01\x00\x05\x01\x00\x01", 7);
  req.append(reinterpret_cast<const char*>(&a), 4);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  send_str(fd, req);
  const std::string reply = recv_n(fd, 12);
  std::string out = reply.size() == 12 && reply[3] == 0 ? echo_check(fd)
                                                        : "rep=" + std::to_string(reply.size() == 12 ? reply[3] : -1);
  close(fd);
  return out;
}

std::string http(const std::string& host, unsigned port) {
  const int fd = tcp_to_loopback(9050);
  if (fd < 0) return "proxy " + std::to_string(errno);
  send_str(fd, "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  std::string head;
  char c;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  const std::string status = head.size() >= 12 ? head.substr(9, 3) : "none";
  std::string out = status == "200" ? echo_check(fd) : "status=" + status;
  close(fd);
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
    if (kind == "direct") {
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

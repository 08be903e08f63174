// peek: the program of the example package. It greets, then looks at what
// its one argument names and prints one line about it:
//
//   /PATH       the file's first line, or why it cannot be read
//   HOST:PORT   the first line that server sends, through the proxy that
//               HTTP_PROXY names when the sandbox has one (the egress
//               gate), else directly; or why it cannot be reached
//
// The sandbox has no shell and no /usr/bin, so a payload brings its own
// programs. This one is linked statically and needs nothing from the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A TCP connection to a numeric IPv4 address, or -1 with errno set.
int connect_to(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Reads up to and without the first `end`, or to the end of the stream.
std::string read_until(int fd, const std::string& end) {
  std::string out;
  char c;
  while (out.size() < 4096 && recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (out.ends_with(end)) return out.substr(0, out.size() - end.size());
  }
  return out;
}

std::string first_line_of_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::strerror(errno);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string first_line_from_server(const std::string& host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return "not HOST:PORT";
  const char* proxy = std::getenv("HTTP_PROXY");  // "http://ADDRESS:PORT"
  int fd;
  if (proxy != nullptr && std::strncmp(proxy, "http://", 7) == 0) {
    const std::string p = proxy + 7;
    const std::size_t c = p.rfind(':');
    fd = connect_to(p.substr(0, c), std::atoi(p.substr(c + 1).c_str()));
    if (fd < 0) return std::string("proxy: ") + std::strerror(errno);
    const std::string ask = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
    send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    const std::string head = read_until(fd, "\r\n\r\n");
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
      close(fd);
      return "proxy: " + head.substr(0, head.find('\r'));
    }
  } else {
    fd = connect_to(host_port.substr(0, colon), std::atoi(host_port.substr(colon + 1).c_str()));
    if (fd < 0) return std::strerror(errno);
  }
  const std::string line = read_until(fd, "\n");
  close(fd);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const char* id = std::getenv("VEMO_PACKAGE_ID");
  std::printf("peek: hello from %s\n", id != nullptr ? id : "?");
  if (argc < 2) return 0;
  const std::string what = argv[1];
  const std::string seen = what.starts_with("/") ? first_line_of_file(what) : first_line_from_server(what);
  std::printf("peek: %s: %s\n", what.c_str(), seen.c_str());
  return 0;
}

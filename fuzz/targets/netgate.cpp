// One connection to the egress gate, as an app in the sandbox opens it:
// a SOCKS5 greeting and request or an HTTP proxy request. No host is
// granted, so every request that parses is refused without leaving the
// machine. The HTTP head is also parsed on its own.
#include <sys/socket.h>

#include <thread>

#include "base/fd.h"
#include "netgate/gate.h"
#include "netgate/http.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace ng = launcher::netgate;
  const std::string_view stream = as_text(data);
  // An empty authority ("http:// ...") gives an empty host, which the gate
  // refuses like any other name it cannot admit or resolve; what must hold
  // is the head sent upstream: none for a tunnel, else one ended by exactly
  // one empty line.
  if (auto req = ng::parse_http_proxy_request(stream)) {
    check(req->tunnel ? req->forward_head.empty() : req->forward_head.ends_with("\r\n\r\n"),
          "forward head not ended by one empty line");
  }
  (void)ng::parse_authority(stream, 80);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  UniqueFd gate(fds[0]);
  UniqueFd app(fds[1]);
  // The app sends everything, ends its side and reads the gate's answers,
  // so that neither side blocks on a full socket buffer.
  std::thread client([&app, stream] {
    (void)send_all(app.get(), stream);
    ::shutdown(app.get(), SHUT_WR);
    char buf[4096];
    while (::recv(app.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  const std::vector<std::string> hosts;
  if (auto served = ng::serve_connection(std::move(gate), hosts); !served) (void)served.error().message();
  client.join();
}

}  // namespace vemo::fuzz

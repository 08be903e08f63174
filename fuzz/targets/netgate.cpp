// One connection to the egress gate, as an app in the sandbox opens it:
// a SOCKS5 greeting and request or an HTTP proxy request. No host is
// granted, so every request that parses is refused without leaving the
// machine. The HTTP head is also parsed on its own.
#include "netgate/gate.h"
#include "netgate/http.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace ng = launcher::netgate;
  // Far more than the longest head the gate reads, so that its limit is
  // reached.
  const std::string_view stream = as_text(data).substr(0, kMaxQueuedStream);
  // An empty authority ("http:// ...") gives an empty host, which the gate
  // refuses like any other name it cannot admit or resolve; what must hold
  // is the head sent upstream: none for a tunnel, else one ended by exactly
  // one empty line.
  if (auto req = ng::parse_http_proxy_request(stream)) {
    check(req->tunnel ? req->forward_head.empty() : req->forward_head.ends_with("\r\n\r\n"),
          "forward head not ended by one empty line");
  }
  (void)ng::parse_authority(stream, 80);

  // The app's whole stream is waiting when the gate serves it, in this
  // thread; the gate's answer to one request fits the app's queue.
  QueuedPeer app = queue_stream(stream);
  const std::vector<std::string> hosts;
  if (auto served = ng::serve_connection(std::move(app.server), hosts); !served) (void)served.error().message();
}

}  // namespace vemo::fuzz

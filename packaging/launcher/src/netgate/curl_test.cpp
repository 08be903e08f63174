// curl as a real client of the gate: SOCKS5 straight on the Unix socket,
// and HTTP proxy requests (absolute and CONNECT) through the relay's TCP
// port, all towards an HTTP server on this host's loopback.
#include <gtest/gtest.h>

#include "base/process.h"
#include "harness.h"
#include "netgate/gate.h"
#include "netgate/test_support.h"
#include "netgate/tunnel.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;

TEST(GateCurl, SocksAndHttpProxyReachExactlyTheGrantedHost) {
  const auto curl = find_program("curl", "/usr/bin:/bin");
  ASSERT_TRUE(curl.has_value()) << "curl is not installed (scripts/deps)";
  vt::TempDir dir;
  const std::string sock = dir.sub("net/gate.sock");

  // The relay is forked while this process has one thread: a child forked
  // beside threads that hold the allocator's locks (the sanitizers' one
  // included) would wait on them forever.
  UniqueFd l = tcp_listener(INADDR_LOOPBACK);
  const std::uint16_t relay_port = port_of(l);
  l.reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)run_egress_relay(sock, relay_port);
    ::_exit(0);
  }
  ChildProcess relay(pid);
  TcpServer web(http_hello);
  ASSERT_TRUE(web.ok());
  auto gate = start_gate(sock, {"127.0.0.1"});
  ASSERT_TRUE(gate.has_value()) << gate.error().message();
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = connect_tcp(relay_port).valid();
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(listening) << "the relay never listened";

  const std::string granted = "http://127.0.0.1:" + std::to_string(web.port()) + "/page";
  const std::string other = "http://127.0.0.2:" + std::to_string(web.port()) + "/page";
  const std::string socks = "socks5h://localhost" + sock;
  const std::string http = "http://127.0.0.1:" + std::to_string(relay_port);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const Row rows[] = {
      {"socks5 on the unix socket", {"-x", socks, granted}, 0, "hello 200"},
      {"socks5, host not granted", {"-x", socks, other}, 97, " 000"},
      {"http proxy, absolute request", {"-x", http, granted}, 0, "hello 200"},
      {"http proxy, connect", {"-p", "-x", http, granted}, 0, "hello 200"},
      {"http proxy, host not granted", {"-x", http, other}, 0, " 502"},
      {"http proxy connect, host not granted", {"-p", "-x", http, other}, 56, " 000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vt::RunOptions o;
    o.program = *curl;
    o.args = {"-s", "--max-time", "20", "-w", " %{http_code}"};
    o.args.insert(o.args.end(), r.args.begin(), r.args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    const auto res = vt::run(o);
    EXPECT_EQ(res.exit_code, r.exit_code) << res.err;
    EXPECT_EQ(res.out, r.out);
  }
}

}  // namespace
}  // namespace vemo::launcher::netgate

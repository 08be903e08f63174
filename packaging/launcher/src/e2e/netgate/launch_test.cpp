// A launch with a host-list grant, all the way: `vemo-launcher run` as the
// unprivileged test user, the gate on the host, the relay inside the
// sandbox, and a client inside that reaches exactly the granted host. The
// launcher runs in a mount namespace with a /run/user of its own, so the
// gate's socket never lands in the machine's real runtime directories.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.h"
#include "staged_package.h"
#include "netgate/gate.h"
#include "netgate/test_support.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;

// Launches egress-client, granted 127.0.0.1, with `requests` as its
// argument.
vt::RunResult launch_client(const std::string& requests) {
  const vt::StagedPackage stage(
      "package_id = \"dev.vemo.egress-probe\"\nversion = \"1.0.0\"\n\n[package]\nkind = \"app\"\n\n"
      "[entrypoint]\nbin = \"bin/egress-client\"\ntype = \"gui\"\n\n[sandbox.net]\nmode = \"off\"\n",
      {{VEMO_EGRESS_CLIENT_BIN, ""}});
  const std::string caps = stage.sub("caps.json");
  vt::write_file(caps,
                 R"([{"subject": {"Principal": {"App": "dev.vemo.egress-probe"}}, "scope": {"NetHost": "127.0.0.1"}, )"
                 R"("effect": "Grant", "verb": "Read"}])");
  vt::UserWorld world(vt::test_uid());

  vt::RunOptions o;
  vt::in_private_run_user(o, vt::test_uid(),
                          {stage.launcher(), "run", "--manifest", stage.manifest(), "--payload-root", stage.payload(),
                           "--capabilities", caps, "--open", requests});
  env::Env env = world.env();
  env["VEMO_LOG"] = "info";
  o.env = env::to_entries(env);
  o.timeout_ms = 120000;
  return vt::run(o);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(GateLaunch, AppReachesExactlyTheGrantedHosts) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  TcpServer upstream(echo);
  ASSERT_TRUE(upstream.ok());
  const std::string p = std::to_string(upstream.port());

  const auto r = launch_client("socks:127.0.0.1:" + p + ",socks:127.0.0.2:" + p + ",http:127.0.0.1:" + p +
                               ",http:localhost:" + p + ",direct:" + p);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  for (const std::string& line : {"socks:127.0.0.1:" + p + " ok ping\n", "socks:127.0.0.2:" + p + " rep=4\n",
                                  "http:127.0.0.1:" + p + " ok ping\n", "http:localhost:" + p + " status=502\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(r.out.find("direct:" + p + " ok"), std::string::npos) << "the sandbox reached the host directly";
  EXPECT_NE(r.out.find("direct:" + p + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("egress gate listening"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("egress DENIED"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("vemo-sandbox-exec: egress relay on 127.0.0.1:9050 \u2192 /run/vemo/net/gate.sock"),
            std::string::npos)
      << r.err;
}

// More tunnels at once than the gate serves, all held open while they wait
// for their answers, so that none ends to make room for another: as many
// as the gate serves carry bytes, every other one is refused at once, and
// none is left waiting for an answer that never comes. The relay says on
// standard error that it is at its limit, in a line or two, not one per
// connection it closed.
TEST(GateLaunch, ATunnelStormIsServedOrRefusedAtOnce) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  TcpServer upstream(echo);
  ASSERT_TRUE(upstream.ok());
  const std::string p = std::to_string(upstream.port());
  struct Row {
    const char* kind;
    std::size_t tunnels;
  };
  const Row rows[] = {{"socks", 300}, {"socks", 1000}, {"http", 300}, {"http", 1000}};
  const std::string limit_line = fmt::format(
      "vemo-sandbox-exec: egress relay at its limit of {} connections at once; new connections closed unserved: ",
      kMaxGateConnections);
  for (const Row& row : rows) {
    const std::string request = fmt::format("storm:{}:127.0.0.1:{}:{}", row.kind, p, row.tunnels);
    SCOPED_TRACE(request);
    const auto r = launch_client(request);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find(fmt::format("{} through={} refused={} waiting=0 broken=0\n", request, kMaxGateConnections,
                                     row.tunnels - kMaxGateConnections)),
              std::string::npos)
        << r.out;
    const std::size_t lines = count_of(r.err, limit_line);
    EXPECT_GE(lines, 1u) << r.err;
    EXPECT_LE(lines, 3u) << r.err;
  }
}

}  // namespace
}  // namespace vemo::launcher::netgate

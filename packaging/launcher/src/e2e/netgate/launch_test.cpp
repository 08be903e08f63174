// A launch with a host-list grant, all the way: `vemo-launcher run` as the
// unprivileged test user, the gate on the host, the relay inside the
// sandbox, and a client inside that reaches exactly the granted host. The
// launcher runs in a mount namespace with a /run/user of its own, so the
// gate's socket never lands in the machine's real runtime directories.
#include <gtest/gtest.h>

#include "harness.h"
#include "staged_package.h"
#include "netgate/test_support.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;

TEST(GateLaunch, AppReachesExactlyTheGrantedHosts) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  TcpServer upstream(echo);
  ASSERT_TRUE(upstream.ok());
  const std::string p = std::to_string(upstream.port());

  const vt::StagedPackage stage(
      "package_id = \"dev.vemo.egress-probe\"\nversion = \"1.0.0\"\n\n[package]\nkind = \"app\"\n\n"
      "[entrypoint]\nbin = \"bin/egress-client\"\ntype = \"gui\"\n\n[sandbox.net]\nmode = \"off\"\n",
      {{VEMO_EGRESS_CLIENT_BIN, ""}});
  const std::string& launcher = stage.launcher();
  const std::string manifest = stage.manifest();
  const std::string caps = stage.sub("caps.json");
  vt::write_file(caps,
                 R"([{"subject": {"Principal": {"App": "dev.vemo.egress-probe"}}, "scope": {"NetHost": "127.0.0.1"}, )"
                 R"("effect": "Grant", "verb": "Read"}])");
  vt::UserWorld world(vt::test_uid());

  vt::RunOptions o;
  vt::in_private_run_user(
      o, vt::test_uid(),
      {launcher, "run", "--manifest", manifest, "--payload-root", stage.payload(), "--capabilities", caps, "--open",
       "socks:127.0.0.1:" + p + ",socks:127.0.0.2:" + p + ",http:127.0.0.1:" + p + ",http:localhost:" + p +
           ",direct:" + p});
  env::Env env = world.env();
  env["VEMO_LOG"] = "info";
  o.env = env::to_entries(env);
  o.timeout_ms = 60000;
  const auto r = vt::run(o);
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

}  // namespace
}  // namespace vemo::launcher::netgate

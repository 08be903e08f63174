#include "netgate/policy.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace vemo::launcher::netgate {
namespace {

using V = std::vector<std::string>;
NetPolicy none() { return NetPolicy{NetPolicy::None{}}; }
NetPolicy open() { return NetPolicy{NetPolicy::Unrestricted{}}; }
NetPolicy hosts(V h) { return NetPolicy{NetPolicy::Hosts{std::move(h)}}; }

TEST(NetPolicy, DecisionTable) {
  const std::string uncovered =
      "endpoint declared by the package is not covered by the user's network grant; the app cannot reach it";
  struct Row {
    const char* name;
    std::string mode;
    V declared;
    V granted;
    NetPolicy expected;
    V uncovered_hosts;  // the `host` field of each info event, in order
  };
  const Row rows[] = {
      {"no net block, no grant", "off", {}, {}, none(), {}},
      {"dns-only", "dns-only", {"a.example"}, {}, none(), {}},
      {"unknown mode", "full", {}, {}, open(), {}},
      {"mode in capitals is unknown", "OFF", {}, {}, open(), {}},
      {"empty mode is unknown", "", {}, {}, open(), {}},
      {"allowlist keeps duplicates", "allowlist", {"api.example.org", "api.example.org"}, {},
       hosts({"api.example.org", "api.example.org"}), {}},
      {"allowlist with a star", "allowlist", {"a.example", "*"}, {}, open(), {}},
      {"allowlist empty", "allowlist", {}, {}, none(), {}},
      {"grant narrows", "allowlist", {"api.example.org", "cdn.other.net"}, {".example.org"},
       hosts({"api.example.org"}), {"cdn.other.net"}},
      {"manifest text survives", "allowlist", {"API.Example.org"}, {"api.example.org"}, hosts({"API.Example.org"}),
       {}},
      {"nothing covered", "allowlist", {"a.example"}, {"b.example"}, none(), {"a.example"}},
      {"declared star needs a granted star", "allowlist", {"*"}, {"b.example"}, none(), {"*"}},
      {"declared star with a granted star", "allowlist", {"*", "a.example"}, {"*"}, open(), {}},
      {"grant widens off, deduplicated", "off", {"ignored.example"}, {"b.example", "b.example", "c.example"},
       hosts({"b.example", "c.example"}), {}},
      {"granted star", "dns-only", {}, {"*"}, open(), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink capture;
    EXPECT_TRUE(resolve_net_policy(r.mode, r.declared, r.granted) == r.expected);
    V logged;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message, uncovered);
      EXPECT_EQ(e.target, "launcher::netgate");
      logged.push_back(log::field(e, "host").value_or("?"));
    }
    EXPECT_EQ(logged, r.uncovered_hosts);
  }
}

TEST(NetPolicy, CoveredEndpointsKeepManifestOrderAndDuplicates) {
  EXPECT_EQ(covered_endpoints({"b.example.org", "x.net", "b.example.org", "example.org"}, {".example.org"}),
            (V{"b.example.org", "b.example.org", "example.org"}));
}

}  // namespace
}  // namespace vemo::launcher::netgate

/*
 * Tests how a launch's network policy is chosen from the manifest's mode text, its declared hosts
 * and the user's grant, which declared hosts get logged as uncovered, when the unknown-mode
 * warning is given, and which manifest hosts a grant covers. The decision table gives each row a
 * mode, declared and granted hosts, the policy it expects and the hosts it expects to be logged as
 * uncovered. Rows are checked one by one, each with its own log capture.
 */
#include "netgate/policy.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/log.h"

namespace vemo::launcher::netgate {
namespace {

using V = std::vector<std::string>;
// Builders for the three policy kinds, so that each row can state its expected policy in one short
// expression.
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
  // A worked row is "grant narrows": the grant ".example.org" covers api.example.org but not
  // cdn.other.net. The policy is therefore Hosts{api.example.org}, and cdn.other.net is logged
  // once. In "grant widens off", the grant replaces what the manifest declared, and its duplicate
  // is dropped.
  const Row rows[] = {
      {"no net block, no grant", "off", {}, {}, none(), {}},
      {"dns-only", "dns-only", {"a.example"}, {}, none(), {}},
      {"unknown mode", "full", {}, {}, open(), {}},
      {"empty mode is unknown", "", {}, {}, open(), {}},
      // The three modes are matched ASCII case-insensitively, nothing more.
      {"off in capitals", "OFF", {}, {}, none(), {}},
      {"off capitalised", "Off", {}, {}, none(), {}},
      {"dns-only in mixed case", "DNS-Only", {"a.example"}, {}, none(), {}},
      {"allowlist in mixed case", "AllowList", {"a.example"}, {}, hosts({"a.example"}), {}},
      {"allowlist in capitals, empty", "ALLOWLIST", {}, {}, none(), {}},
      {"allowlist in capitals narrowed by the grant",
       "ALLOWLIST",
       {"api.example.org", "cdn.other.net"},
       {".example.org"},
       hosts({"api.example.org"}),
       {"cdn.other.net"}},
      {"none is no mode", "none", {}, {}, open(), {}},
      {"disabled is no mode", "disabled", {}, {}, open(), {}},
      {"white space is not trimmed", " off", {}, {}, open(), {}},
      {"a long s does not fold to s", "dn\u017f-only", {}, {}, open(), {}},
      {"fullwidth letters do not fold", "\uff2f\uff26\uff26", {}, {}, open(), {}},
      {"allowlist keeps duplicates",
       "allowlist",
       {"api.example.org", "api.example.org"},
       {},
       hosts({"api.example.org", "api.example.org"}),
       {}},
      {"allowlist with a star", "allowlist", {"a.example", "*"}, {}, open(), {}},
      {"allowlist empty", "allowlist", {}, {}, none(), {}},
      {"grant narrows",
       "allowlist",
       {"api.example.org", "cdn.other.net"},
       {".example.org"},
       hosts({"api.example.org"}),
       {"cdn.other.net"}},
      {"manifest text survives", "allowlist", {"API.Example.org"}, {"api.example.org"}, hosts({"API.Example.org"}), {}},
      {"nothing covered", "allowlist", {"a.example"}, {"b.example"}, none(), {"a.example"}},
      {"declared star needs a granted star", "allowlist", {"*"}, {"b.example"}, none(), {"*"}},
      {"declared star with a granted star", "allowlist", {"*", "a.example"}, {"*"}, open(), {}},
      {"grant widens off, deduplicated",
       "off",
       {"ignored.example"},
       {"b.example", "b.example", "c.example"},
       hosts({"b.example", "c.example"}),
       {}},
      {"granted star", "dns-only", {}, {"*"}, open(), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture is made for each row, so each row's events are checked apart from the
    // others.
    log::CaptureSink capture;
    // NetPolicy's == first compares which kind is held, then compares the host lists element by
    // element. Order and duplicates in the expected lists therefore matter.
    EXPECT_TRUE(resolve_net_policy(r.mode, r.declared, r.granted) == r.expected);
    V logged;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.message, uncovered);
      EXPECT_EQ(e.target, "launcher::netgate");
      // An event without a host field records "?", so the comparison below fails and shows the row
      // instead of the test stopping.
      logged.push_back(log::field(e, "host").value_or("?"));
    }
    // The logged hosts must match in number and in manifest order.
    EXPECT_EQ(logged, r.uncovered_hosts);
  }
}

// A mode text that names no mode gives the host's network; the user is told
// so, unless a grant decides the network instead.
TEST(NetPolicy, UnknownModeNotice) {
  struct Row {
    const char* name;
    std::string mode;
    V granted;
    std::optional<std::string> notice;
  };
  const auto warned = [](const std::string& quoted) {
    return "vemo-launcher: manifest asked for network mode " + quoted +
           ", which is not one we know (\"off\", \"dns-only\" or \"allowlist\"); the app has the host's network";
  };
  const Row rows[] = {
      {"off", "off", {}, std::nullopt},
      {"off in capitals", "OFF", {}, std::nullopt},
      {"dns-only", "dns-only", {}, std::nullopt},
      {"allowlist in mixed case", "AllowList", {}, std::nullopt},
      {"none", "none", {}, warned("\"none\"")},
      {"empty", "", {}, warned("\"\"")},
      {"control characters are escaped", "of\x1b[2Jf\n", {}, warned("\"of\\u{1b}[2Jf\\n\"")},
      {"a grant decides instead", "none", {"a.example"}, std::nullopt},
  };
  // The final row shows that any granted host suppresses the notice, even for a mode text that
  // names no mode.
  for (const auto& r : rows) EXPECT_EQ(unknown_mode_notice(r.mode, r.granted), r.notice) << r.name;
}

TEST(NetPolicy, CoveredEndpointsKeepManifestOrderAndDuplicates) {
  // The pattern ".example.org" covers the bare example.org as well as its subdomain, which appears
  // twice and is kept twice. x.net is left out.
  EXPECT_EQ(covered_endpoints({"b.example.org", "x.net", "b.example.org", "example.org"}, {".example.org"}),
            (V{"b.example.org", "b.example.org", "example.org"}));
}

}  // namespace
}  // namespace vemo::launcher::netgate

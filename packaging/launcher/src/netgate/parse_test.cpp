// The pure parts of the gate: authorities, proxy request heads, address
// text and the exact-name rule.
#include <gtest/gtest.h>

#include "netgate/address.h"
#include "netgate/http.h"

namespace vemo::launcher::netgate {
namespace {

// Every row is parsed with a default port of 443. A port that is empty, a bare sign, negative,
// over 65535 or not all digits yields nothing. In the bracketed form, a missing ':' falls back to
// the default port.
TEST(GateParseAuthority, Table) {
  using Out = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Row {
    const char* name;
    std::string text;
    Out want;
  };
  // "[::1]:" fails but "[::1]x" succeeds. After the bracket, only text that starts with ':' is
  // read as a port, and then that port must parse.
  const Row rows[] = {
      {"name and port", "api.example.org:8443", Out{{"api.example.org", 8443}}},
      {"default port", "api.example.org", Out{{"api.example.org", 443}}},
      {"bracketed v6 with port", "[::1]:443", Out{{"::1", 443}}},
      {"bracketed v6, junk after", "[::1]x", Out{{"::1", 443}}},
      {"bracketed v6 alone", "[2001:db8::1]", Out{{"2001:db8::1", 443}}},
      {"bracketed v6, empty port", "[::1]:", std::nullopt},
      {"unclosed bracket", "[::1", std::nullopt},
      {"empty port", "host:", std::nullopt},
      {"lone plus", "host:+", std::nullopt},
      {"lone minus", "host:-", std::nullopt},
      {"negative", "host:-1", std::nullopt},
      {"plus sign", "host:+443", Out{{"host", 443}}},
      {"largest port", "host:65535", Out{{"host", 65535}}},
      {"port zero", "host:0", Out{{"host", 0}}},
      {"above 65535", "host:65536", std::nullopt},
      {"far above", "host:99999999999999999999", std::nullopt},
      {"letters", "host:44a", std::nullopt},
      {"colon first is part of the host", ":443", Out{{":443", 443}}},
      {"last colon splits", "a:b:80", Out{{"a:b", 80}}},
      {"empty text", "", Out{{"", 443}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The comparison covers the whole optional, so a row passes only if the host and the port both
    // match, or if both sides are empty.
    EXPECT_EQ(parse_authority(r.text, 443), r.want);
  }
}

// Each row gives the full expected HttpProxyRequest. The defaulted operator== compares all four
// fields, so forward_head must match byte for byte, including every CRLF.
TEST(GateParseHttpRequest, Table) {
  using Out = std::optional<HttpProxyRequest>;
  struct Row {
    const char* name;
    std::string head;
    Out want;
  };
  // The rows fix the rebuilt head: the method is kept as sent, the path defaults to "/", the
  // version defaults to HTTP/1.1, and exactly one empty line closes the head. For a CONNECT the
  // head is empty and the tunnel flag is set.
  const Row rows[] = {
      {"connect", "CONNECT host:443 HTTP/1.1\r\nHost: host\r\n\r\n", HttpProxyRequest{"", "host", 443, true}},
      {"connect in lower case, default port", "connect host HTTP/1.1\r\n\r\n", HttpProxyRequest{"", "host", 443, true}},
      {"connect to v6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", HttpProxyRequest{"", "::1", 8443, true}},
      {"connect, bad port", "CONNECT host:+ HTTP/1.1\r\n\r\n", std::nullopt},
      {"absolute get with a header", "GET http://host:8080/a/b?c HTTP/1.1\r\nAccept: */*\r\n\r\n",
       HttpProxyRequest{"GET /a/b?c HTTP/1.1\r\nAccept: */*\r\n\r\n", "host", 8080, false}},
      {"no path, default port", "GET http://host HTTP/1.1\r\n\r\n",
       HttpProxyRequest{"GET / HTTP/1.1\r\n\r\n", "host", 80, false}},
      {"upper-case scheme, method kept as received", "post HTTP://h/x HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n",
       HttpProxyRequest{"post /x HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n", "h", 80, false}},
      {"missing version", "GET http://h/x\r\n\r\n", HttpProxyRequest{"GET /x HTTP/1.1\r\n\r\n", "h", 80, false}},
      {"runs of white space, extra words", "GET \t http://h/x  HTTP/1.1 extra\r\n\r\n",
       HttpProxyRequest{"GET /x HTTP/1.1\r\n\r\n", "h", 80, false}},
      {"head cut short still ends in one empty line", "GET http://h/ HTTP/1.1\r\nA: 1",
       HttpProxyRequest{"GET / HTTP/1.1\r\nA: 1\r\n\r\n", "h", 80, false}},
      {"https url", "GET https://host/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"origin form", "GET /x HTTP/1.1\r\n\r\n", std::nullopt},
      {"mixed-case scheme", "GET Http://host/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"one word", "GET\r\n\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"bad port in url", "GET http://h:70000/ HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parse_http_proxy_request(r.head), r.want);
  }
}

// Rows give the text form that parse_ip and text() must produce. Hex is in lower case and leading
// zeros are dropped. The longest run of two or more zero groups becomes "::", and the first run
// wins a tie. ::ffff: addresses keep the dotted quad, while ::7f00:1 stays in hex.
TEST(GateAddressText, ShortestForms) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"::7f00:1", "::7f00:1"},  // IPv4-compatible: hexadecimal, not dotted
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longer run wins
      {"1:0:0:1:1:0:0:1", "1::1:1:0:0:1"},               // the first of equal runs
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    const auto ip = parse_ip(r.in);
    // ASSERT returns from the whole test, so the rows after an input that does not parse are not
    // checked.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->text(), r.want);
  }
}

TEST(GateDeviceLocal, FixedRules) {
  struct Row {
    std::string addr;
    bool local;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.200.3.4", true},
      {"0.0.0.0", true},
      {"169.254.10.1", true},
      {"203.0.113.1", false},
      {"198.51.100.7", false},
      {"::", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::7f00:1", true},
      {"::ffff:169.254.0.1", true},
      {"::ffff:203.0.113.1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    // parse_ip is dereferenced without a check, so every row must hold an address that parses.
    EXPECT_EQ(is_device_local(*parse_ip(r.addr)), r.local);
  }
}

// A host is named exactly only by an entry equal to it apart from ASCII case. Suffix patterns and
// "*" never count. A trailing dot makes the texts different, so "example.org." does not match
// "example.org".
TEST(GateHostNamedExactly, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> hosts;
    std::string host;
    bool want;
  };
  const Row rows[] = {
      {"exact", {"api.example.org"}, "api.example.org", true},
      {"case-insensitive", {"API.example.org"}, "api.EXAMPLE.org", true},
      {"suffix pattern never names", {".example.org"}, "example.org", false},
      {"suffix pattern, subdomain", {".example.org"}, "a.example.org", false},
      {"star never names", {"*"}, "anything", false},
      {"longer host", {"example.org"}, "example.org.", false},
      {"an address entry", {"a.example", "127.0.0.1"}, "127.0.0.1", true},
      {"empty list", {}, "x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(host_named_exactly(r.hosts, r.host), r.want);
  }
}

}  // namespace
}  // namespace vemo::launcher::netgate

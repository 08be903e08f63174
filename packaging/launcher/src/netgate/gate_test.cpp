// The gate for real: a gate on a socket in a temporary directory, raw-byte
// clients, and upstream servers on this host's loopback only.
#include "netgate/gate.h"

#include <fcntl.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "harness.h"
#include "not_a_file.h"
#include "netgate/accept.h"
#include "netgate/test_support.h"
#include "netgate/tunnel.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;
using log::Level;

constexpr const char* kDenied = "egress DENIED: the app asked for a host it was not granted";
constexpr const char* kAllowed = "egress allowed";
constexpr const char* kUpstreamFailed = "egress allowed but upstream connect failed";
constexpr const char* kDropped =
    "egress DROPPED: the host resolves to this device, and the grant does not name it exactly. Device-local services "
    "are behind the same decision as the rest of the network.";
constexpr const char* kTunnelFailed = "egress allowed but the tunnel could not be set up";
constexpr const char* kEnded = "egress gate connection ended";
constexpr const char* kAtLimit = "egress gate at its limit of connections at once; new connections closed unread";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string field_or(const std::optional<log::Event>& e, const char* name) {
  return e ? log::field(*e, name).value_or("<no field>") : "<no event>";
}

class Gate : public ::testing::Test {
protected:
  EgressGate start(std::vector<std::string> hosts) {
    auto g = start_gate(path_, std::move(hosts));
    if (!g) ADD_FAILURE() << g.error().message();
    return std::move(*g);
  }
  UniqueFd client() const { return connect_unix(path_); }

  vt::TempDir dir_;
  std::string path_ = dir_.sub("vemo/net/gate.sock");
  TcpServer echo_{echo};
};

struct Expect {
  Level level;
  const char* message;
  std::vector<std::pair<const char*, std::string>> fields;
};

TEST_F(Gate, Socks5RawBytes) {
  ASSERT_TRUE(echo_.ok());
  const std::uint16_t p = echo_.port();
  const std::vector<std::string> hosts = {"127.0.0.1", ".example.org"};
  const std::string allow = R"(["127.0.0.1", ".example.org"])";
  struct Row {
    const char* name;
    std::string request;
    std::string reply;
    bool tunnel;
    Expect event;
  };
  const Row rows[] = {
      {"connect to an address the list names exactly",
       socks_connect_ipv4(127, 0, 0, 1, p),
       socks_reply(0x00),
       true,
       {Level::Info, kAllowed, {{"host", "127.0.0.1"}, {"port", std::to_string(p)}}}},
      {"greeting offering only method 2 still gets no-auth",
       std::string("\x05\x01\x02", 3) + socks_connect_ipv4(127, 0, 0, 1, p).substr(3),
       socks_reply(0x00),
       true,
       {Level::Info, kAllowed, {{"host", "127.0.0.1"}}}},
      {"greeting with no methods",
       std::string("\x05\x00", 2) + socks_connect_ipv4(127, 0, 0, 1, p).substr(3),
       socks_reply(0x00),
       true,
       {Level::Info, kAllowed, {{"host", "127.0.0.1"}}}},
      {"bind",
       std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       socks_reply(0x07),
       false,
       {Level::Debug, kEnded, {{"error", "SOCKS5 command 0x02 is not CONNECT"}}}},
      {"address type 5",
       std::string("\x05\x01\x00\x05\x01\x00\x05", 7),
       socks_reply(0x08),
       false,
       {Level::Debug, kEnded, {{"error", "unknown SOCKS5 address type 0x05"}}}},
      {"bad version in the request",
       std::string("\x05\x01\x00\x04\x01\x00\x01", 7),
       std::string("\x05\x00", 2),
       false,
       {Level::Debug, kEnded, {{"error", "bad SOCKS version"}}}},
      {"domain not UTF-8",
       socks_connect_name("\xff.example.org", 80),
       std::string("\x05\x00", 2),
       false,
       {Level::Debug, kEnded, {{"error", "domain is not UTF-8"}}}},
      {"name not granted",
       socks_connect_name("evil.com", 80),
       socks_reply(0x04),
       false,
       {Level::Warn, kDenied, {{"host", "evil.com"}, {"port", "80"}, {"allow", allow}}}},
      {"zero-length name is not granted",
       socks_connect_name("", 80),
       socks_reply(0x04),
       false,
       {Level::Warn, kDenied, {{"host", ""}}}},
      {"a NUL cannot smuggle a name past the suffix rule",
       socks_connect_name(std::string("evil.com\0.example.org", 21), 80),
       socks_reply(0x04),
       false,
       {Level::Warn, kDenied, {{"port", "80"}}}},
      {"an address the list does not name",
       socks_connect_ipv4(127, 0, 0, 2, p),
       socks_reply(0x04),
       false,
       {Level::Warn, kDenied, {{"host", "127.0.0.2"}}}},
      {"nothing after the greeting",
       std::string("\x05\x01\x00", 3),
       std::string("\x05\x00", 2),
       false,
       {Level::Debug, kEnded, {{"error", "failed to fill whole buffer"}}}},
  };
  auto gate = start(hosts);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink capture;
    UniqueFd c = client();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(send_all(c.get(), r.request));
    if (r.name == std::string("nothing after the greeting")) ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(read_some(c.get(), r.reply.size()), r.reply);
    if (r.tunnel) {
      ASSERT_TRUE(send_all(c.get(), "through the tunnel"));
      EXPECT_EQ(read_some(c.get(), 18), "through the tunnel");
    } else {
      EXPECT_TRUE(at_eof(c.get())) << "the gate closes after a refusal";
    }
    const auto e = wait_event(capture, r.event.level, r.event.message);
    ASSERT_TRUE(e.has_value()) << r.event.message;
    EXPECT_EQ(e->target, "launcher::netgate");
    for (const auto& [name, value] : r.event.fields) EXPECT_EQ(field_or(e, name), value) << name;
  }
}

TEST_F(Gate, HttpProxyRawBytes) {
  ASSERT_TRUE(echo_.ok());
  const std::string p = std::to_string(echo_.port());
  const std::vector<std::string> hosts = {"127.0.0.1"};
  // A head of exactly `size` bytes for a host that is not granted, so that a
  // 502 shows it was read and parsed.
  auto padded = [](std::size_t size, bool ended) {
    std::string head = "GET http://denied.example/ HTTP/1.1\r\nX-Pad: ";
    const std::size_t tail = ended ? 4 : 0;
    head.append(size - head.size() - tail, 'a');
    if (ended) head += "\r\n\r\n";
    return head;
  };
  struct Row {
    const char* name;
    std::string request;
    std::string reply;                  // what the client reads before the tunnel (or end)
    std::optional<std::string> echoed;  // what comes back through the tunnel
    std::optional<Expect> event;
  };
  const Row rows[] = {
      {"connect", "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection Established\r\n\r\n", "ping",
       Expect{Level::Info, kAllowed, {{"host", "127.0.0.1"}, {"port", p}, {"tunnel", "true"}}}},
      {"connect in lower case", "connect 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\n\r\n", "ping", std::nullopt},
      // The echo upstream returns exactly what it was sent: the origin-form
      // head, then the body that followed the head.
      {"absolute get, forwarded in origin form",
       "GET http://127.0.0.1:" + p + "/a/b?c HTTP/1.1\r\nX-One: 1\r\n\r\nping",
       "GET /a/b?c HTTP/1.1\r\nX-One: 1\r\n\r\nping", std::nullopt,
       Expect{Level::Info, kAllowed, {{"host", "127.0.0.1"}, {"tunnel", "false"}}}},
      {"https url", "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", std::nullopt,
       std::nullopt},
      {"origin form", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", std::nullopt, std::nullopt},
      {"empty port", "CONNECT host: HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", std::nullopt, std::nullopt},
      {"lone plus", "CONNECT host:+ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", std::nullopt, std::nullopt},
      {"port above 65535", "CONNECT host:65536 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", std::nullopt,
       std::nullopt},
      {"colon first names host :443", "CONNECT :443 HTTP/1.1\r\n\r\n", std::string(kBadGateway), std::nullopt,
       Expect{Level::Warn, kDenied, {{"host", ":443"}, {"port", "443"}}}},
      {"v6 with junk after the bracket", "CONNECT [::1]x HTTP/1.1\r\n\r\n", std::string(kBadGateway), std::nullopt,
       Expect{Level::Warn, kDenied, {{"host", "::1"}, {"port", "443"}, {"allow", R"(["127.0.0.1"])"}}}},
      {"head of 16384 bytes", padded(16384, true), std::string(kBadGateway), std::nullopt,
       Expect{Level::Warn, kDenied, {{"host", "denied.example"}}}},
      {"end of the head as byte 16385", padded(16385, true), std::string(kBadGateway), std::nullopt, std::nullopt},
      {"16385 bytes without an end", padded(16385, false), "", std::nullopt,
       Expect{Level::Debug, kEnded, {{"error", "HTTP proxy request head too large"}}}},
      {"not UTF-8", "GET http://\xff/ HTTP/1.1\r\n\r\n", "", std::nullopt,
       Expect{Level::Debug, kEnded, {{"error", "HTTP proxy request is not UTF-8"}}}},
  };
  auto gate = start(hosts);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink capture;
    UniqueFd c = client();
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(send_all(c.get(), r.request));
    EXPECT_EQ(read_some(c.get(), r.reply.size() == 0 ? 1 : r.reply.size()), r.reply);
    if (r.echoed) {
      ASSERT_TRUE(send_all(c.get(), *r.echoed));
      EXPECT_EQ(read_some(c.get(), r.echoed->size()), *r.echoed);
    } else if (!r.reply.empty() && r.reply.starts_with("HTTP/1.1 4") | r.reply.starts_with("HTTP/1.1 5")) {
      EXPECT_TRUE(at_eof(c.get()));
    }
    if (r.event) {
      const auto e = wait_event(capture, r.event->level, r.event->message);
      ASSERT_TRUE(e.has_value()) << r.event->message;
      for (const auto& [name, value] : r.event->fields) EXPECT_EQ(field_or(e, name), value) << name;
    }
  }
}

// Until the peer has read every byte sent on this Unix socket: a byte
// stays charged to its sender until it is read.
bool wait_read_by_peer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The gate reads what is waiting in as few reads as it can: bytes the app
// sends right behind its request, or a request that comes in pieces, must
// still reach the upstream exactly as sent. Each piece is read by the gate
// before the next one is sent.
TEST_F(Gate, BytesBehindTheRequestAndRequestsInPiecesReachTheUpstreamAsSent) {
  ASSERT_TRUE(echo_.ok());
  const std::uint16_t port = echo_.port();
  const std::string p = std::to_string(port);
  const std::string socks = socks_connect_ipv4(127, 0, 0, 1, port);
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  const std::string get = "GET http://127.0.0.1:" + p + "/x HTTP/1.1\r\nA: 1\r\n";
  const std::string forwarded = "GET /x HTTP/1.1\r\nA: 1\r\n";
  std::string too_long = "GET http://denied.example/ HTTP/1.1\r\nX-Pad: ";
  too_long.append(16500 - too_long.size(), 'a');
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::string answer;  // the gate's reply, then what the echo upstream returns
    bool tunnel;
  };
  const Row rows[] = {
      {"SOCKS5 request and data in one write", {socks + "early"}, socks_reply(0x00) + "early", true},
      {"SOCKS5 greeting after its first byte", {"\x05", socks.substr(1)}, socks_reply(0x00), true},
      {"SOCKS5 request split inside its address",
       {socks.substr(0, 8), socks.substr(8) + "early"},
       socks_reply(0x00) + "early",
       true},
      {"CONNECT head and data in one write",
       {"CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\nearly"},
       established + "early",
       true},
      {"HTTP head after its first byte", {"G", get.substr(1) + "\r\n"}, forwarded + "\r\n", true},
      {"HTTP head split inside its end, body behind it", {get + "\r", "\nbody"}, forwarded + "\r\nbody", true},
      {"HTTP head split between its last two line ends", {get, "\r\nbody"}, forwarded + "\r\nbody", true},
      {"HTTP head split after its end", {get + "\r\n", "body"}, forwarded + "\r\nbody", true},
      {"over-long HTTP head in pieces", {too_long.substr(0, 9000), too_long.substr(9000)}, "", false},
  };
  auto gate = start({"127.0.0.1"});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    UniqueFd c = client();
    ASSERT_TRUE(c.valid());
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      ASSERT_TRUE(send_all(c.get(), r.pieces[i]));
      if (i + 1 < r.pieces.size()) {
        ASSERT_TRUE(wait_read_by_peer(c.get())) << "piece " << i << " never read";
      }
    }
    EXPECT_EQ(read_some(c.get(), r.answer.empty() ? 1 : r.answer.size()), r.answer);
    if (r.tunnel) {
      ASSERT_TRUE(send_all(c.get(), "late"));
      EXPECT_EQ(read_some(c.get(), 4), "late");
    } else {
      EXPECT_TRUE(at_eof(c.get()));
    }
  }
}

TEST_F(Gate, SuffixGrantDoesNotReachThisDevice) {
  // "localhost" resolves to loopback only; a suffix grant admits the name
  // but must not carry it to this device's own services.
  auto gate = start({".localhost"});
  log::CaptureSink capture;
  for (const bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "socks5" : "http");
    capture.clear();
    UniqueFd c = client();
    const std::string port = std::to_string(echo_.port());
    ASSERT_TRUE(send_all(c.get(), socks ? socks_connect_name("localhost", echo_.port())
                                        : "CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n"));
    const std::string want = socks ? socks_reply(0x04) : std::string(kBadGateway);
    EXPECT_EQ(read_some(c.get(), want.size()), want);
    const auto dropped = wait_event(capture, Level::Warn, kDropped);
    EXPECT_EQ(field_or(dropped, "host"), "localhost");
    EXPECT_EQ(field_or(dropped, "allow"), R"([".localhost"])");
    const auto failed = wait_event(capture, Level::Warn, kUpstreamFailed);
    EXPECT_EQ(field_or(failed, "error"), "Network is unreachable (os error 101)");
  }
}

TEST_F(Gate, ExactGrantOfANameReachesThisDevice) {
  auto gate = start({"localhost"});
  UniqueFd c = client();
  ASSERT_TRUE(send_all(c.get(), socks_connect_name("localhost", echo_.port())));
  const std::string ok = socks_reply(0x00);
  ASSERT_EQ(read_some(c.get(), ok.size()), ok);
  ASSERT_TRUE(send_all(c.get(), "hi"));
  EXPECT_EQ(read_some(c.get(), 2), "hi");
}

TEST_F(Gate, UpstreamRefusedIsReportedToTheApp) {
  // A port nobody listens on: bind one, then close it.
  std::uint16_t dead = 0;
  {
    UniqueFd l = tcp_listener(INADDR_LOOPBACK);
    dead = port_of(l);
  }
  auto gate = start({"127.0.0.1"});
  log::CaptureSink capture;
  UniqueFd c = client();
  ASSERT_TRUE(send_all(c.get(), socks_connect_ipv4(127, 0, 0, 1, dead)));
  EXPECT_EQ(read_some(c.get(), 12), socks_reply(0x04));
  EXPECT_EQ(field_or(wait_event(capture, Level::Warn, kUpstreamFailed), "error"), "Connection refused (os error 111)");
  EXPECT_FALSE(capture.find(Level::Debug, kEnded).has_value()) << "a refusal told to the app is not an error";
}

TEST_F(Gate, HalfCloseCarriesEachDirectionsEnd) {
  // The upstream reads to the client's end of stream, then answers and
  // closes: only a half-close lets the answer through.
  TcpServer upstream([](int fd) {
    std::string got = read_some(fd);
    (void)send_all(fd, "got " + std::to_string(got.size()));
  });
  auto gate = start({"127.0.0.1"});
  UniqueFd c = client();
  ASSERT_TRUE(send_all(c.get(), socks_connect_ipv4(127, 0, 0, 1, upstream.port())));
  ASSERT_EQ(read_some(c.get(), 12), socks_reply(0x00));
  ASSERT_TRUE(send_all(c.get(), "twelve bytes"));
  ::shutdown(c.get(), SHUT_WR);
  EXPECT_EQ(read_some(c.get()), "got 12");
}

TEST_F(Gate, SocketIsPrivateAndStrangersAreClosed) {
  auto gate = start({"127.0.0.1"});
  struct stat st {};
  ASSERT_EQ(::stat(dir_.sub("vemo/net").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // As another user: the modes keep it out; with them opened up, the
  // gate itself closes the connection before reading a byte.
  auto as_stranger = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(vt::test_uid()) != 0 || ::setuid(vt::test_uid()) != 0) ::_exit(10);
      UniqueFd c = connect_unix(path_);
      if (!c) ::_exit(errno == EACCES ? 20 : 21);
      // Closed at once: the greeting either cannot be sent or gets no answer.
      if (!send_all(c.get(), std::string("\x05\x01\x00", 3))) ::_exit(40);
      // No allocation here: other threads of the test may hold the heap lock.
      pollfd pf{c.get(), POLLIN, 0};
      char b[2];
      ::_exit(::poll(&pf, 1, 5000) == 1 && ::recv(c.get(), b, 2, 0) <= 0 ? 40 : 41);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  if (!vt::is_root()) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(as_stranger(), 20);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.sub("vemo").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.sub("vemo/net").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  EXPECT_EQ(as_stranger(), 40) << "a stranger got an answer from the gate";
}

TEST(GateStart, Errors) {
  vt::TempDir dir;
  vt::make_dirs(dir.sub("theirs"));
  vt::chown_tree(dir.sub("theirs"), vt::test_uid());
  vt::make_dirs(dir.sub("real"));
  ASSERT_EQ(::symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
  vt::write_file(dir.sub("file"), "x");
  const std::string long_path = dir.sub(std::string(120, 'a') + ".sock");
  const char* kBindTail =
      ". The app was granted access to specific hosts, which can only be enforced by brokering its traffic through "
      "this socket; without it the sandbox would have to be given unrestricted network access instead, which is not "
      "what was granted.";
  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  std::vector<Row> rows = {
      {"parent is a file", dir.sub("file/gate.sock"),
       "creating the gate socket directory " + dir.sub("file") + ": Not a directory (os error 20)"},
      {"parent is a link", dir.sub("link/gate.sock"),
       "creating the gate socket directory " + dir.sub("link") + ": Not a directory (os error 20)"},
      {"path too long to bind", long_path,
       "binding the egress gate socket at " + long_path + ": invalid input parameter" + kBindTail},
  };
  if (vt::is_root()) {
    rows.push_back(
        {"parent owned by someone else", dir.sub("theirs/gate.sock"),
         "creating the gate socket directory " + dir.sub("theirs") + ": Operation not permitted (os error 1)"});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto g = start_gate(r.path, {"a.example"});
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), r.message);
  }
}

TEST_F(Gate, StartLogsAndAStaleSocketIsReplaced) {
  vt::make_dirs(dir_.sub("vemo/net"), 0700);
  vt::write_file(path_, "stale");
  log::CaptureSink capture;
  auto gate = start({"a.example", ".b.example"});
  const auto e = capture.find(
      Level::Info, "egress gate listening; the sandbox netns stays empty and this socket is its only route out");
  EXPECT_EQ(field_or(e, "socket"), path_);
  EXPECT_EQ(field_or(e, "hosts"), R"(["a.example", ".b.example"])");
  EXPECT_TRUE(client().valid());
}

// Whether a socket still listens at `path`, unlinked or not.
bool listening_at(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, at;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> at && at == path &&
        flags == "00010000") {
      return true;
    }
  }
  return false;
}

TEST_F(Gate, DroppingTheGuardKeepsOpenTunnelsAndLeavesNothingBehind) {
  ASSERT_TRUE(echo_.ok());
  const Baseline before;
  {
    std::optional<EgressGate> gate = start({"127.0.0.1"});
    UniqueFd c = client();
    ASSERT_TRUE(send_all(c.get(), socks_connect_ipv4(127, 0, 0, 1, echo_.port())));
    ASSERT_EQ(read_some(c.get(), 12), socks_reply(0x00));
    gate.reset();
    struct stat st {};
    EXPECT_NE(::stat(path_.c_str(), &st), 0) << "the socket is removed";
    EXPECT_FALSE(client().valid()) << "new connections are refused";
    // Closed at once, not when the tunnels are done: a connection made just
    // before the drop is refused, not left waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (listening_at(path_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(listening_at(path_)) << "the listener stays open beside the tunnel";
    ASSERT_TRUE(send_all(c.get(), "still open"));
    EXPECT_EQ(read_some(c.get(), 10), "still open");
  }
  // The tunnel's two threads, the accept thread and the echo connection's
  // own all end once the client is gone.
  EXPECT_TRUE(before.restored()) << "threads or descriptors left behind";
}

// One connection after another is served by the same threads: each
// connection's thread and its tunnel's second one are parked when it ends
// and taken by the next.
TEST_F(Gate, ConnectionsOneAfterAnotherReuseTheirThreads) {
  ASSERT_TRUE(echo_.ok());
  auto gate = start({"127.0.0.1"});
  auto tids = [] {
    std::set<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') out.insert(e->d_name);
      }
      ::closedir(d);
    }
    return out;
  };
  // Compared as sets, not counted: a thread of the fixture's that ends
  // meanwhile neither hides nor stands in for one of the gate's.
  const std::set<std::string> at_start = tids();
  auto since_start = [&] {
    std::set<std::string> out;
    for (const auto& t : tids()) {
      if (!at_start.contains(t)) out.insert(t);
    }
    return out;
  };
  std::set<std::string> parked;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    {
      UniqueFd c = client();
      ASSERT_TRUE(send_all(c.get(), socks_connect_ipv4(127, 0, 0, 1, echo_.port())));
      ASSERT_EQ(read_some(c.get(), 12), socks_reply(0x00));
      ASSERT_TRUE(send_all(c.get(), "hi"));
      ASSERT_EQ(read_some(c.get(), 2), "hi");
    }
    // The connection's thread and its tunnel's second one, parked, once the
    // echo server's thread for this connection has ended. A thread whose
    // task has just ended is on its way to park: the next connection would
    // find it busy. Parked, both sleep, and stay asleep.
    std::set<std::string> now;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int asleep_for = 0; asleep_for < 10 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      now = since_start();
      const bool settled = now.size() == 2 && std::ranges::all_of(now, [](const std::string& tid) {
                             return process_state("/proc/self/task/" + tid + "/stat") == 'S';
                           });
      asleep_for = settled ? asleep_for + 1 : 0;
    }
    ASSERT_EQ(now.size(), 2u) << "the gate's threads did not park";
    if (parked.empty()) parked = now;
    EXPECT_EQ(now, parked) << "a connection was served on a new thread";
  }
}

// Beyond its limit the gate closes a connection unread, and says so: at
// once for the first, then counted, so that a storm of them is a line or
// two rather than a line each. The count still untold when the gate stops
// is told then.
TEST_F(Gate, ConnectionsBeyondTheCapAreClosedAndCounted) {
  constexpr std::size_t kMore = 50;
  const log::CaptureSink capture;
  auto counted = [&] {
    std::pair<std::size_t, std::size_t> lines_and_closed{0, 0};
    for (const auto& e : capture.events()) {
      if (e.level != Level::Warn || e.message != kAtLimit) continue;
      ++lines_and_closed.first;
      lines_and_closed.second += std::stoul(log::field(e, "closed").value_or("0"));
      EXPECT_EQ(log::field(e, "limit"), std::to_string(kMaxGateConnections));
    }
    return lines_and_closed;
  };
  std::size_t closed = 0;  // by the gate, as the clients saw it
  {
    auto gate = start({"127.0.0.1"});
    std::vector<UniqueFd> held;
    // Each held connection has sent nothing, so its thread waits for a byte.
    for (std::size_t i = 0; i < kMaxGateConnections; ++i) {
      held.push_back(client());
      ASSERT_TRUE(held.back().valid());
    }
    // Let the accept thread see every held connection before the next one.
    UniqueFd probe;
    for (int attempt = 0; attempt < 100; ++attempt) {
      probe = client();
      ASSERT_TRUE(probe.valid());
      if (at_eof(probe.get())) break;
    }
    closed = 1;
    ASSERT_TRUE(wait_event(capture, Level::Warn, kAtLimit)) << "the first connection closed at the limit is told";
    const auto first = counted();
    EXPECT_EQ(first.first, 1u) << "lines";
    EXPECT_EQ(first.second, 1u) << "connections counted";
    for (std::size_t i = 0; i < kMore; ++i) {
      UniqueFd c = client();
      ASSERT_TRUE(c.valid());
      EXPECT_TRUE(at_eof(c.get())) << "connection " << i << " beyond the limit";
    }
    closed += kMore;
    ASSERT_TRUE(send_all(held.front().get(), std::string("\x05\x00", 2)));
    EXPECT_EQ(read_some(held.front().get(), 2), std::string("\x05\x00", 2)) << "held connections are still served";
    held.clear();
    // Room again once they are gone; until the gate has seen them go, a
    // connection is still closed at the limit.
    bool served = false;
    for (int attempt = 0; attempt < 500 && !served; ++attempt) {
      UniqueFd c = client();
      ASSERT_TRUE(c.valid());
      // Closed already, it refuses the greeting.
      const bool sent = send_all(c.get(), std::string("\x05\x00", 2)).has_value();
      const std::string reply = sent ? read_some(c.get(), 2) : "";
      served = reply == std::string("\x05\x00", 2);
      if (!served) {
        ASSERT_EQ(reply, "") << "neither served nor closed";
        ++closed;
      }
    }
    EXPECT_TRUE(served) << "the gate never took a connection again";
  }
  // Every connection closed at the limit is in the count, once the gate has
  // stopped; its accept thread ends on its own after the guard.
  std::pair<std::size_t, std::size_t> seen;
  for (int i = 0; i < 1000 && (seen = counted()).second < closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen.second, closed);
  EXPECT_LE(seen.first, 3u) << "one line for each connection closed";
}

// Watches the gate's threads without taking a descriptor once the table is
// full: everything it reads is opened beforehand. A thread blocked in
// accept holds the number its connection will get, so the gate's accept
// thread is let into accept before the table is filled, and the request is
// sent only once that thread is back in accept with a connection thread
// beside it: then the connection has exactly what was left for it.
class GateThreads {
public:
  // Call once the gate is started: its accept thread is the only other one.
  GateThreads() : tasks_(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    for (const auto& tid : task_ids()) {
      if (tid == std::to_string(::gettid())) continue;
      accept_ = UniqueFd(::open(("/proc/self/task/" + tid + "/syscall").c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  bool ok() const { return tasks_.valid() && accept_.valid(); }
  // Until the accept thread is blocked in accept, with `threads` in all.
  bool wait_in_accept(std::size_t threads) const {
    for (int i = 0; i < 4000; ++i) {
      if (count_tasks() == threads && in_accept()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

private:
  std::vector<std::string> task_ids() const {
    std::vector<std::string> ids;
    if (::lseek(tasks_.get(), 0, SEEK_SET) != 0) return ids;
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, tasks_.get(), buf, sizeof buf);
      if (n <= 0) return ids;
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + at);
        if (d->d_name[0] != '.') ids.emplace_back(d->d_name);
        at += d->d_reclen;
      }
    }
  }
  std::size_t count_tasks() const { return task_ids().size(); }
  bool in_accept() const {
    char buf[64] = {};
    if (::lseek(accept_.get(), 0, SEEK_SET) != 0 || ::read(accept_.get(), buf, sizeof buf - 1) <= 0) return false;
    return std::strtol(buf, nullptr, 10) == SYS_accept4;
  }
  UniqueFd tasks_;
  UniqueFd accept_;
};

// A tunnel request to the loopback `port`: HTTP CONNECT, or SOCKS5.
std::string tunnel_request(bool http, std::uint16_t port) {
  return http ? fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port) : socks_connect_ipv4(127, 0, 0, 1, port);
}

// What the app heard on `c` after its request, in words: "through" (with
// what went amiss: not logged, then dropped) when it got `through`; "no
// tunnel: ERROR" when it got `no_tunnel` and the gate said why; what
// `other` makes of any other reply, when it makes anything; else the reply.
// A refusal is followed by the end of the stream, so all of one is read.
std::string what_the_app_heard(int c, const log::CaptureSink& capture, const std::string& through,
                               const std::string& no_tunnel,
                               const std::function<std::optional<std::string>(const std::string&)>& other) {
  std::string reply = read_some(c, through.size());
  if (reply != through) reply += read_some(c);
  const auto allowed = capture.find(Level::Info, kAllowed);
  if (reply == through) {
    // Through means through: the connection stays, and carries bytes.
    const bool open = send_all(c, "through the tunnel") && !at_eof_within(c, 300);
    return fmt::format("through{}{}", allowed ? "" : ", not logged", open ? "" : ", then dropped");
  }
  if (allowed) return fmt::format("{:?} after logging {}", reply, kAllowed);
  if (reply == no_tunnel) {
    return fmt::format("no tunnel: {}", field_or(wait_event(capture, Level::Warn, kTunnelFailed), "error"));
  }
  if (auto said = other(reply)) return *said;
  return fmt::format("{:?}", reply);
}

// A tunnel holds four descriptors: the app's connection, the upstream's
// and a duplicate of each. With the launcher short of them, the app is told
// that its connection failed and the gate says why; it never hears success
// and then loses the connection. Each attempt runs in a child of its own
// with `spare` descriptors left for the connection, for growing `spare`:
// first the upstream cannot be reached (for a name, the resolver takes
// descriptors of its own too), then for two more the duplicates cannot be
// taken, then the tunnel runs. The child is forked before this process
// starts any thread.
TEST(GateOutOfDescriptors, TheAppHearsAFailureNeverASuccessThenNothing) {
  const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Row {
    const char* name;
    bool http;
    std::string through;
    std::string unreachable;
    std::string no_tunnel;
  };
  const Row rows[] = {
      {"SOCKS5 to an address", false, socks_reply(0x00), socks_reply(0x04), socks_reply(0x01)},
      {"HTTP CONNECT to a name", true, "HTTP/1.1 200 Connection Established\r\n\r\n", std::string(kBadGateway),
       kUnavailable},
  };
  vt::TempDir dir;
  const std::string path = dir.sub("vemo/net/gate.sock");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto attempt = [&](std::size_t spare) {
      return vt::in_child_within(std::chrono::seconds(20), [&]() -> std::string {
        log::CaptureSink capture;
        // It never accepts: its backlog completes the gate's connect and
        // holds what the tunnel carries, and nothing on this side takes a
        // descriptor while the gate works.
        const UniqueFd upstream = tcp_listener(INADDR_LOOPBACK);
        const std::uint16_t port = port_of(upstream);
        auto gate = start_gate(path, {"127.0.0.1"});
        if (!gate) return gate.error().message();
        const GateThreads threads;
        if (!threads.ok() || !threads.wait_in_accept(2)) return "the accept thread never waited in accept";
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, count_entries("/proc/self/fd") + 64);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
        std::vector<UniqueFd> taken;
        for (;;) {
          UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (!fd) break;
          taken.push_back(std::move(fd));
        }
        if (errno != EMFILE) return "filling the table stopped early";
        // One for the client, one for the accept thread's next wait.
        for (std::size_t i = 0; i < spare + 2; ++i) taken.pop_back();
        UniqueFd c = connect_unix(path);
        if (!c) return "no client socket";
        if (!threads.wait_in_accept(3)) return "the gate never took the connection";
        if (!send_all(c.get(), tunnel_request(r.http, port))) return "request not sent";
        return what_the_app_heard(c.get(), capture, r.through, r.no_tunnel,
                                  [&](const std::string& reply) -> std::optional<std::string> {
                                    if (reply == r.unreachable && wait_event(capture, Level::Warn, kUpstreamFailed)) {
                                      return "upstream failed";
                                    }
                                    return std::nullopt;
                                  });
      });
    };
    std::vector<std::string> got;
    for (std::size_t spare = 0; spare <= 10; ++spare) got.push_back(attempt(spare));
    const std::string all = fmt::format("{}", fmt::join(got, "\n"));
    std::size_t unreachable = 0;
    while (unreachable < got.size() && got[unreachable] == "upstream failed") ++unreachable;
    ASSERT_GE(unreachable, 1u) << all;
    ASSERT_LE(unreachable, 6u) << all;
    if (!r.http) {
      EXPECT_EQ(unreachable, 1u) << "an address needs no resolver";
    }
    std::vector<std::string> want(unreachable, "upstream failed");
    want.resize(unreachable + 2, "no tunnel: Too many open files (os error 24)");
    want.resize(got.size(), "through");
    EXPECT_EQ(all, fmt::format("{}", fmt::join(want, "\n")));
  }
}

// The bytes of this process's address space, from the kernel's count.
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A tunnel carries one direction on a thread of its own, besides the
// connection's thread. With the launcher unable to make another thread, the
// app is told that its connection failed and the gate says why; it never
// hears success and then loses the connection. Each attempt runs in a child
// of its own whose address space leaves room for `stacks` more thread
// stacks (fresh ones), for growing `stacks`: without room for the connection's thread
// the connection is closed unanswered, with room for it alone the tunnel
// cannot be set up, then the tunnel runs. The child is forked before this
// process starts any thread.
TEST(GateOutOfThreads, TheAppHearsAFailureNeverASuccessThenNothing) {
  const std::string kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Row {
    const char* name;
    bool http;
    std::string through;
    std::string no_tunnel;
  };
  const Row rows[] = {
      {"SOCKS5 to an address", false, socks_reply(0x00), socks_reply(0x01)},
      {"HTTP CONNECT to an address", true, "HTTP/1.1 200 Connection Established\r\n\r\n", kUnavailable},
  };
  vt::TempDir dir;
  const std::string path = dir.sub("vemo/net/gate.sock");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto attempt = [&](std::size_t stacks) {
      return vt::in_child_within(std::chrono::seconds(20), [&]() -> std::string {
        log::CaptureSink capture;
        const UniqueFd upstream = tcp_listener(INADDR_LOOPBACK);
        const std::uint16_t port = port_of(upstream);
        auto gate = start_gate(path, {"127.0.0.1"});
        if (!gate) return gate.error().message();
        const GateThreads threads;
        if (!threads.ok() || !threads.wait_in_accept(2)) return "the accept thread never waited in accept";
        // Stacks of a size no thread of this process had, so that the C
        // library's cache of the stacks of ended threads has none to give.
        pthread_attr_t attr;
        std::size_t stack = 0;
        if (::pthread_getattr_default_np(&attr) != 0 || ::pthread_attr_getstacksize(&attr, &stack) != 0) {
          return "no default stack size";
        }
        stack = 2 * stack + 65536;
        const bool set = ::pthread_attr_setstacksize(&attr, stack) == 0 && ::pthread_setattr_default_np(&attr) == 0;
        ::pthread_attr_destroy(&attr);
        if (!set) return "the default stack size cannot be set";
        // A stack and its guard page each, and less than one more stack
        // for whatever else the gate allocates meanwhile.
        const std::size_t room = stacks * (stack + 4096) + stack / 2;
        const rlimit lim{address_space_bytes() + room, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) return "setrlimit failed";
        UniqueFd c = connect_unix(path);
        if (!c) return "no client socket";
        // Without a thread for it the gate may have closed the connection
        // before the request arrives: that is an unanswered close too.
        (void)send_all(c.get(), tunnel_request(r.http, port));
        return what_the_app_heard(c.get(), capture, r.through, r.no_tunnel,
                                  [](const std::string& reply) -> std::optional<std::string> {
                                    if (reply.empty()) return "closed unanswered";
                                    return std::nullopt;
                                  });
      });
    };
    std::vector<std::string> got;
    for (std::size_t stacks = 0; stacks <= 3; ++stacks) got.push_back(attempt(stacks));
    EXPECT_EQ(fmt::format("{}", fmt::join(got, "\n")),
              "closed unanswered\n"
              "no tunnel: Resource temporarily unavailable (os error 11)\n"
              "through\n"
              "through");
  }
}

std::uint16_t free_loopback_port() {
  UniqueFd l = tcp_listener(INADDR_LOOPBACK);
  return port_of(l);
}

// The descriptor limit of a sandbox.
constexpr rlim_t kSandboxFiles = 1024;

// The relay in a child, its warnings written to `warnings` one line each
// when given. With `files`, it starts as in a sandbox: with that descriptor
// limit and nothing open but standard input, output and error (and the
// warnings' pipe, on 3).
vemo::ChildProcess fork_relay(const std::string& gate, std::uint16_t port, std::optional<rlim_t> files = std::nullopt,
                              int warnings = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (warnings >= 0) {
      if (::dup2(warnings, 3) != 3) ::_exit(5);
      warnings = 3;
    }
    if (files) {
      const rlimit lim{*files, *files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || ::close_range(warnings >= 0 ? 4 : 3, ~0U, 0) != 0) ::_exit(5);
    }
    RelayWarn warn;
    if (warnings >= 0) {
      warn = [warnings](std::string_view line) { (void)write_all(warnings, std::string(line) + "\n"); };
    }
    ::_exit(run_egress_relay(gate, port, UniqueFd(), warn).raw_os_error() == 0 ? 3 : 4);
  }
  return vemo::ChildProcess(pid);
}

// The lines the relay writes to the read end of its warnings' pipe, read
// until `first` has passed without any, or `idle` without another.
std::vector<std::string> read_warnings(int fd, std::chrono::milliseconds first, std::chrono::milliseconds idle) {
  std::string text;
  pollfd p{fd, POLLIN, 0};
  for (char buf[512]; ::poll(&p, 1, static_cast<int>((text.empty() ? first : idle).count())) == 1;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

UniqueFd connect_when_listening(std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (UniqueFd c = connect_tcp(port)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return UniqueFd();
}

// What became of tunnels opened all at once and held open while they
// waited for their answers.
struct Storm {
  std::size_t through = 0;  // let through, and they carried bytes both ways
  std::size_t refused = 0;  // a failure reply, or closed before any reply
  std::size_t waiting = 0;  // no answer after 30 s
  std::size_t broken = 0;   // let through, then carried nothing back
  std::string text() const {
    return fmt::format("through={} refused={} waiting={} broken={}", through, refused, waiting, broken);
  }
};

// `n` SOCKS5 tunnels to the loopback `upstream` (an echo server) through
// the relay at `relay_port`.
Storm storm_through_relay(std::uint16_t relay_port, std::uint16_t upstream, std::size_t n) {
  const std::string request = socks_connect_ipv4(127, 0, 0, 1, upstream);
  const std::size_t answer = socks_reply(0x00).size();
  struct Tunnel {
    UniqueFd fd;
    std::string got;
    bool ended = false;
  };
  std::vector<Tunnel> tunnels(n);
  for (auto& t : tunnels) {
    t.fd = connect_when_listening(relay_port);
    t.ended = !t.fd || !send_all(t.fd.get(), request);
  }
  auto answered = [&](const Tunnel& t) { return t.ended || t.got.size() >= answer; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<pollfd> pending;
    std::vector<Tunnel*> of;
    for (auto& t : tunnels) {
      if (answered(t)) continue;
      pending.push_back({t.fd.get(), POLLIN, 0});
      of.push_back(&t);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (pending.empty() || left <= 0) break;
    if (::poll(pending.data(), pending.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].revents == 0) continue;
      char buf[64];
      const ssize_t got = ::recv(pending[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        of[i]->got.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        of[i]->ended = true;
      }
    }
  }
  Storm out;
  for (auto& t : tunnels) {
    if (!answered(t)) {
      ++out.waiting;
    } else if (t.got.substr(0, answer) != socks_reply(0x00)) {
      ++out.refused;
    } else if (send_all(t.fd.get(), "ping") && read_some(t.fd.get(), 4) == "ping") {
      ++out.through;
    } else {
      ++out.broken;
    }
  }
  return out;
}

// The relay under the sandbox's descriptor limit serves as many tunnels at
// once as the gate, and closes every other one at once: none waits in its
// listen queue for a descriptor. It tells of those it closed at once for
// the first, then counted, not a line each. The relay is forked before
// this process starts a thread.
TEST(RelayAtItsLimit, ServesAsManyAsTheGateAndClosesTheRestAtOnce) {
  constexpr std::size_t kTunnels = 300;
  // Room here for the gate's side of every tunnel, and the clients'.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = std::max(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 8192));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 4096u) << "the gate's side of the tunnels needs more descriptors than this process may have";
  const vt::TempDir dir;
  const std::string path = dir.sub("vemo/net/gate.sock");
  const std::uint16_t port = free_loopback_port();
  auto warnings = make_pipe();
  ASSERT_TRUE(warnings);
  const vemo::ChildProcess relay = fork_relay(path, port, kSandboxFiles, warnings->write.get());
  warnings->write.reset();
  TcpServer upstream(echo);
  ASSERT_TRUE(upstream.ok());
  auto gate = start_gate(path, {"127.0.0.1"});
  ASSERT_TRUE(gate) << gate.error().message();
  const Storm got = storm_through_relay(port, upstream.port(), kTunnels);
  const Storm want{.through = kMaxGateConnections, .refused = kTunnels - kMaxGateConnections};
  EXPECT_EQ(got.text(), want.text());
  const auto lines = read_warnings(warnings->read.get(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  ASSERT_FALSE(lines.empty()) << "the relay never told of the connections it closed";
  EXPECT_EQ(lines.front(), relay_at_limit_text(1));
  EXPECT_LE(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
}

// Out of descriptors below its own limit (its descriptor limit here is
// lower than a sandbox's), the relay pauses in accepting and says so
// through its warnings. (In the suite of the other tests that leave a
// process no descriptor, which the sanitizers' runtime cannot bear.)
TEST(AcceptBackoff, TheRelaysPauseIsToldThroughItsWarnings) {
  const vt::TempDir dir;
  const std::string path = dir.sub("vemo/net/gate.sock");
  const std::uint16_t port = free_loopback_port();
  auto warnings = make_pipe();
  ASSERT_TRUE(warnings);
  const vemo::ChildProcess relay = fork_relay(path, port, 64, warnings->write.get());
  warnings->write.reset();
  auto gate = start_gate(path, {"127.0.0.1"});
  ASSERT_TRUE(gate) << gate.error().message();
  // Each holds two of the relay's descriptors while the gate waits for its
  // greeting; together more than 64.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(connect_when_listening(port));
    ASSERT_TRUE(held.back().valid());
  }
  const auto lines = read_warnings(warnings->read.get(), std::chrono::seconds(10), std::chrono::milliseconds(500));
  ASSERT_FALSE(lines.empty()) << "no warning";
  const std::string paused =
      fmt::format("egress relay: {}: {}", kAcceptPausedMessage, IoError::from_errno(EMFILE).message());
  for (const auto& line : lines) EXPECT_EQ(line, paused);
}

// The relay in a child of its own (it never returns), forwarding a TCP port
// on this host's loopback to the gate. The members are made in order so that
// it is forked before this process starts any thread: a child forked beside
// threads that hold the allocator's locks would wait on them forever.
class Relay : public ::testing::Test {
protected:
  EgressGate start(std::vector<std::string> hosts) {
    auto g = start_gate(path_, std::move(hosts));
    if (!g) ADD_FAILURE() << g.error().message();
    return std::move(*g);
  }
  UniqueFd relay_client() const { return connect_when_listening(port_); }
  vt::TempDir dir_;
  std::string path_ = dir_.sub("vemo/net/gate.sock");
  std::uint16_t port_ = free_loopback_port();
  vemo::ChildProcess child_ = fork_relay(path_, port_);
  TcpServer echo_{echo};
};

TEST_F(Relay, CarriesBothProtocolsUnchangedAndClosesWhenTheGateIsAway) {
  {
    // No gate yet: the TCP connection is closed, nothing else happens.
    UniqueFd c = relay_client();
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(at_eof(c.get()));
  }
  auto gate = start({"127.0.0.1"});
  UniqueFd s = relay_client();
  ASSERT_TRUE(send_all(s.get(), socks_connect_ipv4(127, 0, 0, 1, echo_.port())));
  ASSERT_EQ(read_some(s.get(), 12), socks_reply(0x00));
  ASSERT_TRUE(send_all(s.get(), "socks"));
  EXPECT_EQ(read_some(s.get(), 5), "socks");

  UniqueFd h = relay_client();
  ASSERT_TRUE(send_all(h.get(), "GET http://127.0.0.1:" + std::to_string(echo_.port()) + "/x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_some(h.get(), 19), "GET /x HTTP/1.1\r\n\r\n");
  ::shutdown(h.get(), SHUT_WR);
  EXPECT_TRUE(at_eof(h.get())) << "the end of stream travels through relay and gate";
}

}  // namespace
}  // namespace vemo::launcher::netgate

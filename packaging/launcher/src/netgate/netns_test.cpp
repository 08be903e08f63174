// An upstream that is not this device: a network namespace of the test's
// own, joined to this host by a veth pair, and a gate whose name
// resolution reads a private /etc/hosts bound in a mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "harness.h"
#include "netgate/address.h"
#include "netgate/gate.h"
#include "netgate/test_support.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;

// A /30 of the shared address space per test process, so that tests run
// side by side never route to each other's namespace.
std::uint32_t subnet() { return 0x64400000u + ((static_cast<std::uint32_t>(::getpid()) % (1u << 20)) << 2); }
std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}
const std::uint32_t kHostSide = subnet() + 1;  // this device's end of the pair
const std::uint32_t kFarSide = subnet() + 2;   // inside the namespace
IpAddr ip_of(std::uint32_t a) {
  return IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a));
}

class GateNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vt::is_root()) GTEST_SKIP() << "network namespaces need root";
    ip_ = find_program("ip", "/usr/sbin:/sbin:/usr/bin:/bin").value_or("");
    ASSERT_FALSE(ip_.empty()) << "iproute2 is not installed";
    const std::string n = std::to_string(::getpid());
    ns_ = "vemo-gate-" + n;
    const std::string a = "vgt" + n + "a";
    const std::string b = "vgt" + n + "b";
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"netns", "add", ns_},
             {"link", "add", a, "type", "veth", "peer", "name", b},
             {"link", "set", b, "netns", ns_},
             {"addr", "add", dotted(kHostSide) + "/30", "dev", a},
             {"link", "set", a, "up"},
             {"-n", ns_, "addr", "add", dotted(kFarSide) + "/30", "dev", b},
             {"-n", ns_, "link", "set", b, "up"},
             {"-n", ns_, "link", "set", "lo", "up"},
         }) {
      ip(cmd);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // A listener made while this thread is in the namespace stays there.
    UniqueFd mine(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd theirs(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(mine.valid() && theirs.valid());
    ASSERT_EQ(::setns(theirs.get(), CLONE_NEWNET), 0);
    UniqueFd far = tcp_listener(kFarSide);
    ASSERT_EQ(::setns(mine.get(), CLONE_NEWNET), 0);
    ASSERT_TRUE(far.valid());
    far_ = std::make_unique<TcpServer>(echo, std::move(far));
    // The same port on this device, for a name rebound to loopback.
    near_ = std::make_unique<TcpServer>(echo, INADDR_LOOPBACK, far_->port());
  }
  void TearDown() override {
    near_.reset();
    far_.reset();
    if (!ns_.empty()) ip({"netns", "del", ns_});
  }
  void ip(const std::vector<std::string>& args) const {
    vt::RunOptions o;
    o.program = ip_;
    o.args = args;
    const auto r = vt::run(o);
    ASSERT_EQ(r.exit_code, 0) << "ip " << text::debug_list(args) << ": " << r.err;
  }

  std::string ip_;
  std::string ns_;
  std::unique_ptr<TcpServer> far_;
  std::unique_ptr<TcpServer> near_;
};

TEST_F(GateNetns, DeviceLocalIsDecidedByThisDevicesOwnAddresses) {
  // The host end of the pair is an address of this device, the far end
  // is not.
  EXPECT_TRUE(is_device_local(ip_of(kHostSide)));
  EXPECT_FALSE(is_device_local(ip_of(kFarSide)));
  EXPECT_TRUE(is_device_local(*parse_ip("::ffff:" + dotted(kHostSide))));
}

TEST_F(GateNetns, RebindingANameToThisDeviceCannotReachIt) {
  ASSERT_TRUE(near_->ok()) << "port taken on loopback";
  vt::TempDir dir;
  const std::string hosts = dir.sub("hosts");
  const std::string far = dotted(kFarSide) + " api.example.test\n";
  vt::write_file(hosts, far);
  const std::uint16_t port = far_->port();
  // The gate runs in a child with a mount namespace of its own, so that
  // the private hosts file reaches its resolver and nothing else.
  auto p = make_pipe();
  ASSERT_TRUE(p.has_value());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string report;
    auto fail = [&](const std::string& what) { report += what + "\n"; };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      fail("mount namespace: " + IoError::last().message());
    } else {
      auto gate = start_gate(dir.sub("net/gate.sock"), {".example.test"});
      log::CaptureSink capture;
      // A suffix grant, so this device is never named exactly.
      struct Step {
        const char* name;
        std::string hosts_line;
        std::string reply;
      };
      const Step steps[] = {
          {"a remote address is reached", far, socks_reply(0x00)},
          {"rebound to loopback", "127.0.0.1 api.example.test\n", socks_reply(0x04)},
          {"rebound to this device's veth end", dotted(kHostSide) + " api.example.test\n", socks_reply(0x04)},
          {"back to the remote address", far, socks_reply(0x00)},
      };
      for (const Step& s : steps) {
        vt::write_file(hosts, s.hosts_line);
        capture.clear();
        UniqueFd c = connect_unix(dir.sub("net/gate.sock"));
        (void)send_all(c.get(), socks_connect_name("api.example.test", port));
        const std::string got = read_some(c.get(), s.reply.size());
        if (got != s.reply) fail(std::string(s.name) + ": reply " + text::debug_quote(got));
        const bool reached = s.reply == socks_reply(0x00);
        if (reached) {
          (void)send_all(c.get(), "far");
          if (read_some(c.get(), 3) != "far") fail(std::string(s.name) + ": no echo through the tunnel");
        } else if (!wait_event(capture, log::Level::Warn,
                               "egress DROPPED: the host resolves to this device, and the grant does not name it "
                               "exactly. Device-local services are behind the same decision as the rest of the "
                               "network.")) {
          fail(std::string(s.name) + ": no DROPPED event");
        }
      }
    }
    (void)write_all(p->write.get(), report);
    ::_exit(0);
  }
  p->write.reset();
  ChildProcess child(pid);
  const auto report = read_to_end(p->read.get());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "");
  const auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace vemo::launcher::netgate

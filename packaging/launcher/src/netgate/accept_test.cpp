// The gate with no descriptor left: a connection waits in the listen queue,
// every accept fails at once, and the loop must sleep between tries rather
// than burn a core, say so once, and take the connection as soon as a
// descriptor is free again. The relay takes its connections through the
// same Acceptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "harness.h"
#include "netgate/accept.h"
#include "netgate/gate.h"
#include "netgate/test_support.h"

namespace vemo::launcher::netgate {
namespace {

namespace vt = vemo::testing;
using namespace netgate::testing;

constexpr auto kInterval = std::chrono::milliseconds(1000);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read.reset(p[0]);
      write.reset(p[1]);
    }
  }
};

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

std::uint64_t cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// What the child measured while the connection was pending.
struct Measured {
  std::uint64_t cpu_ms;
  std::uint64_t warnings;
};

// Runs in the child: lowers the descriptor limit and opens /dev/null until
// none is left; returns what it opened.
std::vector<UniqueFd> exhaust_descriptors() {
  const rlimit low{64, 64};
  (void)::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<UniqueFd> held;
  held.reserve(64);
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  return held;
}

// With no descriptor left, the connection a blocked accept takes uses the
// number that accept reserved before it blocked; the gate's thread holds it
// while it waits for the greeting. Every accept after it fails at once, and
// the second connection waits in the queue.
TEST(AcceptBackoff, OutOfDescriptorsTheGateSleepsWarnsOnceAndRecovers) {
  const vt::TempDir dir;
  const std::string gate_path = dir.sub("vemo/net/gate.sock");
  Pipe to_parent;
  Pipe to_child;
  // Forked before this process has any thread, so the child may start its
  // own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const log::CaptureSink sink;
    auto gate = start_gate(gate_path, {});
    if (!gate) ::_exit(10);
    std::vector<UniqueFd> held = exhaust_descriptors();
    char byte = 1;
    if (::write(to_parent.write.get(), &byte, 1) != 1) ::_exit(13);
    if (::read(to_child.read.get(), &byte, 1) != 1) ::_exit(14);
    const std::uint64_t before = cpu_ms();
    std::this_thread::sleep_for(kInterval);
    Measured m{cpu_ms() - before, 0};
    for (const auto& e : sink.events()) {
      if (e.level == log::Level::Warn && e.message == kAcceptPausedMessage) ++m.warnings;
    }
    if (::write(to_parent.write.get(), &m, sizeof m) != sizeof m) ::_exit(15);
    held.clear();
    for (;;) ::pause();
  }
  const vemo::ChildProcess child(pid);
  ASSERT_TRUE(wait_readable(to_parent.read.get(), std::chrono::seconds(10))) << "the child never got ready";
  char byte = 0;
  ASSERT_EQ(::read(to_parent.read.get(), &byte, 1), 1);
  const UniqueFd taken = testing::connect_unix(gate_path);
  const UniqueFd waiting = testing::connect_unix(gate_path);
  ASSERT_TRUE(taken && waiting) << "no connection to the gate";
  // Time for the gate to take the first connection and start failing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(to_child.write.get(), &byte, 1), 1);

  ASSERT_TRUE(wait_readable(to_parent.read.get(), kInterval * 10)) << "the child never measured";
  Measured m{};
  ASSERT_EQ(::read(to_parent.read.get(), &m, sizeof m), static_cast<ssize_t>(sizeof m));
  // A loop that tries again at once uses the whole interval; one that sleeps
  // between tries next to nothing.
  EXPECT_LT(m.cpu_ms, static_cast<std::uint64_t>(kInterval.count() / 4))
      << "CPU time used in " << kInterval.count() << " ms with a connection it could not accept";
  EXPECT_EQ(m.warnings, 1u) << "the failing accept is reported once, not per try";

  // Descriptors free again: the waiting connection is taken and served.
  ASSERT_TRUE(send_all(waiting.get(), std::string("\x05\x00", 2)));
  EXPECT_EQ(read_some(waiting.get(), 2, std::chrono::seconds(5)), std::string("\x05\x00", 2));
}

}  // namespace
}  // namespace vemo::launcher::netgate

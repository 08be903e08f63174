// The launch-registration handoff inside this process, where the
// environment and the descriptor table can be inspected directly.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "entry/entry.h"

namespace vemo::launcher::entry {
namespace {

TEST(ParseRegistrationFd, SignedDecimalOnly) {
  struct Row {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const Row rows[] = {
      {"5", 5},
      {"+5", 5},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"5a", std::nullopt},
      {"0x5", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is not an ASCII digit
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    EXPECT_EQ(parse_registration_fd(row.text), row.expected);
  }
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class Handoff : public ::testing::Test {
protected:
  void TearDown() override { ::unsetenv(kRegistrationFdVar); }
  static void set(const std::string& value) { ::setenv(kRegistrationFdVar, value.c_str(), 1); }
  static bool var_present() { return std::getenv(kRegistrationFdVar) != nullptr; }
};

TEST_F(Handoff, UnsetDoesNothing) {
  ::unsetenv(kRegistrationFdVar);
  EXPECT_TRUE(launch_registration_handoff().has_value());
}

TEST_F(Handoff, NonUtf8ValueIsLeftAlone) {
  set("\xff"
      "5");
  EXPECT_TRUE(launch_registration_handoff().has_value());
  ASSERT_TRUE(var_present());
  EXPECT_EQ(std::string(std::getenv(kRegistrationFdVar)),
            "\xff"
            "5");
}

// The named descriptor is a second reader of a pipe that the test keeps, so
// what the handoff took and that it closed its descriptor both show.
TEST_F(Handoff, ReadsOneByteAndClosesTheDescriptor) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  const int named = ::fcntl(pipe->read.get(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(named, 3);
  ASSERT_TRUE(write_all(pipe->write.get(), "xy").has_value());
  set("+" + std::to_string(named));

  ASSERT_TRUE(launch_registration_handoff().has_value());
  EXPECT_FALSE(var_present());
  EXPECT_FALSE(is_open(named));
  pipe->write.reset();
  auto left = read_to_end(pipe->read.get());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, "y");
}

TEST_F(Handoff, Failures) {
  struct Row {
    const char* name;
    std::string value;
    std::string message;
  };
  int not_open = 1000;
  while (is_open(not_open)) ++not_open;
  const Row rows[] = {
      {"not a number", "five", "invalid launch-registration descriptor"},
      {"out of range", "2147483648", "invalid launch-registration descriptor"},
      {"standard error", "2", "launch-registration handoff failed: invalid input parameter"},
      {"negative", "-1", "launch-registration handoff failed: invalid input parameter"},
      {"not open", std::to_string(not_open), "launch-registration handoff failed: Bad file descriptor (os error 9)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set(row.value);
    auto r = launch_registration_handoff();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.message);
    // Gone whatever followed, so no child inherits it.
    EXPECT_FALSE(var_present());
    EXPECT_TRUE(is_open(2));
  }
}

TEST_F(Handoff, EndOfFileClosesTheDescriptorToo) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  const int named = pipe->read.release();
  pipe->write.reset();
  set(std::to_string(named));
  auto r = launch_registration_handoff();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "launch-registration handoff failed: failed to fill whole buffer");
  EXPECT_FALSE(is_open(named));
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

// The number of the system call that thread `tid` of this process is
// blocked in, or -1.
long blocked_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return -1;
  return nr;
}

// Waits until `tid` sits in read(2), up to a deadline.
bool wait_until_in_read(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (blocked_syscall(tid) == SYS_read) return true;
    std::this_thread::yield();
  }
  return false;
}

// A signal whose handler does not ask for restarting makes read(2) fail with
// EINTR; the handoff must read again rather than report it.
TEST_F(Handoff, InterruptedReadIsRepeated) {
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_interrupts = 0;

  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  const int named = pipe->read.release();
  set(std::to_string(named));
  const pid_t main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const pthread_t main_thread = ::pthread_self();
  bool interrupted_in_read = false;
  std::thread helper([&] {
    if (wait_until_in_read(main_tid)) {
      ::pthread_kill(main_thread, SIGUSR1);
      // Back in read(2) after the handler ran: the EINTR was not reported.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (g_interrupts.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      interrupted_in_read = g_interrupts.load() == 1 && wait_until_in_read(main_tid);
    }
    (void)write_all(pipe->write.get(), "x");
  });
  auto r = launch_registration_handoff();
  helper.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(interrupted_in_read);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(is_open(named));
}

}  // namespace
}  // namespace vemo::launcher::entry

// The threads of the gate and the relay: a parked thread takes the next
// task, no more than the bound stay parked, what a task held goes when it
// ends, and dropping the pool waits for busy tasks and leaves no thread.
#include "netgate/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netgate/test_support.h"

namespace vemo::launcher::netgate {
namespace {

using namespace netgate::testing;

// Polls `done` for up to 5 seconds.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ThreadPool, AParkedThreadTakesTheNextTaskAndATasksHoldingsGoWhenItEnds) {
  ThreadPool pool(1);
  Signal ran;
  std::vector<pid_t> tids;
  for (int i = 0; i < 3; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    pool.run([&, held = std::move(held)] {
      tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
      ran.post();
    });
    ran.wait();
    // A parked thread holding a connection's descriptor would keep that
    // connection open after its task is done.
    EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "task " << i << " still held";
    ASSERT_TRUE(eventually([&] { return pool.parked() == 1; }));
  }
  EXPECT_EQ(tids, std::vector<pid_t>(3, tids.front())) << "each task got a thread of its own";
}

TEST(ThreadPool, NoMoreThanTheBoundStayParked) {
  const Baseline before;
  {
    ThreadPool pool(2);
    Signal release;
    std::atomic<int> started{0};
    constexpr int kTasks = 5;
    for (int i = 0; i < kTasks; ++i) {
      pool.run([&] {
        started.fetch_add(1);
        release.wait();
      });
    }
    // None waits for another: all five run at once.
    ASSERT_TRUE(eventually([&] { return started.load() == kTasks; }));
    for (int i = 0; i < kTasks; ++i) release.post();
    ASSERT_TRUE(eventually([&] { return pool.parked() == 2; }));
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") == before.threads + 2; }))
        << count_entries("/proc/self/task") - before.threads << " threads left";
  }
  EXPECT_TRUE(before.restored()) << "threads left behind by the pool";
}

TEST(ThreadPool, DroppingItWaitsForBusyTasksAndEndsEveryThread) {
  const Baseline before;
  auto pool = std::make_unique<ThreadPool>(4);
  ThreadPool* raw = pool.get();
  Signal release;
  Signal second_ran;
  std::atomic<bool> finished{false};
  std::atomic<bool> dropped{false};
  // A busy thread, whose task starts another one while the pool is being
  // dropped, as a tunnel does; and beside it a parked one.
  pool->run([&, raw] {
    release.wait();
    raw->run([&] { second_ran.post(); });
    second_ran.wait();
    finished.store(true);
  });
  Signal quick_ran;
  pool->run([&] { quick_ran.post(); });
  quick_ran.wait();
  ASSERT_TRUE(eventually([&] { return pool->parked() == 1; }));
  ASSERT_EQ(count_entries("/proc/self/task"), before.threads + 2);

  Signal dropping;
  std::thread dropper([&] {
    dropping.post();
    pool.reset();
    dropped.store(true);
  });
  dropping.wait();
  // The parked thread ends at once (the dropper is the third), the pool stays
  // until the busy task is done.
  ASSERT_TRUE(eventually([&] { return count_entries("/proc/self/task") == before.threads + 2; }))
      << "the parked thread did not end";
  EXPECT_FALSE(dropped.load()) << "dropped while a task was still running";
  release.post();
  dropper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(before.restored()) << "threads left behind by the pool";
}

// A reserved thread waits for its task however long that takes, a parked
// one is reserved before a new one is made, and one dropped without a task
// ends rather than staying out of the pool for good.
TEST(ThreadPool, AReservedThreadWaitsForItsTaskOrEndsUnused) {
  const Baseline before;
  {
    ThreadPool pool(1);
    std::vector<pid_t> tids;
    Signal ran;
    auto note = [&] {
      tids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
      ran.post();
    };
    {
      ThreadPool::Reserved fresh = pool.reserve();
      ASSERT_TRUE(eventually([&] { return count_entries("/proc/self/task") == before.threads + 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::move(fresh).run(note);
      ran.wait();
    }
    ASSERT_TRUE(eventually([&] { return pool.parked() == 1; }));
    {
      ThreadPool::Reserved parked = pool.reserve();
      EXPECT_EQ(pool.parked(), 0u);
      std::move(parked).run(note);
      ran.wait();
    }
    EXPECT_EQ(tids.size(), 2u);
    EXPECT_EQ(tids.front(), tids.back()) << "the parked thread was reserved";
    ASSERT_TRUE(eventually([&] { return pool.parked() == 1; }));
    { const ThreadPool::Reserved unused = pool.reserve(); }
    EXPECT_TRUE(before.restored()) << "a thread reserved and dropped unused did not end";
    EXPECT_EQ(pool.parked(), 0u);
  }
  EXPECT_TRUE(before.restored()) << "threads left behind by the pool";
}

}  // namespace
}  // namespace vemo::launcher::netgate

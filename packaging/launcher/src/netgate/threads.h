#pragma once
// Threads for the gate's and the relay's connections and tunnels, kept
// ready between connections: creating a thread for each connection and
// each tunnel cost more than serving the connection did.
#include <semaphore.h>

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vemo::launcher::netgate {

// One thread lets another through: post() lets one wait() return. A wait
// neither spins nor yields first, a post makes a system call only when a
// thread waits, and the waiting thread may drop the signal as soon as its
// wait has returned, while the post is still on its way out.
class Signal {
public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();
  void post();
  void wait();

private:
  sem_t sem_;
};

// How many threads the gate and the relay each keep parked: enough for a
// browser's connections at once, few enough to hold little memory idle.
inline constexpr std::size_t kParkedThreads = 32;

// Every task runs on a thread of its own at once: on a parked one when
// there is one, else on a new one, so a task never waits for another to
// end (a tunnel's second direction is a task started by a task). A thread
// whose task has ended parks for the next one, unless `max_parked` are
// parked already; then it ends. Dropping the pool ends the parked threads,
// lets the busy ones finish their tasks, and joins every thread: it must
// not be dropped on one of its own threads.
// Work for a thread of the pool: any callable, run once. It may own what it
// needs (a connection's descriptor), so it is moved, never copied. (The
// standard's move-only function is missing from a library the fuzz build
// uses.)
class Task {
public:
  Task() = default;
  template <typename F>
  requires(std::invocable<F&> && !std::same_as<std::remove_cvref_t<F>, Task>) Task(F f)
      : run_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit by design
  explicit operator bool() const { return run_ != nullptr; }
  void operator()() { run_->call(); }

private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Concept> run_;
};

class ThreadPool {
  struct Worker;

public:
  explicit ThreadPool(std::size_t max_parked) : max_parked_(max_parked) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Throws std::system_error, as creating a std::thread does, when no
  // thread is parked and none can be created; the task is then dropped
  // without running.
  void run(Task task);

  // A thread set aside for a task that is not known yet: what can fail is
  // getting the thread, not handing it its task, so a caller can take it
  // before it promises anything. Dropped without a task, its thread ends.
  class Reserved {
  public:
    Reserved(Reserved&& o) noexcept : worker_(std::exchange(o.worker_, nullptr)) {}
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    Reserved& operator=(Reserved&&) = delete;
    ~Reserved();
    // Starts `task` on the thread; never fails.
    void run(Task task) &&;

  private:
    friend class ThreadPool;
    explicit Reserved(Worker* w) : worker_(w) {}
    Worker* worker_;
  };
  // Throws std::system_error as run does.
  Reserved reserve();

  // Threads waiting for a task now.
  std::size_t parked();

private:
  struct Worker {
    std::thread thread;
    Signal wake;
    Task task;  // empty when woken: the pool is being dropped
  };
  using Workers = std::list<Worker>;
  // Gives `task` to a parked thread, which it wakes, or to a new one. When
  // `reserving`, the thread is not woken (a new one waits first) and is
  // returned; else nothing is.
  Worker* take(Task task, bool reserving);
  // A thread's loop; it first waits to be woken when `waits`.
  void work(Workers::iterator self, bool waits);
  // With the lock held: `self` leaves its loop and the list.
  void leave(Workers::iterator self);

  const std::size_t max_parked_;
  std::mutex mu_;
  Workers workers_;                 // every thread that has not left its loop
  std::vector<Worker*> parked_;     // those waiting for a task
  std::vector<std::thread> ended_;  // left their loop; joined by the next run or the end
  std::condition_variable all_ended_;
  bool stopping_ = false;
};

}  // namespace vemo::launcher::netgate

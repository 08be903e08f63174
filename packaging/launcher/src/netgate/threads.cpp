#include "netgate/threads.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vemo::launcher::netgate {

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

// glibc's semaphores are made so that the waiter may destroy one once its
// wait returned: the post touches nothing after letting the waiter through.
Signal::Signal() {
  if (::sem_init(&sem_, 0, 0) != 0) std::abort();
}

Signal::~Signal() { ::sem_destroy(&sem_); }

void Signal::post() {
  if (::sem_post(&sem_) != 0) std::abort();
}

void Signal::wait() {
  while (::sem_wait(&sem_) != 0) {
    if (errno != EINTR) std::abort();
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : parked_) w->wake.post();
  parked_.clear();
  all_ended_.wait(lock, [this] { return workers_.empty(); });
  std::vector<std::thread> ended = std::exchange(ended_, {});
  lock.unlock();
  join_all(ended);
}

void ThreadPool::run(Task task) { (void)take(std::move(task), false); }

ThreadPool::Reserved ThreadPool::reserve() { return Reserved(take(Task(), true)); }

ThreadPool::Reserved::~Reserved() {
  // Woken without a task, the thread leaves.
  if (worker_ != nullptr) worker_->wake.post();
}

void ThreadPool::Reserved::run(Task task) && {
  Worker* w = std::exchange(worker_, nullptr);
  w->task = std::move(task);
  w->wake.post();
}

ThreadPool::Worker* ThreadPool::take(Task task, bool reserving) {
  std::unique_lock lock(mu_);
  std::vector<std::thread> ended = std::exchange(ended_, {});
  Worker* reserved = nullptr;
  if (!parked_.empty()) {
    Worker* w = parked_.back();
    parked_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    if (reserving) {
      reserved = w;
    } else {
      w->wake.post();
    }
  } else {
    const auto self = workers_.emplace(workers_.end());
    self->task = std::move(task);
    try {
      // The new thread takes the lock before it reads `thread`.
      self->thread = std::thread([this, self, reserving] { work(self, reserving); });
    } catch (...) {
      workers_.erase(self);
      lock.unlock();
      join_all(ended);
      throw;
    }
    // A reserved thread waits, out of the parked list, so it stays.
    if (reserving) reserved = &*self;
    lock.unlock();
  }
  join_all(ended);
  return reserved;
}

std::size_t ThreadPool::parked() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ThreadPool::work(Workers::iterator self, bool waits) {
  for (;; waits = true) {
    if (waits) {
      self->wake.wait();
      if (!self->task) {
        std::lock_guard lock(mu_);
        return leave(self);
      }
    }
    // Set before the thread was made or before it was woken.
    Task task = std::exchange(self->task, Task());
    task();
    // What the task holds (a connection's descriptors) goes now, not when
    // the thread is next used.
    task = Task();
    std::lock_guard lock(mu_);
    if (stopping_ || parked_.size() >= max_parked_) return leave(self);
    parked_.push_back(&*self);
  }
}

void ThreadPool::leave(Workers::iterator self) {
  ended_.push_back(std::move(self->thread));
  workers_.erase(self);
  if (workers_.empty()) all_ended_.notify_all();
}

}  // namespace vemo::launcher::netgate

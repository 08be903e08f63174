#pragma once
// How many connections the gate and the relay serve at once, and how they
// tell of the connections that they close beyond that.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

namespace vemo::launcher::netgate {

// At most this many connections are served at once; more are closed.
inline constexpr std::size_t kMaxGateConnections = 256;

// Places for the connections being served, at most `limit` at once. One
// thread takes them (the accepting one); a place is given back when its
// holder is dropped, on any thread. It must outlive every place it gave.
class ConnectionSlots {
public:
  class Slot {
  public:
    Slot(Slot&& o) noexcept : taken_(std::exchange(o.taken_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (taken_ != nullptr) taken_->fetch_sub(1);
    }

  private:
    friend class ConnectionSlots;
    explicit Slot(std::atomic<std::size_t>* taken) : taken_(taken) {}
    std::atomic<std::size_t>* taken_;
  };

  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A place, or nothing while `limit` are taken.
  std::optional<Slot> take();

private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

// The interval between two tellings of connections closed at the limit.
inline constexpr std::chrono::steady_clock::duration kClosedAtLimitInterval = std::chrono::seconds(10);

// Tells of the connections closed because the limit was reached so that a
// storm of them costs a line per interval, not a line each: the first one
// after a quiet interval is told at once; those after it are counted and
// told together once the interval since the last telling has passed (or
// when the caller tells everything, as serving ends). Used by the
// accepting thread alone.
class ClosedAtLimit {
public:
  using Clock = std::chrono::steady_clock;
  // Called with the number of connections closed since the last call.
  using Tell = std::function<void(std::size_t)>;
  ClosedAtLimit(Tell tell, Clock::duration interval = kClosedAtLimitInterval)
      : tell_(std::move(tell)), interval_(interval) {}

  // One more connection closed.
  void closed(Clock::time_point now = Clock::now());
  // Tells the count not yet told when it has fallen due.
  void tell_due(Clock::time_point now = Clock::now());
  // Tells the count not yet told, due or not.
  void tell_all();
  // How long from `now` until the count not yet told falls due; nothing
  // when everything was told.
  std::optional<Clock::duration> due_in(Clock::time_point now) const;
  // Waits until `listener` has a connection to accept, telling the count
  // not yet told when it falls due meanwhile.
  void wait_for_connection(int listener);

private:
  void tell_now(Clock::time_point now);

  Tell tell_;
  const Clock::duration interval_;
  std::optional<Clock::time_point> told_;  // the last telling
  std::size_t untold_ = 0;
};

}  // namespace vemo::launcher::netgate

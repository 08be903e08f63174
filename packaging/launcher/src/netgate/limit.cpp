#include "netgate/limit.h"

#include <poll.h>

#include <cerrno>

namespace vemo::launcher::netgate {

std::optional<ConnectionSlots::Slot> ConnectionSlots::take() {
  // Only the accepting thread adds, so the count cannot pass the limit
  // between the check and the increment.
  if (taken_.load() >= limit_) return std::nullopt;
  taken_.fetch_add(1);
  return Slot(&taken_);
}

void ClosedAtLimit::closed(Clock::time_point now) {
  ++untold_;
  if (!told_ || now - *told_ >= interval_) tell_now(now);
}

void ClosedAtLimit::tell_due(Clock::time_point now) {
  if (untold_ > 0 && now - *told_ >= interval_) tell_now(now);
}

void ClosedAtLimit::tell_all() {
  if (untold_ > 0) tell_(std::exchange(untold_, 0));
}

std::optional<ClosedAtLimit::Clock::duration> ClosedAtLimit::due_in(Clock::time_point now) const {
  // A count is left untold only after a telling, so told_ is set.
  if (untold_ == 0) return std::nullopt;
  const Clock::time_point due = *told_ + interval_;
  return due > now ? due - now : Clock::duration::zero();
}

void ClosedAtLimit::wait_for_connection(int listener) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    tell_due(now);
    const auto wait = due_in(now);
    // Nothing left to tell: the accept itself may wait.
    if (!wait) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    pollfd p{listener, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms));
    // A connection, or an error that the accept will report.
    if (rc > 0 || (rc < 0 && errno != EINTR)) return;
  }
}

void ClosedAtLimit::tell_now(Clock::time_point now) {
  told_ = now;
  tell_(std::exchange(untold_, 0));
}

}  // namespace vemo::launcher::netgate

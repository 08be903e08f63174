#pragma once
// Taking connections off a listening socket without spinning. When this
// process or the system is out of descriptors (or memory), the connection
// stays in the listen queue and every accept fails at once until something
// is closed: a loop that tried again at once would burn a core for as long
// as that lasts.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo::launcher::netgate {

// Told (as a warning) when accept starts failing, once for each run of
// failures.
inline constexpr std::string_view kAcceptPausedMessage =
    "accepting connections failed; trying again after a pause until it succeeds";

class Acceptor {
public:
  // Tells kAcceptPausedMessage with the error: the gate logs it, the relay
  // writes it where the exec stage writes its lines.
  using Paused = std::function<void(const IoError&)>;
  // `listener` stays the caller's.
  Acceptor(int listener, Paused paused) : listener_(listener), paused_(std::move(paused)) {}

  // The next connection (close-on-exec). An interrupted call is retried. A
  // failure that belongs to one connection (aborted by its peer, or a
  // pending network error) is returned at once; any other failure first
  // waits, 5 ms doubling up to 200 ms, so that the caller can check whether
  // to stop and then call again.
  std::expected<UniqueFd, IoError> next();

private:
  int listener_;
  Paused paused_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace vemo::launcher::netgate

#pragma once
// Taking connections off a listening socket without spinning. When this
// process or the system is out of descriptors (or memory), the connection
// stays in the listen queue and every accept fails at once until something
// is closed: a loop that tried again at once would burn a core for as long
// as that lasts.
#include <chrono>
#include <expected>
#include <string_view>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo::launcher::netgate {

// Logged (warning) when accept starts failing, once for each run of failures.
inline constexpr std::string_view kAcceptPausedMessage =
    "accepting connections failed; trying again after a pause until it succeeds";

class Acceptor {
public:
  // `listener` stays the caller's; `name` names it in the log.
  Acceptor(int listener, std::string_view name) : listener_(listener), name_(name) {}

  // The next connection (close-on-exec). An interrupted call is retried. A
  // failure that belongs to one connection (aborted by its peer, or a
  // pending network error) is returned at once; any other failure first
  // waits, 5 ms doubling up to 200 ms, so that the caller can check whether
  // to stop and then call again.
  std::expected<UniqueFd, IoError> next();

private:
  int listener_;
  std::string_view name_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace vemo::launcher::netgate

#pragma once
// One fuzz target: a parser of outside input fed one input at a time. The
// same target source links against the AFL++ driver (afl_main.cpp) for
// fuzzing and against the corpus runner (regress_main.cpp) for the test run.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace vemo::fuzz {

// Feeds one input to the parser. `path` names a file holding exactly
// `data`, for parsers that read a file themselves.
void run_one(std::span<const std::uint8_t> data, const std::string& path);

inline std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Argument-vector inputs: the words of a command line, each ended by a NUL
// (the last one needs none), so that every byte string is reachable.
inline std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

// A connected stream socket pair for a server that serves one peer: the
// peer's whole stream is queued on `server`'s side and the peer's sending
// side is shut, so that the server, called next in the same thread, reads
// it to its end and writes its replies into the peer's queue. The stream
// must fit the socket's buffer (it is refused rather than block); the
// replies must too, which the caller bounds.
struct QueuedPeer {
  UniqueFd server;
  UniqueFd peer;
};
QueuedPeer queue_stream(std::string_view stream);

// The most a queued stream may hold: well under the default socket buffer.
inline constexpr std::size_t kMaxQueuedStream = 65536;

// A broken invariant the target checks itself: abort, so that the fuzzer
// records a crash and the corpus runner fails.
[[noreturn]] void invariant_failed(const char* what);

inline void check(bool ok, const char* what) {
  if (!ok) invariant_failed(what);
}

}  // namespace vemo::fuzz

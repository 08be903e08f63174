// Requests to the identity broker, as a peer in the sandbox sends them: the
// first input byte picks the identity served (a single-device key or a
// share of a two-of-three group), the rest is the byte stream the broker
// reads. Replies are dropped.
#include <algorithm>  // the key fixtures use std::copy_n without including it

#include "signing_fixtures.h"
#include "target.h"
#include "vemo/identity/broker.h"

namespace vemo::fuzz {
namespace {

namespace id = vemo::identity;

id::IdentityRecord base_record() {
  id::IdentityRecord r;
  r.display_name = "Fuzz";
  r.avatar_color = {1, 2, 3};
  r.schema_version = 1;
  return r;
}

id::Identity single_device() {
  id::IdentityRecord r = base_record();
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key = id::test::kRfc8032Public;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.secret_bytes.assign(id::test::kRfc8032Seed.begin(), id::test::kRfc8032Seed.end());
  auto built = id::build_identity(std::move(r), std::nullopt);
  check(built.has_value(), "single-device identity does not build");
  return std::move(*built);
}

id::Identity group_share() {
  id::IdentityRecord r = base_record();
  const id::test::ByteVec e = id::test::share_two_envelope();
  r.threshold_identity.group_public_key = id::test::kGroupPublic;
  r.threshold_identity.threshold = 2;
  r.threshold_identity.total_shares = 3;
  r.threshold_identity.share_index = 2;
  r.threshold_identity.secret_bytes.assign(e.begin(), e.end());
  auto built = id::build_identity(std::move(r), std::nullopt);
  check(built.has_value(), "group-share identity does not build");
  return std::move(*built);
}

// The broker answers every request frame with one reply frame, written
// into the peer's queue before the peer reads: the stream is cut after a
// few frames (a 1-byte operation and a 4-byte big-endian length, then that
// many bytes), so that their replies fit. What follows the last frame kept
// is dropped; a stream of fewer frames is kept whole, its last one perhaps
// cut short.
std::string_view first_frames(std::string_view stream) {
  constexpr std::size_t kFrames = 8;
  std::size_t end = 0;
  for (std::size_t n = 0; n < kFrames; ++n) {
    if (stream.size() - end < 5) return stream;
    const auto b = [&](std::size_t i) { return std::size_t{static_cast<unsigned char>(stream[end + i])}; };
    const std::size_t len = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    if (len > stream.size() - end - 5) return stream;
    end += 5 + len;
  }
  return stream.substr(0, end);
}

}  // namespace

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  if (data.empty()) return;
  const std::string_view stream = first_frames(as_text(data.subspan(1)).substr(0, kMaxQueuedStream));
  // A fresh identity for each input: serving wipes the one it is given.
  QueuedPeer peer = queue_stream(stream);
  auto served = id::serve_identity_broker(std::move(peer.server), (data[0] & 1) ? group_share() : single_device());
  if (!served) (void)served.error().message();
}

}  // namespace vemo::fuzz

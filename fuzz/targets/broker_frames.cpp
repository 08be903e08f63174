// Requests to the identity broker, as a peer in the sandbox sends them: the
// first input byte picks the identity served (a single-device key or a
// share of a two-of-three group), the rest is the byte stream the broker
// reads. Replies are read and dropped.
#include <sys/socket.h>

#include <algorithm>  // the key fixtures use std::copy_n without including it

#include <thread>

#include "base/fd.h"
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

}  // namespace

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  if (data.empty()) return;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  UniqueFd broker(fds[0]);
  UniqueFd peer(fds[1]);
  const std::string_view stream = as_text(data.subspan(1));
  // The peer writes its whole stream, ends it, and drains the replies, so
  // that neither side blocks on a full socket buffer.
  std::thread client([&peer, stream] {
    (void)send_all(peer.get(), stream);
    ::shutdown(peer.get(), SHUT_WR);
    char buf[4096];
    while (::recv(peer.get(), buf, sizeof buf, 0) > 0) {
    }
  });
  auto served = id::serve_identity_broker(std::move(broker), (data[0] & 1) ? group_share() : single_device());
  if (!served) (void)served.error().message();
  client.join();
}

}  // namespace vemo::fuzz

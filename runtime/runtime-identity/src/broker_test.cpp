/*
 * Tests the identity broker's framed protocol over a Unix socket pair. Each request is an op byte,
 * a big-endian 32-bit length and the payload, and each reply has the same layout with a status
 * byte in front. The fixture identities are a single-device one built from the seed and a 2-of-3
 * threshold share built from an envelope. Each is handed by value to serve_identity_broker, which
 * owns the broker end. Some tests write every request and half-close before serving on the same
 * thread; others serve on an async thread while the peer writes and reads.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "signing_fixtures.h"
#include "test_files.h"
#include "vemo/identity/broker.h"

namespace vemo::identity {
namespace {

using namespace test;

// Fields shared by both fixtures. The quotes in the display name check that describe_identity
// escapes them as JSON.
IdentityRecord base_record() {
  IdentityRecord r;
  r.display_name = "Ada \"A\"";
  r.avatar_color = {10, 20, 255};
  r.threshold_identity.group_public_key = kRfc8032Public;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.schema_version = 1;
  return r;
}

// build_identity gets no secret provider because the seed is inline. The helper aborts rather than
// asserting, since gtest's ASSERT macros need a function that returns void.
Identity local_identity() {
  IdentityRecord r = base_record();
  r.threshold_identity.single_device = true;
  r.threshold_identity.secret_bytes.assign(kRfc8032Seed.begin(), kRfc8032Seed.end());
  auto id = build_identity(std::move(r), std::nullopt);
  if (!id) std::abort();
  return std::move(*id);
}

// Share 2 of a 2-of-3 group. Signing with it never yields a signature, only the quorum refusal.
Identity threshold_identity() {
  IdentityRecord r = base_record();
  const ByteVec e = share_two_envelope();
  r.threshold_identity.group_public_key = kGroupPublic;
  r.threshold_identity.threshold = 2;
  r.threshold_identity.total_shares = 3;
  r.threshold_identity.share_index = 2;
  r.threshold_identity.secret_bytes.assign(e.begin(), e.end());
  auto id = build_identity(std::move(r), std::nullopt);
  if (!id) std::abort();
  return std::move(*id);
}

struct Pair {
  UniqueFd broker;
  UniqueFd peer;
};
// fds[0] becomes the broker's end and fds[1] the peer's.
Pair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Builds both requests and replies, which share one layout. For example, frame(1, "") is the five
// bytes 01 00 00 00 00.
std::string frame(std::uint8_t head, std::string_view body) {
  std::string out(1, static_cast<char>(head));
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  return out + std::string(body);
}

std::string bytes_text(const std::string& hex_digits) {
  const ByteVec b = from_hex(hex_digits);
  return std::string(b.begin(), b.end());
}

// The sentinel text makes a failed read show up as a mismatch in the comparison.
std::string read_all(int fd) {
  auto r = read_to_end(fd);
  return r ? *r : "read failed";
}

// The description of local_identity(), as the protocol writes it.
std::string local_description() {
  // Decimal bytes joined by commas, the same form byte_list writes.
  std::string key;
  for (std::size_t i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(kRfc8032Public[i]);
  return R"({"display_name":"Ada \"A\"","avatar_color":[10,20,255],"group_public_key":[)" + key +
         R"(],"threshold":1,"total_shares":1,"share_index":0,"single_device":true})";
}

// Unknown ops, and describe with a payload, get status 1 with the unsupported text. A signature
// reply is 69 bytes: status 0, the length 0x40 (64), then the 64-byte signature. A partial header
// or payload at end of stream ends the serve successfully with no further reply.
TEST(IdentityBroker, RequestsToReplies) {
  const std::string unsupported = frame(1, "unsupported identity broker operation");
  const std::string signature = frame(0, bytes_text(kRfc8032EmptySignature));
  struct Case {
    const char* name;
    bool threshold;
    std::string requests;
    std::string replies;
  };
  const Case cases[] = {
      {"describe", false, frame(1, ""), frame(0, local_description())},
      {"describe with a payload, then describe", false, frame(1, "x") + frame(1, ""),
       unsupported + frame(0, local_description())},
      {"op 0 and op 3", false, frame(0, "") + frame(3, "abc"), unsupported + unsupported},
      {"sign the empty message", false, frame(2, ""), signature},
      {"a signature reply is 69 bytes", false, frame(2, ""),
       std::string("\x00\x00\x00\x00\x40", 5) + bytes_text(kRfc8032EmptySignature)},
      {"sign on a threshold share", true, frame(2, "") + frame(2, "m"),
       frame(1, "threshold signature requires a confirmed broker quorum") +
           frame(1, "threshold signature requires a confirmed broker quorum")},
      {"end of stream inside a header", false, frame(1, "") + std::string("\x02\x00\x00", 3),
       frame(0, local_description())},
      {"end of stream inside a payload", false,
       frame(2, "").substr(0, 1) + std::string("\x00\x00\x00\x05"
                                               "ab",
                                               6),
       ""},
  };
  // Every request is written before serving on the same thread, so this relies on the socket
  // buffers holding both the requests and the replies. SHUT_WR gives the broker its end of stream,
  // which lets serve return.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socket_pair();
    ASSERT_TRUE(send_all(p.peer.get(), c.requests));
    ::shutdown(p.peer.get(), SHUT_WR);
    auto served = serve_identity_broker(std::move(p.broker), c.threshold ? threshold_identity() : local_identity());
    EXPECT_TRUE(served) << served.error().message();
    // Reading to the end also shows the broker closed its socket.
    EXPECT_EQ(read_all(p.peer.get()), c.replies);
  }
}

// Serving runs on another thread. FIONREAD on a duplicate of the broker's end shows when each
// single byte has been taken.
TEST(IdentityBroker, HeaderSplitOverSeveralWrites) {
  Pair p = socket_pair();
  auto watch = p.broker.duplicate();  // to see how much the broker has taken
  ASSERT_TRUE(watch);
  auto done = std::async(std::launch::async, [fd = std::move(p.broker)]() mutable {
    return serve_identity_broker(std::move(fd), local_identity());
  });
  const std::string request = frame(2, "");
  for (const char byte : request) {
    ASSERT_TRUE(send_all(p.peer.get(), std::string(1, byte)));
    // Each byte is consumed before the next one is sent, so the broker
    // really sees the header in pieces.
    int queued = 1;
    // Spins until the broker's receive queue is empty.
    while (queued > 0) {
      ASSERT_EQ(::ioctl(watch->get(), FIONREAD, &queued), 0);
      std::this_thread::yield();
    }
  }
  std::string reply(69, '\0');
  ASSERT_TRUE(read_exact(p.peer.get(), reply));
  EXPECT_EQ(reply, frame(0, bytes_text(kRfc8032EmptySignature)));
  // Closing the peer gives the broker end of stream, so the async serve finishes with success.
  p.peer.reset();
  EXPECT_TRUE(done.get());
}

// The check is len > kBrokerFrameLimit, so a payload of exactly the limit is accepted. Serving
// runs on its own thread because a payload this large cannot fit in the socket buffer ahead of the
// read.
TEST(IdentityBroker, FrameLimit) {
  // Exactly 4 MiB is signed.
  {
    Pair p = socket_pair();
    auto done = std::async(std::launch::async, [fd = std::move(p.broker)]() mutable {
      return serve_identity_broker(std::move(fd), local_identity());
    });
    const std::string message(kBrokerFrameLimit, 'z');
    ASSERT_TRUE(send_all(p.peer.get(), frame(2, message)));
    std::string reply(69, '\0');
    ASSERT_TRUE(read_exact(p.peer.get(), reply));
    EXPECT_EQ(reply.substr(0, 5), std::string("\x00\x00\x00\x00\x40", 5));
    // Checks the signature with libsodium against the fixture's public key.
    EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(reply.data() + 5),
                                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                          kRfc8032Public.data()),
              0);
    p.peer.reset();
    EXPECT_TRUE(done.get());
  }
  // One byte more ends the connection before the payload, with no reply.
  {
    Pair p = socket_pair();
    std::string header = frame(2, "");
    header[4] = 0x01;
    header[2] = 0x40;  // 0x00400001 = 4 MiB + 1
    ASSERT_TRUE(send_all(p.peer.get(), header));
    // The size check fails before any payload read. The empty read_all shows both that no reply
    // was sent and that the socket was closed.
    auto served = serve_identity_broker(std::move(p.broker), local_identity());
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), "broker frame too large");
    EXPECT_EQ(served.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(read_all(p.peer.get()), "");
  }
}

// send uses MSG_NOSIGNAL, so writing to a closed peer gives EPIPE instead of raising SIGPIPE. The
// sigpending check confirms that no signal is pending either.
TEST(IdentityBroker, PeerGoneBeforeTheReplyIsAnErrorNotASignal) {
  Pair p = socket_pair();
  ASSERT_TRUE(send_all(p.peer.get(), frame(1, "")));
  p.peer.reset();
  auto served = serve_identity_broker(std::move(p.broker), local_identity());
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().raw_os_error(), EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Whether the peer sees the end of the stream within a generous bound (a
// broker that leaves the stream open makes it wait for ever).
bool peer_reads_end(int fd) {
  // A ten-second poll. recv returning 0 means end of stream.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The duplicate kept in `held` keeps the socket open, so the peer sees the end only because the
// broker shuts the socket down.
TEST(IdentityBroker, EndsTheStreamForThePeerWhileAnotherHolderKeepsItsEnd) {
  struct Case {
    const char* name;
    std::string requests;
    bool half_close;  // the peer shuts down its sending side after the requests
    std::string replies;
  };
  // The length 0x00500000 in the first case is over the limit, so nothing past the header is read.
  const Case cases[] = {
      {"a frame over the limit", std::string("\x02\x00\x50\x00\x00", 5) + "more", false, ""},
      {"the peer's end of stream", frame(1, ""), true, frame(0, local_description())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socket_pair();
    // The launcher keeps a duplicate of the broker's end for the whole launch.
    auto held = p.broker.duplicate();
    ASSERT_TRUE(held);
    ASSERT_TRUE(send_all(p.peer.get(), c.requests));
    if (c.half_close) ::shutdown(p.peer.get(), SHUT_WR);
    (void)serve_identity_broker(std::move(p.broker), local_identity());
    std::string replies(c.replies.size(), '\0');
    ASSERT_TRUE(read_exact(p.peer.get(), replies));
    EXPECT_EQ(replies, c.replies);
    EXPECT_TRUE(peer_reads_end(p.peer.get()));
    // A further request fails at once instead of waiting for a reply.
    if (!c.half_close) {
      // The broker's shutdown makes a further send fail at once.
      EXPECT_FALSE(send_all(p.peer.get(), frame(1, "")));
    }
  }
}

TEST(IdentityBroker, ClosesItsSocketOnEveryReturn) {
  // A normal end and a size error.
  const std::string too_big = std::string("\x02\xff\xff\xff\xff", 5);
  for (const std::string& input : {std::string(), too_big}) {
    Pair p = socket_pair();
    // The number is saved before the move so it can be probed after serve returns.
    const int number = p.broker.get();
    ASSERT_TRUE(send_all(p.peer.get(), input));
    ::shutdown(p.peer.get(), SHUT_WR);
    (void)serve_identity_broker(std::move(p.broker), local_identity());
    // On a closed descriptor, F_GETFD fails with EBADF. This holds only if nothing reopens the
    // same number in between.
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

}  // namespace
}  // namespace vemo::identity

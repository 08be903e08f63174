/*
 * Tests for decoding threshold device shares and for the texts of threshold errors. They check
 * that the fixture vectors agree with each other, and that decode_device_share_envelope accepts
 * participant two's envelope. A table of altered envelopes must each be rejected with an exact
 * error text or decoded. Each ThresholdError variant must render its message. A moved-from key
 * package must zero its signing share. Every table case starts from a default Parts, mutates it,
 * serializes and frames both packages through envelope, applies an optional byte-level edit last,
 * and decodes against the case's expected total.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "signing_fixtures.h"
#include "vemo/identity/threshold.h"

namespace vemo::identity {
namespace {

using namespace test;

// A point of order 8, and G plus it: on the curve, outside the prime-order
// subgroup.
const Bytes32 kOrder8 = b32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
// Builds a point on the curve that has both a prime-order part and a small-order part, so tests
// can check that a subgroup check is made and not only a small-order check.
Bytes32 mixed_point() {
  Bytes32 g = times_base(identifier(1));
  Bytes32 out{};
  // The test process aborts rather than hand a meaningless point to the cases if the addition
  // rejects its inputs.
  if (crypto_core_ed25519_add(out.data(), g.data(), kOrder8.data()) != 0) std::abort();
  return out;
}
const Bytes32 kIdentityPoint = identifier(1);  // 01 00 .. 00 encodes the neutral element
// l, and l + 1 (both not canonical scalars).
const Bytes32 kOrderL = b32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(ThresholdRfc9591, VectorsAreConsistent) {
  // The fixtures' shares are f(i) = secret + coefficient * i, and the group
  // key is secret * G; a typo in a vector shows here rather than as a
  // mysterious mismatch further down.
  EXPECT_EQ(times_base(kGroupSecret), kGroupPublic);
  // Recomputes each share for identifiers 1 to 3 as secret + coefficient * i, using scalar
  // arithmetic modulo l, and compares it with kShares[i - 1].
  for (unsigned i = 1; i <= 3; ++i) {
    Bytes32 t{}, share{};
    crypto_core_ed25519_scalar_mul(t.data(), kCoefficient.data(), identifier(i).data());
    crypto_core_ed25519_scalar_add(share.data(), kGroupSecret.data(), t.data());
    EXPECT_EQ(share, kShares[i - 1]) << "share " << i;
  }
}

TEST(ThresholdEnvelope, DecodesParticipantTwo) {
  // The caller's expected total is 3, matching the 2-of-3 fixtures; the mutation table shows that
  // other totals are rejected.
  auto share = decode_device_share_envelope(share_two_envelope(), 3);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(share->threshold, 2);
  EXPECT_EQ(share->total_shares, 3);
  EXPECT_EQ(share->share_index, 2);
  EXPECT_EQ(share->group_public_key, kGroupPublic);
  EXPECT_EQ(share->key_package.signing_share, kShares[1]);
  EXPECT_EQ(share->key_package.verifying_share, verifying_share(2));
  EXPECT_EQ(share->public_key_package.verifying_shares.size(), 3u);
  EXPECT_EQ(share->public_key_package.min_signers, std::optional<std::uint16_t>(2));
}

// Inputs of one table case. `key` and `pub` are serialized separately. `a` and `b`, when set, are
// given to envelope as the declared lengths of the two slices, so a declared length can disagree
// with the real bytes.
struct Parts {
  KeyFields key;
  PublicFields pub;
  std::optional<std::uint32_t> a;
  std::optional<std::uint32_t> b;
  std::function<void(ByteVec&)> finish;  // applied to the whole envelope last
};

// Each expected string is the full message text, so a case fails if the decoder rejects for a
// different reason than the one the case targets.
TEST(ThresholdEnvelope, Mutations) {
  const std::string deser = "FROST internal error: Error deserializing value.";
  const std::string invalid = "FROST internal error: invalid device-share envelope";
  const std::string length = "FROST internal error: device-share envelope length mismatch";
  const std::string metadata = "FROST internal error: invalid threshold device-share metadata";
  const std::string disagree = "FROST internal error: device share and public package disagree";
  const std::string ok = "";

  struct Case {
    const char* name;
    std::function<void(Parts&)> mutate;
    std::string expected;  // "" decodes
    std::uint16_t total = 3;
  };
  const Case cases[] = {
      {"as written", [](Parts&) {}, ok},
      // Framing.
      {"15 bytes", [](Parts& p) { p.finish = [](ByteVec& e) { e.resize(15); }; }, invalid},
      {"eighth magic byte not zero", [](Parts& p) { p.finish = [](ByteVec& e) { e[7] = '!'; }; }, invalid},
      {"A = 65537 with the length adding up",
       [](Parts& p) {
         // Pads the key slice to exactly 65537 bytes so that only the size bound on A can reject
         // it. The next case shows that 65536 is still accepted.
         p.key.trailing.assign(65'537 - p.key.bytes().size(), 0);
         p.a = 65'537;
       },
       length},
      {"A = 65536 is within the bound", [](Parts& p) { p.key.trailing.assign(65'536 - p.key.bytes().size(), 0); }, ok},
      {"one byte after the public package", [](Parts& p) { p.finish = [](ByteVec& e) { e.push_back(0); }; }, length},
      {"huge A, small B: the sum must not wrap",
       [](Parts& p) {
         // With a 32-bit sum, 0xFFFFFFF0 plus a small B could wrap to a value that fits. The
         // envelope is cut to 32 bytes, so a correct check must report a length mismatch.
         p.a = 0xFFFFFFF0u;
         p.finish = [](ByteVec& e) { e.resize(32); };
       },
       length},
      {"B larger than what follows", [](Parts& p) { p.b = static_cast<std::uint32_t>(p.pub.bytes().size() + 1); },
       length},
      // Headers of either package.
      {"key package version 1", [](Parts& p) { p.key.header[0] = 0x01; }, deser},
      {"key package of another ciphersuite", [](Parts& p) { p.key.header[4] = 0xdb; }, deser},
      {"public package version 1", [](Parts& p) { p.pub.header[0] = 0x01; }, deser},
      {"public package of another ciphersuite", [](Parts& p) { p.pub.header[1] = 0x00; }, deser},
      // Scalars.
      {"identifier 0", [](Parts& p) { p.key.identifier = Bytes32{}; }, deser},
      {"identifier l", [](Parts& p) { p.key.identifier = kOrderL; }, deser},
      {"signing share l", [](Parts& p) { p.key.signing_share = kOrderL; }, deser},
      {"map identifier 0", [](Parts& p) { p.pub.entries[0].first = Bytes32{}; }, deser},
      // Points.
      {"verifying share is the identity", [](Parts& p) { p.key.verifying_share = kIdentityPoint; }, deser},
      {"verifying share of small order", [](Parts& p) { p.key.verifying_share = kOrder8; }, deser},
      {"verifying share outside the subgroup", [](Parts& p) { p.key.verifying_share = mixed_point(); }, deser},
      {"group key is the identity", [](Parts& p) { p.key.verifying_key = kIdentityPoint; }, deser},
      {"public group key of small order", [](Parts& p) { p.pub.verifying_key = kOrder8; }, deser},
      {"map share outside the subgroup", [](Parts& p) { p.pub.entries[2].second = mixed_point(); }, deser},
      // Varints.
      {"min_signers written overlong",
       [](Parts& p) {
         // Little-endian base-128 with continuation bits: 0x82 gives 2, then 0x80 and 0x00 add
         // zeros. The overlong value 2 is accepted.
         p.key.min_signers = {0x82, 0x80, 0x00};
       },
       ok},
      {"min_signers last byte beyond 16 bits",
       [](Parts& p) {
         // 2 + (4 << 14) = 65538, which does not fit in 16 bits, so the decoder must reject it
         // rather than truncate it.
         p.key.min_signers = {0x82, 0x80, 0x04};
       },
       deser},
      {"min_signers in four bytes",
       [](Parts& p) {
         // A 16-bit value never needs more than three bytes, so a fourth byte is rejected even
         // though it adds nothing.
         p.key.min_signers = {0x82, 0x80, 0x80, 0x00};
       },
       deser},
      {"min_signers cut off", [](Parts& p) { p.key.min_signers = {0x82}; }, deser},
      {"map count written overlong",
       [](Parts& p) {
         // The overlong encoding of 3 is accepted, the same as for min_signers.
         p.pub.count = ByteVec{0x83, 0x80, 0x00};
       },
       ok},
      {"map count of 2^63 runs out of bytes",
       [](Parts& p) { p.pub.count = ByteVec{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}; }, deser},
      {"map count beyond 64 bits",
       [](Parts& p) { p.pub.count = ByteVec{0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}; }, deser},
      {"map count in eleven bytes",
       [](Parts& p) { p.pub.count = ByteVec{0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}; },
       deser},
      // The map keeps the last entry of an identifier.
      {"duplicate entry, the right one last",
       [](Parts& p) {
         // The wrong entry for identifier 2 is inserted before the correct one, so the later,
         // correct entry wins and decoding succeeds.
         p.pub.entries.insert(p.pub.entries.begin() + 1, {identifier(2), verifying_share(1)});
       },
       ok},
      {"duplicate entry, a wrong one last",
       [](Parts& p) {
         // Appended last, the wrong share for identifier 2 replaces the correct one and disagrees
         // with the key package.
         p.pub.entries.push_back({identifier(2), verifying_share(1)});
       },
       disagree},
      {"duplicates leave too few distinct entries",
       [](Parts& p) {
         // Identifier 1 now appears twice, which leaves 2 distinct entries against a total of 3.
         p.pub.entries[2] = {identifier(1), verifying_share(1)};
       },
       disagree},
      // The public package's optional minimum.
      {"public min_signers missing", [](Parts& p) { p.pub.min_signers.clear(); }, disagree},
      {"public min_signers none", [](Parts& p) { p.pub.min_signers = {0x00}; }, disagree},
      {"public min_signers tag 2",
       [](Parts& p) {
         // The optional minimum is written as a tag (0x00 none, 0x01 some) followed by a varint.
         // Tag 2 is malformed, unlike an absent or none value, which parse and then disagree.
         p.pub.min_signers = {0x02, 0x02};
       },
       deser},
      {"public min_signers other than the key's",
       [](Parts& p) {
         p.pub.min_signers = {0x01, 0x03};
       },
       disagree},
      {"public min_signers tag without a value", [](Parts& p) { p.pub.min_signers = {0x01}; }, deser},
      // Truncation and what follows a package inside its slice.
      {"truncated key package", [](Parts& p) { p.key.min_signers.clear(); }, deser},
      {"map count beyond its entries", [](Parts& p) { p.pub.count = varint(4); }, deser},
      {"bytes after the key package inside its slice", [](Parts& p) { p.key.trailing = {0xAA}; }, ok},
      // Metadata against the caller's total.
      {"2 of 3 with an expected total of 2", [](Parts&) {}, disagree, 2},
      {"2 of 3 with an expected total of 1", [](Parts&) {}, metadata, 1},
      {"1 of N key package",
       [](Parts& p) {
         // Sets a threshold of 1 in both packages so that they agree with each other, leaving only
         // the metadata rule to reject the 1-of-N share.
         p.key.min_signers = varint(1);
         p.pub.min_signers = {0x01, 0x01};
       },
       metadata},
      {"no map entry for the share",
       [](Parts& p) {
         p.pub.entries[1] = {identifier(4), verifying_share(2)};
       },
       disagree},
      {"public group key differs", [](Parts& p) { p.pub.verifying_key = verifying_share(1); }, disagree},
      {"map share differs from the key's", [](Parts& p) { p.pub.entries[1].second = verifying_share(3); }, disagree},
      {"identifier 4 in a 2-of-3 group",
       [](Parts& p) {
         // Identifiers in both packages agree on 4, so the only failure left is the index above
         // total_shares. That error is not prefixed with the FROST text.
         p.key.identifier = identifier(4);
         p.pub.entries[1] = {identifier(4), verifying_share(2)};
       },
       "invalid share index: 4 (must be 1..=total_shares)"},
  };
  // Each case builds a fresh Parts, so mutations never leak between cases; SCOPED_TRACE names the
  // failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    c.mutate(p);
    // The byte-level finish step runs after framing, so it can damage framing that envelope would
    // otherwise write consistently.
    ByteVec e = envelope(p.key.bytes(), p.pub.bytes(), p.a, p.b);
    if (p.finish) p.finish(e);
    auto share = decode_device_share_envelope(e, c.total);
    if (c.expected.empty()) {
      ASSERT_TRUE(share) << share.error().message();
      // The identifiers are small little-endian scalars, so their first byte equals the
      // participant index.
      EXPECT_EQ(share->share_index, p.key.identifier[0]);
      EXPECT_EQ(share->threshold, 2);
    } else {
      ASSERT_FALSE(share);
      EXPECT_EQ(share.error().message(), c.expected);
    }
  }
}

// Each variant must produce exactly its prefix followed by its fields. Numeric pairs print as
// "have, need" or "t of n".
TEST(ThresholdError, Texts) {
  struct Case {
    ThresholdError error;
    std::string text;
  };
  const Case cases[] = {
      {threshold_error::Frost{"x"}, "FROST internal error: x"},
      {threshold_error::InvalidShareIndex{9}, "invalid share index: 9 (must be 1..=total_shares)"},
      {threshold_error::InvalidThreshold{3, 2}, "invalid threshold parameters: 3 of 2"},
      {threshold_error::NotEnoughPartials{1, 2}, "not enough partial signatures: have 1, need 2"},
      {threshold_error::DkgMisuse{"round 2 before round 1"}, "DKG state machine misuse: round 2 before round 1"},
      {threshold_error::RecoveryMnemonic{"bad word"}, "recovery-share mnemonic could not be decoded: bad word"},
      {threshold_error::RecoveryMetadata{"index"}, "recovery-share metadata mismatch: index"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// The moved-to package keeps the share, and the source's signing share must read as all zeros
// afterwards.
TEST(ThresholdEnvelope, KeyPackageWipesItsShareWhenMovedFrom) {
  auto share = decode_device_share_envelope(share_two_envelope(), 3);
  ASSERT_TRUE(share) << share.error().message();
  frost::KeyPackage moved = std::move(share->key_package);
  EXPECT_EQ(moved.signing_share, kShares[1]);
  EXPECT_EQ(share->key_package.signing_share, Bytes32{});  // NOLINT: reading the moved-from object is the point
}

}  // namespace
}  // namespace vemo::identity

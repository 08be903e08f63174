#pragma once
// Key material for the signing tests: RFC 8032 test 1 for Ed25519, and the
// FROST(Ed25519, SHA-512) 2-of-3 vectors of RFC 9591 written into key
// packages and device-share envelopes field by field, so a test can break
// exactly one field.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "vemo/identity/record.h"
#include "vemo/identity/threshold.h"

namespace vemo::identity::test {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec from_hex(std::string_view hex) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes32 b32(std::string_view hex) {
  const ByteVec v = from_hex(hex);
  Bytes32 out{};
  std::copy_n(v.begin(), 32, out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) { return text::to_hex(bytes); }

// RFC 8032, section 7.1, test 1: the empty message.
inline const Bytes32 kRfc8032Seed = b32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
inline const Bytes32 kRfc8032Public = b32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
inline const std::string kRfc8032EmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// The record of a single-device identity of that key pair, as the store
// writes it; a shorter `seed_len` keeps only the first bytes of the seed.
inline std::string rfc8032_record_json(std::size_t seed_len = 32) {
  IdentityRecord r;
  r.display_name = "Ada";
  r.avatar_color = {1, 2, 3};
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key = kRfc8032Public;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.secret_bytes.assign(kRfc8032Seed.begin(), kRfc8032Seed.begin() + seed_len);
  r.schema_version = 1;
  auto json = to_pretty_json(r);
  if (!json) std::abort();
  return std::string(as_text(*json));
}

// RFC 9591, FROST(Ed25519, SHA-512): 2 of 3.
inline const Bytes32 kGroupSecret = b32("7b1c33d3f5291d85de664833beb1ad469f7fb6025a0ec78b3a790c6e13a98304");
inline const Bytes32 kGroupPublic = b32("15d21ccd7ee42959562fc8aa63224c8851fb3ec85a3faf66040d380fb9738673");
inline const Bytes32 kCoefficient = b32("178199860edd8c62f5212ee91eff1295d0d670ab4ed4506866bae57e7030b204");
inline const std::array<Bytes32, 3> kShares = {
    b32("929dcc590407aae7d388761cddb0c0db6f5627aea8e217f4a033f2ec83d93509"),
    b32("a91e66e012e4364ac9aaa405fcafd370402d9859f7b6685c07eed76bf409e80d"),
    b32("d3cb090a075eb154e82fdb4b3cb507f110040905468bb9c46da8bdea643a9a02"),
};

inline Bytes32 identifier(unsigned i) {
  Bytes32 id{};
  id[0] = static_cast<std::uint8_t>(i);
  id[1] = static_cast<std::uint8_t>(i >> 8);
  return id;
}

inline Bytes32 times_base(const Bytes32& scalar) {
  Bytes32 p{};
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar.data()) != 0) std::abort();
  return p;
}

// The verifying share of participant i (1-based): share_i times G.
inline Bytes32 verifying_share(unsigned i) { return times_base(kShares.at(i - 1)); }

inline ByteVec varint(std::uint64_t v) {
  ByteVec out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

inline const ByteVec kHeader = {0x00, 0xb1, 0x69, 0xf0, 0xda};

struct KeyFields {
  ByteVec header = kHeader;
  Bytes32 identifier = test::identifier(2);
  Bytes32 signing_share = kShares[1];
  Bytes32 verifying_share = test::verifying_share(2);
  Bytes32 verifying_key = kGroupPublic;
  ByteVec min_signers = varint(2);
  ByteVec trailing;  // inside the key package slice

  ByteVec bytes() const {
    ByteVec out = header;
    for (const auto* f : {&identifier, &signing_share, &verifying_share, &verifying_key}) {
      out.insert(out.end(), f->begin(), f->end());
    }
    out.insert(out.end(), min_signers.begin(), min_signers.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  }
};

struct PublicFields {
  ByteVec header = kHeader;
  std::optional<ByteVec> count;  // nullopt: the number of entries
  std::vector<std::pair<Bytes32, Bytes32>> entries = {
      {identifier(1), verifying_share(1)}, {identifier(2), verifying_share(2)}, {identifier(3), verifying_share(3)}};
  Bytes32 verifying_key = kGroupPublic;
  ByteVec min_signers = {0x01, 0x02};  // Some(2); empty leaves the field out

  ByteVec bytes() const {
    ByteVec out = header;
    const ByteVec n = count.value_or(varint(entries.size()));
    out.insert(out.end(), n.begin(), n.end());
    for (const auto& [id, share] : entries) {
      out.insert(out.end(), id.begin(), id.end());
      out.insert(out.end(), share.begin(), share.end());
    }
    out.insert(out.end(), verifying_key.begin(), verifying_key.end());
    out.insert(out.end(), min_signers.begin(), min_signers.end());
    return out;
  }
};

inline void put_be32(ByteVec& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// "VMOFRS2\0", the two lengths (the real ones unless overridden), the two
// packages.
inline ByteVec envelope(const ByteVec& key, const ByteVec& pub, std::optional<std::uint32_t> a = std::nullopt,
                        std::optional<std::uint32_t> b = std::nullopt) {
  ByteVec out = {'V', 'M', 'O', 'F', 'R', 'S', '2', 0};
  put_be32(out, a.value_or(static_cast<std::uint32_t>(key.size())));
  put_be32(out, b.value_or(static_cast<std::uint32_t>(pub.size())));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

// Participant 2's share of the RFC 9591 group, as a producer writes it.
inline ByteVec share_two_envelope() { return envelope(KeyFields{}.bytes(), PublicFields{}.bytes()); }

}  // namespace vemo::identity::test

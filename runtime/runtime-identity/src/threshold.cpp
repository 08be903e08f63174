#include "vemo/identity/threshold.h"

#include <algorithm>

#include <sodium.h>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "vemo/identity/secret_bytes.h"

namespace vemo::identity {

namespace frost {

KeyPackage::KeyPackage(KeyPackage&& o) noexcept
    : identifier(o.identifier),
      signing_share(o.signing_share),
      verifying_share(o.verifying_share),
      verifying_key(o.verifying_key),
      min_signers(o.min_signers) {
  o.wipe_secret();
}

KeyPackage& KeyPackage::operator=(KeyPackage&& o) noexcept {
  if (this != &o) {
    identifier = o.identifier;
    signing_share = o.signing_share;
    verifying_share = o.verifying_share;
    verifying_key = o.verifying_key;
    min_signers = o.min_signers;
    o.wipe_secret();
  }
  return *this;
}

KeyPackage::~KeyPackage() { wipe_secret(); }

void KeyPackage::wipe_secret() { wipe(signing_share.data(), signing_share.size()); }

namespace {

// The ciphersuite's short id: CRC-32 of "FROST-ED25519-SHA512-v1", big-endian.
constexpr std::uint8_t kSuiteId[4] = {0xb1, 0x69, 0xf0, 0xda};
constexpr std::uint8_t kVersion = 0x00;

// The group order l, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Reads the compact form front to back. The first shortfall or bad value
// marks the reader failed; every later read then yields zeros, and the caller
// turns a failed reader into the one deserialisation error.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  bool at_end() const { return !ok_ || pos_ == bytes_.size(); }

  std::uint8_t byte() {
    if (!ok_ || pos_ >= bytes_.size()) {
      fail();
      return 0;
    }
    return bytes_[pos_++];
  }

  void fixed(std::uint8_t* out, std::size_t n) {
    if (!ok_ || bytes_.size() - pos_ < n) {
      fail();
      std::fill_n(out, n, 0);
      return;
    }
    std::copy_n(bytes_.data() + pos_, n, out);
    pos_ += n;
  }

  // LEB128 of at most `max_bytes` bytes whose last byte may carry only the
  // bits the type has left; longer encodings of a small value are fine.
  std::uint64_t varint(unsigned bits) {
    const unsigned max_bytes = (bits + 6) / 7;
    const std::uint8_t last_max = static_cast<std::uint8_t>((1u << (bits % 7)) - 1);
    std::uint64_t out = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      const std::uint8_t b = byte();
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!ok_) return 0;
      if ((b & 0x80) == 0) {
        if (i == max_bytes - 1 && b > last_max) fail();
        return ok_ ? out : 0;
      }
    }
    fail();
    return 0;
  }

  void header() {
    if (byte() != kVersion) fail();
    std::uint8_t suite[4];
    fixed(suite, 4);
    if (!std::equal(suite, suite + 4, kSuiteId)) fail();
  }

  Bytes32 scalar() {
    Bytes32 s;
    fixed(s.data(), s.size());
    if (!canonical_scalar(s)) {
      wipe(s.data(), s.size());
      fail();
    }
    return s;
  }

  Bytes32 identifier() {
    Bytes32 s = scalar();
    if (std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; })) fail();
    return s;
  }

  // Canonical, on the curve, in the prime-order subgroup and not of small
  // order (the identity included).
  Bytes32 point() {
    Bytes32 p;
    fixed(p.data(), p.size());
    if (ok_ && crypto_core_ed25519_is_valid_point(p.data()) != 1) fail();
    return p;
  }

private:
  static bool canonical_scalar(const Bytes32& s) {
    for (int i = 31; i >= 0; --i) {
      if (s[i] != kOrder[i]) return s[i] < kOrder[i];
    }
    return false;  // equal to l
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

std::expected<KeyPackage, std::string> decode_key_package(std::span<const std::uint8_t> bytes) {
  KeyPackage kp;
  Reader r(bytes);
  r.header();
  kp.identifier = r.identifier();
  kp.signing_share = r.scalar();
  kp.verifying_share = r.point();
  kp.verifying_key = r.point();
  kp.min_signers = static_cast<std::uint16_t>(r.varint(16));
  if (!r.ok()) return std::unexpected(std::string(kDeserializeError));  // kp wipes its share
  return kp;
}

std::expected<PublicKeyPackage, std::string> decode_public_key_package(std::span<const std::uint8_t> bytes) {
  PublicKeyPackage pk;
  Reader r(bytes);
  r.header();
  // The count comes off the wire: entries are read one by one and nothing
  // is reserved for it, so a huge count just runs out of bytes.
  const std::uint64_t count = r.varint(64);
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
    const Bytes32 id = r.identifier();
    const Bytes32 share = r.point();
    if (r.ok()) pk.verifying_shares.insert_or_assign(id, share);
  }
  pk.verifying_key = r.point();
  // Older producers end the package before this field.
  if (!r.at_end()) {
    switch (r.byte()) {
      case 0: break;
      case 1: pk.min_signers = static_cast<std::uint16_t>(r.varint(16)); break;
      default: r.fail(); break;
    }
  }
  if (!r.ok()) return std::unexpected(std::string(kDeserializeError));
  return pk;
}

}  // namespace frost

namespace {

constexpr std::uint8_t kMagic[8] = {'V', 'M', 'O', 'F', 'R', 'S', '2', 0};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

ThresholdError frost_error(const char* text) { return threshold_error::Frost{text}; }

}  // namespace

std::string ThresholdError::message() const {
  using namespace threshold_error;
  return std::visit(
      Overloaded{
          [](const Frost& e) { return fmt::format("FROST internal error: {}", e.text); },
          [](const InvalidShareIndex& e) {
            return fmt::format("invalid share index: {} (must be 1..=total_shares)", e.index);
          },
          [](const InvalidThreshold& e) {
            return fmt::format("invalid threshold parameters: {} of {}", e.threshold, e.total);
          },
          [](const NotEnoughPartials& e) {
            return fmt::format("not enough partial signatures: have {}, need {}", e.have, e.need);
          },
          [](const DkgMisuse& e) { return fmt::format("DKG state machine misuse: {}", e.text); },
          [](const CanonicalBytes& e) {
            return fmt::format("canonical-bytes encoding failed: compact serializer could not {}: {}",
                               e.deserializing ? "deserialize" : "serialize", e.text);
          },
          [](const RecoveryMnemonic& e) {
            return fmt::format("recovery-share mnemonic could not be decoded: {}", e.text);
          },
          [](const RecoveryMetadata& e) { return fmt::format("recovery-share metadata mismatch: {}", e.text); },
      },
      v_);
}

std::expected<DeviceShare, ThresholdError> decode_device_share_envelope(std::span<const std::uint8_t> bytes,
                                                                        std::uint16_t total) {
  if (bytes.size() < 16 || !std::equal(kMagic, kMagic + 8, bytes.data())) {
    return std::unexpected(frost_error("invalid device-share envelope"));
  }
  // In 64 bits, so two lengths near 2^32 cannot wrap into a small sum.
  const std::uint64_t a = be32(bytes.data() + 8);
  const std::uint64_t b = be32(bytes.data() + 12);
  if (a > kEnvelopePackageLimit || b > kEnvelopePackageLimit || bytes.size() != 16 + a + b) {
    return std::unexpected(frost_error("device-share envelope length mismatch"));
  }

  auto key = frost::decode_key_package(bytes.subspan(16, a));
  if (!key) return std::unexpected(threshold_error::Frost{key.error()});
  // From here on `key` wipes its signing share whenever it goes out of scope.
  auto pub = frost::decode_public_key_package(bytes.subspan(16 + a));
  if (!pub) return std::unexpected(threshold_error::Frost{pub.error()});

  const std::uint16_t m = key->min_signers;
  if (m < 2 || m > total) return std::unexpected(frost_error("invalid threshold device-share metadata"));

  const auto entry = pub->verifying_shares.find(key->identifier);
  const bool agree = pub->min_signers == m && pub->verifying_shares.size() == total &&
                     pub->verifying_key == key->verifying_key && entry != pub->verifying_shares.end() &&
                     entry->second == key->verifying_share;
  if (!agree) return std::unexpected(frost_error("device share and public package disagree"));

  // The group key's encoding is its 32 compressed bytes; nothing here can
  // make it another length.
  const Bytes32 group = key->verifying_key;

  const std::uint16_t index =
      static_cast<std::uint16_t>(key->identifier[0] | (static_cast<std::uint16_t>(key->identifier[1]) << 8));
  if (index < 1 || index > total) return std::unexpected(threshold_error::InvalidShareIndex{index});

  DeviceShare share;
  share.key_package = std::move(*key);
  share.public_key_package = std::move(*pub);
  share.threshold = m;
  share.total_shares = total;
  share.share_index = index;
  share.group_public_key = group;
  return share;
}

}  // namespace vemo::identity

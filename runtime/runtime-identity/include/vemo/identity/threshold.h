#pragma once
// Threshold (FROST over Ed25519) device shares: the key packages in their
// compact binary form, the envelope that carries one device's share with the
// group's public data, and the errors of reading them.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vemo::identity {

using Bytes32 = std::array<std::uint8_t, 32>;

namespace frost {

// This device's share. The signing share is secret and is wiped on drop.
class KeyPackage {
public:
  KeyPackage() = default;
  KeyPackage(const KeyPackage&) = delete;
  KeyPackage& operator=(const KeyPackage&) = delete;
  KeyPackage(KeyPackage&& o) noexcept;
  KeyPackage& operator=(KeyPackage&& o) noexcept;
  ~KeyPackage();

  Bytes32 identifier{};  // canonical little-endian scalar, never zero
  Bytes32 signing_share{};
  Bytes32 verifying_share{};
  Bytes32 verifying_key{};
  std::uint16_t min_signers = 0;

  void wipe_secret();
};

struct PublicKeyPackage {
  // Identifier to verifying share; a repeated identifier keeps the last.
  std::map<Bytes32, Bytes32> verifying_shares;
  Bytes32 verifying_key{};
  std::optional<std::uint16_t> min_signers;
};

// The deserialiser's one failure text, whatever went wrong.
inline constexpr const char* kDeserializeError = "Error deserializing value.";

// The compact form: version 0, the ciphersuite's short id, then the fields.
// Trailing bytes after a package are not looked at. Failures carry
// kDeserializeError.
std::expected<KeyPackage, std::string> decode_key_package(std::span<const std::uint8_t> bytes);
std::expected<PublicKeyPackage, std::string> decode_public_key_package(std::span<const std::uint8_t> bytes);

}  // namespace frost

namespace threshold_error {
struct Frost {
  std::string text;
};
struct InvalidShareIndex {
  std::uint16_t index;
};
struct InvalidThreshold {
  std::uint16_t threshold;
  std::uint16_t total;
};
struct NotEnoughPartials {
  std::size_t have;
  std::size_t need;
};
struct DkgMisuse {
  const char* text;
};
// A failure of the compact serialiser: which way it failed and its text.
struct CanonicalBytes {
  bool deserializing;
  std::string text;
};
struct RecoveryMnemonic {
  std::string text;
};
struct RecoveryMetadata {
  const char* text;
};
}  // namespace threshold_error

class ThresholdError {
public:
  using Variant =
      std::variant<threshold_error::Frost, threshold_error::InvalidShareIndex, threshold_error::InvalidThreshold,
                   threshold_error::NotEnoughPartials, threshold_error::DkgMisuse, threshold_error::CanonicalBytes,
                   threshold_error::RecoveryMnemonic, threshold_error::RecoveryMetadata>;
  template <typename T>
  ThresholdError(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

struct DeviceShare {
  frost::KeyPackage key_package;
  frost::PublicKeyPackage public_key_package;
  std::uint16_t threshold = 0;
  std::uint16_t total_shares = 0;
  std::uint16_t share_index = 0;
  Bytes32 group_public_key{};
};

inline constexpr std::size_t kEnvelopePackageLimit = 65'536;

// "VMOFRS2\0", A and B (big-endian), the key package (A bytes) and the
// public key package (B bytes), checked against `total` shares.
std::expected<DeviceShare, ThresholdError> decode_device_share_envelope(std::span<const std::uint8_t> bytes,
                                                                        std::uint16_t total);

}  // namespace vemo::identity

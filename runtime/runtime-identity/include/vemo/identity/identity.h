#pragma once
// Signing identities built from records, the secure step that moves a
// record's inline secret into a secret provider, and signing.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/fd.h"
#include "vemo/identity/errors.h"
#include "vemo/identity/io_failure.h"
#include "vemo/identity/record.h"
#include "vemo/identity/secret_bytes.h"
#include "vemo/identity/secret_provider.h"
#include "vemo/identity/threshold.h"

namespace vemo::identity {

using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key (RFC 8032), kept as libsodium's seed-and-public-key
// form. Moving it or dropping it wipes the source.
class SigningKey {
public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  SigningKey(SigningKey&& o) noexcept;
  SigningKey& operator=(SigningKey&& o) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  Bytes32 public_key() const;
  Signature sign(std::span<const std::uint8_t> message) const;

private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> sk_{};
};

struct IdentitySigner {
  // Absent key: a public-only identity, which cannot sign.
  struct Local {
    std::optional<SigningKey> key;
  };
  struct ThresholdShare {
    frost::KeyPackage key_package;
    frost::PublicKeyPackage public_key_package;
  };
  // Signers behind another process; this system never builds them and
  // refuses to sign through them.
  struct RemoteService {
    UniqueFd fd;
  };
  struct RemoteBroker {
    UniqueFd fd;
  };
  std::variant<Local, ThresholdShare, RemoteService, RemoteBroker> v = Local{};
};

// Move-only; its secret material lives in the signer, which wipes it on drop
// and on move.
class Identity {
public:
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::string& display_name() const { return display_name_; }
  const IdentitySigner& signer() const { return signer_; }
  const Bytes32& group_public_key() const { return group_public_key_; }
  std::uint16_t threshold() const { return threshold_; }
  std::uint16_t total_shares() const { return total_shares_; }
  std::uint16_t share_index() const { return share_index_; }
  // True exactly when a local Ed25519 signing key is held.
  bool single_device() const { return single_device_; }
  const std::array<std::uint8_t, 3>& avatar_color() const { return avatar_color_; }

private:
  Identity() = default;
  friend std::expected<Identity, ServiceClientError> build_identity(IdentityRecord record,
                                                                    std::optional<SecretBytes> secret);
  std::string display_name_;
  IdentitySigner signer_;
  Bytes32 group_public_key_{};
  std::uint16_t threshold_ = 0;
  std::uint16_t total_shares_ = 0;
  std::uint16_t share_index_ = 0;
  bool single_device_ = false;
  std::array<std::uint8_t, 3> avatar_color_{};
};

// Checks the record against its secret (the given one, else the record's
// inline bytes) and builds the identity.
std::expected<Identity, ServiceClientError> build_identity(IdentityRecord record, std::optional<SecretBytes> secret);

// Reads a record privately and builds it, a secured record with the secret
// its provider holds. Takes no lock and writes nothing.
std::expected<Identity, ServiceClientError> load_identity(std::filesystem::path path);

// Moves the inline secret of `<root>/<id>.json` into a secret provider under
// the store's lifecycle lock; a secured record is only verified. True: the
// secret is with the key-file provider.
std::expected<bool, IoFailure> secure_identity(const std::filesystem::path& root, std::string_view id);
// The same for a record path, without the lock.
std::expected<bool, IoFailure> secure_identity_file(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);
// One attempt with one provider: store the secret, then rewrite the record
// to name it; a failed rewrite takes back what this attempt stored.
std::expected<bool, IoFailure> secure_with_provider(const std::filesystem::path& path, SecretProvider& provider);

// Pure Ed25519 over the message; every other signer refuses.
std::expected<Signature, IoFailure> sign_with_identity(const Identity& identity, std::span<const std::uint8_t> message);

}  // namespace vemo::identity

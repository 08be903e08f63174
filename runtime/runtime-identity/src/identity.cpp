/*
 * Turns a stored identity record and its secret into a usable Identity, moves inline secrets out
 * of records into a secret provider, and signs with whatever signer an identity ended up with.
 * load_identity reads and parses the record, fetches the secret from the provider its reference
 * names when there is one, and hands both to build_identity, which checks the secret against the
 * public data the record claims. secure_identity takes the root lock, then secure_identity_file
 * either migrates a schema-1 record or verifies a secured one. A true result means the key-file
 * provider holds the secret; false covers other providers and records with nothing to move.
 */
#include "vemo/identity/identity.h"

#include <sodium.h>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "vemo/identity/store.h"

namespace vemo::identity {

namespace {

// libsodium is thread-safe once initialised; sodium_init may be called any
// number of times.
void ensure_sodium() {
  // sodium_init returns 0 on first success and 1 when already initialised, so only a negative
  // result counts as failure, and that ends the process.
  if (sodium_init() < 0) std::abort();
}

// Wraps an identity-level error in the client error type that build_identity and load_identity
// return.
ServiceClientError from(IdentityError e) { return ServiceClientError::from_identity_error(e); }

}  // namespace

// Derives the Ed25519 pair from the 32-byte seed and keeps only libsodium's secret key;
// public_key() recovers the public half from it, so the pk array is discarded.
SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, key.sk_.data(), seed.data());
  return key;
}

// Moves copy the key bytes and then zero the source, so after a move the key lives in one object
// only; a moved-from key signs with zeros, as the test shows.
SigningKey::SigningKey(SigningKey&& o) noexcept : sk_(o.sk_) { wipe(o.sk_.data(), o.sk_.size()); }

// Without the self-check a self-move would wipe the key it had just copied.
SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  if (this != &o) {
    sk_ = o.sk_;
    wipe(o.sk_.data(), o.sk_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(sk_.data(), sk_.size()); }

Bytes32 SigningKey::public_key() const {
  Bytes32 pk;
  // libsodium's secret key carries the public half, so this reads it out rather than deriving it
  // again.
  crypto_sign_ed25519_sk_to_pk(pk.data(), sk_.data());
  return pk;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

// Prefers the given secret over the inline one, copies the public fields, then settles the signer.
// An empty secret is accepted only where the record needs none, and then the signer stays at its
// default, which sign_with_identity refuses with the orchestrator message.
std::expected<Identity, ServiceClientError> build_identity(IdentityRecord record, std::optional<SecretBytes> secret) {
  // Both `record` (its secret_bytes) and `secret` are wiped when they go out
  // of scope, whichever way this returns.
  const SecretBytes& bytes = secret ? *secret : record.threshold_identity.secret_bytes;
  const SerializableIdentity& claimed = record.threshold_identity;
  const std::size_t n = bytes.size();

  Identity id;
  id.display_name_ = record.display_name;
  id.avatar_color_ = record.avatar_color;
  id.group_public_key_ = claimed.group_public_key;
  id.threshold_ = claimed.threshold;
  id.total_shares_ = claimed.total_shares;
  id.share_index_ = claimed.share_index;

  if (claimed.single_device) {
    // A single-device secret is either absent (0 bytes) or a whole seed (32); 31 bytes gives
    // SecretLength{31}.
    if (n != 0 && n != 32) return std::unexpected(from(identity_error::SecretLength{n}));
    // Without a seed the identity is public-only: single_device_ is reported false even though the
    // record says true.
    if (n == 0) {
      id.single_device_ = false;
      return id;
    }
    SigningKey key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    const Bytes32 derived = key.public_key();
    // The derived key must equal the claimed group key, or the identity could not sign for the key
    // it advertises; the error names the derived key first.
    if (derived != claimed.group_public_key) {
      return std::unexpected(from(identity_error::PublicKeyMismatch{derived, claimed.group_public_key}));
    }
    id.signer_.v = IdentitySigner::Local{std::move(key)};
    id.single_device_ = true;
    return id;
  }

  // A threshold record without a secret is accepted only in the public-only shape, 1-of-1 share 0;
  // any other shape needs its secret from a provider.
  if (n == 0) {
    if (claimed.threshold != 1 || claimed.total_shares != 1 || claimed.share_index != 0) {
      return std::unexpected(from(identity_error::MissingSecretProvider{}));
    }
    id.single_device_ = false;
    return id;
  }

  // The envelope is decoded against the record's total_shares; a truncated envelope fails here as
  // InvalidData.
  auto share = decode_device_share_envelope(as_span(bytes), claimed.total_shares);
  if (!share) {
    return std::unexpected(service_client_error::Connection{IoFailure(
        ErrorKind::InvalidData, fmt::format("threshold device share rejected: {}", share.error().message()))});
  }
  // Group key, threshold or share index differing all give the same PublicKeyMismatch, whose two
  // keys are equal when only threshold or index differs.
  if (share->group_public_key != claimed.group_public_key || share->threshold != claimed.threshold ||
      share->share_index != claimed.share_index) {
    return std::unexpected(from(identity_error::PublicKeyMismatch{share->group_public_key, claimed.group_public_key}));
  }
  // From here the decoded share's values are what the identity reports.
  id.threshold_ = share->threshold;
  id.share_index_ = share->share_index;
  id.total_shares_ = share->total_shares;
  id.single_device_ = false;
  id.signer_.v = IdentitySigner::ThresholdShare{std::move(share->key_package), std::move(share->public_key_package)};
  return id;
}

// Schema 1 builds from the inline secret. Schema 2 builds from the provider its secret_ref names,
// opened in the record's own directory; read and provider failures arrive as identity_error::Io.
std::expected<Identity, ServiceClientError> load_identity(std::filesystem::path path) {
  auto bytes = read_private_record(path);
  if (!bytes) return std::unexpected(from(identity_error::Io{bytes.error()}));
  auto record = parse_identity_record(as_span(*bytes));
  if (!record) return std::unexpected(record.error());
  if (record->schema_version == 1) return build_identity(std::move(*record), std::nullopt);

  const SerializableIdentity& t = record->threshold_identity;
  // A public-only schema-2 record (not single-device, no inline secret, no reference, 1-of-1 share
  // 0) needs no provider.
  if (!t.single_device && t.secret_bytes.empty() && !record->secret_ref && t.threshold == 1 && t.total_shares == 1 &&
      t.share_index == 0) {
    return build_identity(std::move(*record), std::nullopt);
  }
  if (!record->secret_ref) return std::unexpected(from(identity_error::MissingSecretProvider{}));
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, which is refused because the provider is looked up in
  // that directory.
  if (dir.empty()) {
    return std::unexpected(from(identity_error::Io{IoFailure(ErrorKind::InvalidInput, "identity path has no parent")}));
  }
  auto provider = secret_provider_for_backend(dir, *record->secret_ref);
  if (!provider) return std::unexpected(from(identity_error::Io{provider.error()}));
  auto secret = (*provider)->load(record->secret_ref->locator);
  if (!secret) return std::unexpected(from(identity_error::Io{secret.error()}));
  // The loaded secret takes precedence over any bytes still inline in the record.
  return build_identity(std::move(*record), std::move(*secret));
}

namespace {

// One shared failure value; std::unexpected copies it at each use.
const IoFailure& no_reference() {
  static const IoFailure e(ErrorKind::InvalidData, "secured identity has no secret reference");
  return e;
}

// A secured record: its secret must load from `provider` and match.
std::expected<bool, IoFailure> verify_secured(IdentityRecord record, SecretProvider& provider) {
  // Success means the stored secret loads and builds; the result then only says whether the
  // provider is the key-file one.
  const std::string locator = record.secret_ref->locator;
  auto secret = provider.load(locator);
  if (!secret) return std::unexpected(secret.error());
  auto built = build_identity(std::move(record), std::move(*secret));
  // into_io_error keeps the client error's text, prefix included, as the Refusals test shows.
  if (!built) return std::unexpected(built.error().into_io_error());
  return provider.is_key_file();
}

}  // namespace

std::expected<bool, IoFailure> secure_with_provider(const std::filesystem::path& path, SecretProvider& provider) {
  auto record = load_identity_record(path);
  if (!record) return std::unexpected(record.error());

  // An already secured record is only verified, and only through the provider its reference names,
  // since another provider never stored that locator.
  if (record->schema_version == 2) {
    if (!record->secret_ref) return std::unexpected(no_reference());
    if (record->secret_ref->backend != provider.backend_name()) {
      return std::unexpected(IoFailure(ErrorKind::InvalidInput, "secured identity uses a different secret provider"));
    }
    return verify_secured(std::move(*record), provider);
  }

  // Every rule of building applies to the inline secret before it moves.
  IdentityRecord check = *record;
  check.secret_ref.reset();
  if (auto built = build_identity(std::move(check), std::nullopt); !built) {
    return std::unexpected(built.error().into_io_error());
  }
  // A record with nothing to move stays as it is: storing an empty secret
  // would name a key that no provider can load back.
  if (record->threshold_identity.secret_bytes.empty()) return false;

  // The locator is the group key in hex, so records of the same key share one stored secret.
  const std::string locator = text::to_hex(record->threshold_identity.group_public_key);
  // Moved out of the record, so the rewrite cannot carry it; wiped on drop.
  const SecretBytes secret = std::move(record->threshold_identity.secret_bytes);
  // clear() makes sure the moved-from vector is empty, so the JSON written below carries no secret
  // bytes.
  record->threshold_identity.secret_bytes.clear();
  auto stored = provider.store(locator, as_span(secret));
  // A failed store returns before the record file is touched.
  if (!stored) return std::unexpected(stored.error());

  // The record switches to schema 2 only after the secret is stored, and the atomic rewrite means
  // a failure in between leaves the schema-1 record with its inline secret.
  record->schema_version = 2;
  record->secret_ref = SecretReference{std::string(provider.backend_name()), locator};
  auto json = to_pretty_json(*record);
  // Serialisation and write failures share one path, so either one undoes the store.
  auto written = json ? write_private_atomically(path, as_span(*json))
                      : std::expected<void, IoFailure>(std::unexpected(json.error()));
  if (!written) {
    // Only what this attempt created is taken back: identical bytes that
    // were there before belong to another record of the same key.
    if (*stored == StoreOutcome::Created) (void)provider.remove(locator);
    return std::unexpected(written.error());
  }
  return provider.is_key_file();
}

std::expected<bool, IoFailure> secure_identity_file(const std::filesystem::path& root,
                                                    const std::filesystem::path& path) {
  auto record = load_identity_record(path);
  if (!record) return std::unexpected(record.error());

  if (record->schema_version == 1) {
    // The default provider is tried first; if it fails and is not the key-file one, key files
    // under root/secrets take the secret instead, and the default provider's error is dropped.
    auto provider = default_secret_provider(root);
    auto first = secure_with_provider(path, *provider);
    if (first || provider->is_key_file()) return first;
    KeyFileProvider files(root / "secrets");
    return secure_with_provider(path, files);
  }

  if (!record->secret_ref) return std::unexpected(no_reference());
  // Secured records are only verified, through the provider their reference names.
  auto provider = secret_provider_for_backend(root, *record->secret_ref);
  if (!provider) return std::unexpected(provider.error());
  return verify_secured(std::move(*record), **provider);
}

std::expected<bool, IoFailure> secure_identity(const std::filesystem::path& root, std::string_view id) {
  // The lock is held across the id check and the whole migration, so other writers of this root
  // are kept out throughout.
  auto lock = lock_identity_root(root);
  if (!lock) return std::unexpected(lock.error());
  // The lock is released (LOCK_UN, then close) when `lock` goes out of scope.
  if (auto ok = check_identity_id(id); !ok) return std::unexpected(ok.error());
  // The record lives at root/<id>.json, so the id check stands between caller text and the path.
  return secure_identity_file(root, root / (std::string(id) + ".json"));
}

std::expected<Signature, IoFailure> sign_with_identity(const Identity& identity,
                                                       std::span<const std::uint8_t> message) {
  using S = IdentitySigner;
  // Only a Local signer holding a key signs here; every other case fails, told apart by ErrorKind:
  // Unsupported for no key, WouldBlock for a threshold share, PermissionDenied for either remote
  // signer.
  return std::visit(
      Overloaded{
          [&](const S::Local& l) -> std::expected<Signature, IoFailure> {
            if (!l.key) {
              return std::unexpected(
                  IoFailure(ErrorKind::Unsupported, "threshold signing requires the multi-device orchestrator"));
            }
            return l.key->sign(message);
          },
          [](const S::ThresholdShare&) -> std::expected<Signature, IoFailure> {
            return std::unexpected(
                IoFailure(ErrorKind::WouldBlock, "threshold signature requires a confirmed broker quorum"));
          },
          [](const S::RemoteService&) -> std::expected<Signature, IoFailure> {
            return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "refusing to chain identity brokers"));
          },
          [](const S::RemoteBroker&) -> std::expected<Signature, IoFailure> {
            return std::unexpected(IoFailure(ErrorKind::PermissionDenied, "refusing to chain identity brokers"));
          },
      },
      identity.signer().v);
}

}  // namespace vemo::identity

/*
 * Tests building, loading, securing and signing identities. A table of records and secrets checks
 * build_identity outcomes by exact message or by the text signing an empty message gives. A
 * fixture with a private store directory drives load_identity, secure_identity and
 * secure_with_provider against real files. Steps that change PATH or the file-size limit run in a
 * child process whose exit code reports the result, so the test process keeps its own environment.
 * Key files, record bytes and directory listings are read back to show what a migration wrote or
 * left alone.
 */
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "secret_service_fixture.h"
#include "signing_fixtures.h"
#include "test_files.h"
#include "vemo/identity/identity.h"
#include "vemo/identity/store.h"

namespace vemo::identity {
namespace {

using namespace test;

// Copies bytes into the SecretBytes type that records and build_identity take.
SecretBytes secret_of(std::span<const std::uint8_t> b) { return SecretBytes(b.begin(), b.end()); }

// A valid schema-1 single-device record; kRfc8032Seed derives the default kRfc8032Public, so the
// pair builds, and another seed or key makes a mismatch.
IdentityRecord single_device_record(std::span<const std::uint8_t> seed, const Bytes32& key = kRfc8032Public) {
  IdentityRecord r;
  r.display_name = "Ada";
  r.avatar_color = {10, 20, 30};
  r.threshold_identity.single_device = true;
  r.threshold_identity.group_public_key = key;
  r.threshold_identity.threshold = 1;
  r.threshold_identity.total_shares = 1;
  r.threshold_identity.share_index = 0;
  r.threshold_identity.secret_bytes = secret_of(seed);
  r.created_at = "2026-01-01";
  r.schema_version = 1;
  return r;
}

// The single-device fields with kGroupPublic and 3 total shares; the defaults, 2-of-3 at index 2,
// agree with share_two_envelope, so changing threshold or index forces a mismatch.
IdentityRecord threshold_record(std::span<const std::uint8_t> envelope, std::uint16_t threshold = 2,
                                std::uint16_t index = 2) {
  IdentityRecord r = single_device_record(envelope, kGroupPublic);
  r.threshold_identity.single_device = false;
  r.threshold_identity.threshold = threshold;
  r.threshold_identity.total_shares = 3;
  r.threshold_identity.share_index = index;
  return r;
}

// No secret and 1-of-1 share 0, inherited from single_device_record: the public-only shape that
// builds without a provider.
IdentityRecord public_only_record() {
  IdentityRecord r = single_device_record({}, kGroupPublic);
  r.threshold_identity.single_device = false;
  return r;
}

// Folds success and failure into one string, so a table can expect either a signature's hex or
// "error: " plus a message.
std::string sign_hex(const Identity& id, std::string_view message) {
  auto sig = sign_with_identity(id, bytes_of(message));
  if (!sig) return "error: " + sig.error().message();
  return hex(*sig);
}

TEST(IdentityBuild, FromRecordAndSecret) {
  Bytes32 other_seed{};
  other_seed.fill(7);
  const std::string quorum = "error: threshold signature requires a confirmed broker quorum";
  const std::string orchestrator = "error: threshold signing requires the multi-device orchestrator";

  // The defaults describe a public-only build: not single-device, 1-of-1 share 0. signed_empty is
  // what sign_hex gives for the empty message.
  struct Case {
    const char* name;
    IdentityRecord record;
    std::optional<SecretBytes> given;
    std::string error;  // "" builds
    bool single_device = false;
    std::string signed_empty = "";
    std::uint16_t threshold = 1, total = 1, index = 0;
  };
  // The envelope's share is 2-of-3 at index 2, the values the "threshold share" case expects back.
  const ByteVec envelope = share_two_envelope();
  // The derived key comes first, each key by its first four bytes.
  const Bytes32 other_key = SigningKey::from_seed(other_seed).public_key();
  const std::string other_seed_mismatch = "service connection failed: identity secret derives Ed25519 pubkey " +
                                          hex(std::span(other_key).first(4)) +
                                          " but the record claims d75a9801; this identity cannot sign for itself";
  // The two threshold mismatch cases show the same key on both sides because only threshold or
  // index differs; the 15-byte envelope is cut short so decoding fails.
  Case cases[] = {
      {"local seed", single_device_record(kRfc8032Seed), std::nullopt, "", true, kRfc8032EmptySignature},
      {"given secret wins over the inline one", single_device_record(other_seed), secret_of(kRfc8032Seed), "", true,
       kRfc8032EmptySignature},
      {"another seed", single_device_record(other_seed), std::nullopt, other_seed_mismatch},
      {"31 bytes", single_device_record(std::span(kRfc8032Seed).first(31)), std::nullopt,
       "service connection failed: identity secret_bytes must be 32 bytes, got 31"},
      {"single device without secret", single_device_record({}), std::nullopt, "", false, orchestrator},
      {"threshold share", threshold_record(envelope), std::nullopt, "", false, quorum, 2, 3, 2},
      {"threshold 3 in the record, 2 in the share", threshold_record(envelope, 3), std::nullopt,
       "service connection failed: identity secret derives Ed25519 pubkey 15d21ccd but the record claims 15d21ccd; "
       "this identity cannot sign for itself"},
      {"share index differs", threshold_record(envelope, 2, 1), std::nullopt,
       "service connection failed: identity secret derives Ed25519 pubkey 15d21ccd but the record claims 15d21ccd; "
       "this identity cannot sign for itself"},
      {"broken envelope", threshold_record(std::span(envelope).first(15)), std::nullopt,
       "service connection failed: threshold device share rejected: FROST internal error: invalid device-share "
       "envelope"},
      {"threshold record without secret", threshold_record({}), std::nullopt,
       "service connection failed: secured identity record needs its host secret provider"},
      {"public only", public_only_record(), std::nullopt, "", false, orchestrator},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Record and given secret are moved in, so each case can run once only.
    auto id = build_identity(std::move(c.record), std::move(c.given));
    if (!c.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->display_name(), "Ada");
    EXPECT_EQ(id->avatar_color(), (std::array<std::uint8_t, 3>{10, 20, 30}));
    EXPECT_EQ(id->single_device(), c.single_device);
    EXPECT_EQ(id->threshold(), c.threshold);
    EXPECT_EQ(id->total_shares(), c.total);
    EXPECT_EQ(id->share_index(), c.index);
    // Signing the empty message shows which signer was built: the seed's signature for a local
    // key, or another signer's refusal text.
    EXPECT_EQ(sign_hex(*id, ""), c.signed_empty);
  }
}

// The signature must verify with libsodium against the identity's group key, tying the seed to the
// key the record claims.
TEST(IdentitySign, LocalSignaturesVerifyAgainstTheGroupKey) {
  auto id = build_identity(single_device_record(kRfc8032Seed), std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  const std::string message = "launch 42";
  auto sig = sign_with_identity(*id, bytes_of(message));
  ASSERT_TRUE(sig);
  EXPECT_EQ(
      crypto_sign_verify_detached(sig->data(), bytes_of(message).data(), message.size(), id->group_public_key().data()),
      0);
}

// After the move the source's key bytes are zero, so its signature for the empty message no longer
// matches the seed's.
TEST(IdentitySign, MovingAnIdentityWipesTheSource) {
  auto id = build_identity(single_device_record(kRfc8032Seed), std::nullopt);
  ASSERT_TRUE(id);
  Identity moved = std::move(*id);
  EXPECT_EQ(sign_hex(moved, ""), kRfc8032EmptySignature);
  // The moved-from identity's key was wiped: it now signs with zeros, which
  // is not the seed's signature.
  EXPECT_NE(sign_hex(*id, ""), kRfc8032EmptySignature);  // NOLINT: reading the moved-from object is the point
}

// A store in a temporary directory. The suite runs as root, so files it
// writes are owned by the effective user as the store requires.
class IdentityStoreFiles : public ::testing::Test {
protected:
  testing::TempDir tmp;
  // record_path is the file secure_identity(root, "primary") resolves to.
  std::filesystem::path root = std::filesystem::path(tmp.path()) / "identity";
  std::filesystem::path record_path = root / "primary.json";

  // Each test starts with an owner-only store directory.
  void SetUp() override { testing::make_dirs(root.string(), 0700); }

  // The record is written owner-only (0600), the mode the private files here need.
  void write_record(const IdentityRecord& r) {
    auto json = to_pretty_json(r);
    ASSERT_TRUE(json);
    write_file(record_path.string(), std::string(as_text(*json)), 0600);
  }
  // A failed load fails the test but still returns an empty record so later comparisons run.
  IdentityRecord read_record() {
    auto r = load_identity_record(record_path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : IdentityRecord{};
  }
  // Where KeyFileProvider keeps a secret: root/secrets/<hex group key>.key, the hex key being the
  // locator.
  std::string key_file(const Bytes32& key) const { return (root / "secrets" / (hex(key) + ".key")).string(); }
};

TEST_F(IdentityStoreFiles, LoadRecords) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" loads
  };
  // The group key as a JSON array of 32 numbers.
  const std::string key = [] {
    std::string s = "[";
    for (std::size_t i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(kGroupPublic[i]);
    return s + "]";
  }();
  // Builds record JSON from a threshold_identity object, a schema number and an optional
  // secret_ref fragment that begins with a comma.
  auto record = [&](const std::string& identity, int schema, const std::string& ref) {
    return R"({"display_name":"Ada","avatar_color":[1,2,3],"threshold_identity":)" + identity +
           R"(,"schema_version":)" + std::to_string(schema) + ref + "}";
  };
  const std::string public_only =
      R"({"single_device":false,"group_public_key":)" + key + R"(,"threshold":1,"total_shares":1,"share_index":0})";
  const std::string two_of_three =
      R"({"single_device":false,"group_public_key":)" + key + R"(,"threshold":2,"total_shares":3,"share_index":2})";
  const std::string ref = R"(,"secret_ref":{"backend":"broker-file-v1","locator":")" + hex(kGroupPublic) + "\"}";
  // The schema-2 failures stop at different steps: no reference, an absent key file, a back end
  // with no provider installed; schema 3 is refused while parsing.
  const Case cases[] = {
      {"schema 2 public only", record(public_only, 2, ""), ""},
      {"schema 2 without a reference", record(two_of_three, 2, ""),
       "service connection failed: secured identity record needs its host secret provider"},
      {"schema 2 whose key file is missing", record(two_of_three, 2, ref),
       "service connection failed: reading identity file failed: No such file or directory (os error 2)"},
      {"schema 2 with the TPM back end",
       record(two_of_three, 2, R"(,"secret_ref":{"backend":"tpm2-sealed-v1","locator":")" + hex(kGroupPublic) + "\"}"),
       "service connection failed: reading identity file failed: this identity is TPM-sealed, but no TPM provider is "
       "installed"},
      {"unknown schema", record(public_only, 3, ""), "service connection failed: unknown identity schema version: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record_path.string(), c.json, 0600);
    auto id = load_identity(record_path);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_FALSE(id->single_device());
      EXPECT_EQ(id->group_public_key(), kGroupPublic);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }

  // ErrorKind::NotFound survives being wrapped into a Connection error.
  auto missing = load_identity(root / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "service connection failed: reading identity file failed: No such file or directory (os error 2)");
  ASSERT_TRUE(missing.error().is<service_client_error::Connection>());
  EXPECT_EQ(std::get<service_client_error::Connection>(missing.error().variant()).error.kind(), ErrorKind::NotFound);
}

// A seed and a threshold envelope must both reach key files byte for byte, leave a schema-2 record
// with its other fields intact, and reload into an identity that signs the same.
TEST_F(IdentityStoreFiles, SecureIntoKeyFilesThenReload) {
  struct Case {
    const char* name;
    IdentityRecord record;
    ByteVec secret;
  };
  const ByteVec envelope = share_two_envelope();
  const Case cases[] = {
      {"seed", single_device_record(kRfc8032Seed), ByteVec(kRfc8032Seed.begin(), kRfc8032Seed.end())},
      {"device-share envelope", threshold_record(envelope), envelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the secrets directory makes each case store a fresh key file.
    std::filesystem::remove_all(root / "secrets");
    write_record(c.record);
    auto before = load_identity(record_path);
    ASSERT_TRUE(before) << before.error().message();

    // No secret-tool on this PATH.
    const int status = testing::run_in_child([&] {
                         ::setenv("PATH", tmp.path().c_str(), 1);
                         auto secured = secure_identity(root, "primary");
                         return secured && *secured ? 0 : 1;
                       }).exit_code;
    // Status 0 means securing succeeded and reported key files.
    ASSERT_EQ(status, 0);
    const Bytes32& key = c.record.threshold_identity.group_public_key;
    EXPECT_EQ(testing::read_file(key_file(key)), std::string(c.secret.begin(), c.secret.end()));
    EXPECT_EQ(mode_of(key_file(key)), 0600u);

    IdentityRecord after = read_record();
    EXPECT_EQ(after.schema_version, 2u);
    EXPECT_EQ(after.secret_ref, (SecretReference{"broker-file-v1", hex(key)}));
    // The inline secret is gone from the rewritten record.
    EXPECT_TRUE(after.threshold_identity.secret_bytes.empty());
    EXPECT_EQ(after.display_name, c.record.display_name);
    EXPECT_EQ(after.created_at, c.record.created_at);

    auto reloaded = load_identity(record_path);
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    // The provider's secret rebuilds the same signer kind the inline secret built.
    EXPECT_EQ(reloaded->signer().v.index(), before->signer().v.index());
    EXPECT_EQ(reloaded->single_device(), before->single_device());
    EXPECT_EQ(reloaded->share_index(), before->share_index());
    // Equal text for "m" covers both signers: the local key's signature, or the same refusal for
    // the threshold share.
    EXPECT_EQ(sign_hex(*reloaded, "m"), sign_hex(*before, "m"));

    // Securing again only verifies.
    auto again = secure_identity_file(root, record_path);
    // The record is now schema 2, so this takes the verify path, which returns true for key files.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
  }
}

// A secret-tool that exits 1 comes first on PATH, so the default provider fails and key files
// under root/secrets take the secret.
TEST_F(IdentityStoreFiles, FailingSecretToolFallsBackToKeyFiles) {
  testing::make_dirs(tmp.sub("bin"), 0755);
  write_file(tmp.sub("bin/secret-tool"), "#!/bin/sh\nexit 1\n", 0755);
  write_record(single_device_record(kRfc8032Seed));
  const int status = testing::run_in_child([&] {
                       ::setenv("PATH", (tmp.sub("bin") + ":/usr/bin:/bin").c_str(), 1);
                       auto secured = secure_identity(root, "primary");
                       return secured && *secured ? 0 : 1;
                     }).exit_code;
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_record().secret_ref, (SecretReference{"broker-file-v1", hex(kRfc8032Public)}));
  EXPECT_TRUE(exists(key_file(kRfc8032Public)));
}

// The keyring runs on a private bus; an empty error() means it started.
TEST_F(IdentityStoreFiles, SecureIntoTheRealKeyringThenReload) {
  PrivateSecretService service;
  ASSERT_EQ(service.error(), "");
  write_record(single_device_record(kRfc8032Seed));
  // secret-tool runs with the process environment, so the child takes the
  // private bus's.
  const int status = testing::run_in_child([&] {
                       for (const auto& [k, v] : service.env()) ::setenv(k.c_str(), v.c_str(), 1);
                       // Each exit code names the failing step: 1 securing, 2 secured into key
                       // files instead, 3 reloading, 4 signing.
                       auto secured = secure_identity(root, "primary");
                       if (!secured) return 1;
                       if (*secured) return 2;  // the keyring, not key files
                       auto reloaded = load_identity(record_path);
                       if (!reloaded) return 3;
                       auto sig = sign_with_identity(*reloaded, {});
                       if (!sig || hex(*sig) != kRfc8032EmptySignature) return 4;
                       return 0;
                     }).exit_code;
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_record().secret_ref, (SecretReference{"secret-service-v1", hex(kRfc8032Public)}));
  // No secrets directory exists, so the key-file provider was never used.
  EXPECT_FALSE(exists((root / "secrets").string()));
}

// A public-only record has nothing to move: securing succeeds without rewriting it, and it still
// loads.
TEST_F(IdentityStoreFiles, RecordWithoutSecretIsLeftUntouched) {
  write_record(public_only_record());
  const std::string before = testing::read_file(record_path.string());
  KeyFileProvider files(root / "secrets");
  auto secured = secure_with_provider(record_path, files);
  ASSERT_TRUE(secured) << secured.error().message();
  EXPECT_EQ(testing::read_file(record_path.string()), before);
  auto loaded = load_identity(record_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->threshold(), 1);
}

TEST_F(IdentityStoreFiles, Refusals) {
  // A schema-2 record whose key file was never written, so verification fails at loading.
  IdentityRecord secured = single_device_record({});
  secured.schema_version = 2;
  secured.secret_ref = SecretReference{"broker-file-v1", hex(kRfc8032Public)};
  IdentityRecord other_backend = secured;
  other_backend.secret_ref->backend = "secret-service-v1";
  IdentityRecord no_ref = secured;
  no_ref.secret_ref.reset();
  // Only the build check on the inline copy catches 31 bytes, before anything is stored.
  IdentityRecord short_seed = single_device_record(std::span(kRfc8032Seed).first(31));

  struct Case {
    const char* name;
    IdentityRecord record;
    std::string error;
  };
  // The first three messages pass through unchanged; the last keeps its client-error prefix from
  // into_io_error.
  const Case cases[] = {
      {"secured, key file missing", secured, "No such file or directory (os error 2)"},
      {"secured with another provider", other_backend, "secured identity uses a different secret provider"},
      {"secured without a reference", no_ref, "secured identity has no secret reference"},
      {"inline secret that cannot build", short_seed,
       "service connection failed: identity secret_bytes must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(c.record);
    const std::string before = testing::read_file(record_path.string());
    KeyFileProvider files(root / "secrets");
    auto r = secure_with_provider(record_path, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Every refusal leaves the record byte for byte and stores no key file.
    EXPECT_EQ(testing::read_file(record_path.string()), before);
    EXPECT_FALSE(exists(key_file(kRfc8032Public)));
  }
}

TEST_F(IdentityStoreFiles, BadIdIsRefusedUnderTheLockAndTheLockIsReleased) {
  // "Primary" starts with an uppercase letter, so the id check refuses it after the lock was
  // taken.
  auto r = secure_identity(root, "Primary");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "identity id must start with a lowercase letter and contain only lowercase letters, numbers, '-' or '_'");
  // The lock file exists (the lock was taken) and is free again.
  auto fd = open_fd((root / ".identity.lock").string(), O_RDWR);
  ASSERT_TRUE(fd);
  // flock locks belong to the open file description, so a non-blocking exclusive lock on this new
  // descriptor succeeds only if the refused call released its lock.
  EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(IdentityStoreFiles, FailedRewriteTakesBackOnlyWhatItStored) {
  // The key file (32 bytes) fits under the limit; the rewritten record does
  // not, so the rename never happens.
  constexpr rlim_t kLimit = 64;
  struct Case {
    const char* name;
    bool key_there_before;
  };
  // Runs once without and once with an identical key file stored beforehand.
  for (const Case c : {Case{"fresh key", false}, Case{"same key stored earlier", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root / "secrets");
    if (c.key_there_before) {
      KeyFileProvider files(root / "secrets");
      // Storing the same seed under the same locator first means the later store finds identical
      // bytes rather than creating the file.
      ASSERT_TRUE(files.store(hex(kRfc8032Public), kRfc8032Seed));
    }
    write_record(single_device_record(kRfc8032Seed));
    const std::string before = testing::read_file(record_path.string());
    const int status = testing::run_in_child(
                           [&] {
                             KeyFileProvider files(root / "secrets");
                             auto r = secure_with_provider(record_path, files);
                             // Exit 0 only for a failure carrying EFBIG, which a write past the
                             // size limit returns while SIGXFSZ is ignored.
                             return !r && r.error().raw_os_error() == EFBIG ? 0 : 1;
                           },
                           testing::under_file_size_limit(kLimit, testing::Sigxfsz::Ignored))
                           .exit_code;
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testing::read_file(record_path.string()), before);
    // The key file survives only when it predates the attempt: a file the attempt created is
    // removed, an earlier identical one kept.
    EXPECT_EQ(exists(key_file(kRfc8032Public)), c.key_there_before);
    // Exactly these two names: no temporary file from the aborted rewrite remains beside the
    // record.
    EXPECT_EQ(names_in(root.string()), (std::set<std::string>{"primary.json", "secrets"}));
  }
}

}  // namespace
}  // namespace vemo::identity

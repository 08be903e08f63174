#pragma once
// Where the secrets of secured identity records live: private key files next
// to the records, or the desktop Secret Service through `secret-tool`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/fd.h"
#include "vemo/identity/io_failure.h"
#include "vemo/identity/record.h"
#include "vemo/identity/secret_bytes.h"

namespace vemo::identity {

inline constexpr std::string_view kKeyFileBackend = "broker-file-v1";
inline constexpr std::string_view kSecretServiceBackend = "secret-service-v1";
inline constexpr std::string_view kTpmBackend = "tpm2-sealed-v1";

// The largest secret a key file may hold: a device-share envelope.
inline constexpr std::size_t kKeyFileSizeLimit = 16 + 2 * 65'536;

// What a successful store did. A rollback removes only what it created: the
// same bytes stored before belong to whoever stored them.
enum class StoreOutcome { Created, AlreadyPresent };

class SecretProvider {
public:
  virtual ~SecretProvider() = default;
  virtual bool is_key_file() const = 0;
  virtual std::string_view backend_name() const = 0;
  // The same bytes already stored under the locator succeed as
  // AlreadyPresent; other bytes are refused (already exists).
  virtual std::expected<StoreOutcome, IoFailure> store(std::string_view locator,
                                                       std::span<const std::uint8_t> secret) = 0;
  virtual std::expected<SecretBytes, IoFailure> load(std::string_view locator) = 0;
  virtual std::expected<void, IoFailure> remove(std::string_view locator) = 0;
};

// 64 ASCII hexadecimal digits of either case; else invalid input.
std::expected<void, IoFailure> check_locator(std::string_view locator);

// Creates the secrets directory, refuses one that is no real directory of
// ours, makes it 0700, and returns it opened.
std::expected<UniqueFd, IoFailure> prepare_secrets_dir(const std::filesystem::path& dir);

// `<dir>/<lowercase locator>.key`, after the locator check.
std::expected<std::filesystem::path, IoFailure> key_file_path(const std::filesystem::path& dir,
                                                              std::string_view locator);

class KeyFileProvider final : public SecretProvider {
public:
  explicit KeyFileProvider(std::filesystem::path secrets_dir) : dir_(std::move(secrets_dir)) {}
  bool is_key_file() const override { return true; }
  std::string_view backend_name() const override { return kKeyFileBackend; }
  std::expected<StoreOutcome, IoFailure> store(std::string_view locator, std::span<const std::uint8_t> secret) override;
  std::expected<SecretBytes, IoFailure> load(std::string_view locator) override;
  std::expected<void, IoFailure> remove(std::string_view locator) override;

  const std::filesystem::path& dir() const { return dir_; }

private:
  std::filesystem::path dir_;
};

// The first regular file `secret-tool` in the absolute directories of a PATH
// value (symbolic links followed; empty and relative entries skipped).
std::optional<std::string> find_secret_tool(std::string_view path_value);

// How long each secret-tool call may take. A Secret Service that never
// answers must not hold a launch for ever, while a user unlocking the keyring
// at its prompt still has time to type.
inline constexpr std::chrono::milliseconds kSecretToolTimeout{30'000};

class SecretServiceProvider final : public SecretProvider {
public:
  // `program`: the absolute path of secret-tool, nullopt when there is none
  // (every operation then fails as not found). `env`: the environment the
  // tool runs with, nullopt for the launcher's own.
  explicit SecretServiceProvider(std::optional<std::string> program, std::optional<env::Env> env = std::nullopt,
                                 std::chrono::milliseconds timeout = kSecretToolTimeout)
      : program_(std::move(program)), env_(std::move(env)), timeout_(timeout) {}
  // secret-tool as found on the launcher's PATH.
  static SecretServiceProvider from_process_path();

  bool is_key_file() const override { return false; }
  std::string_view backend_name() const override { return kSecretServiceBackend; }
  // Looks the locator up first, so that another record's secret under the
  // same attributes is never replaced.
  std::expected<StoreOutcome, IoFailure> store(std::string_view locator, std::span<const std::uint8_t> secret) override;
  std::expected<SecretBytes, IoFailure> load(std::string_view locator) override;
  std::expected<void, IoFailure> remove(std::string_view locator) override;

  const std::optional<std::string>& program() const { return program_; }

private:
  std::expected<SecretBytes, IoFailure> lookup(std::string_view locator);
  std::optional<std::string> program_;
  std::optional<env::Env> env_;
  std::chrono::milliseconds timeout_;
};

// By `reference.backend`: key files under `<dir>/secrets`, the Secret
// Service, or a refusal (TPM, unknown names).
std::expected<std::unique_ptr<SecretProvider>, IoFailure> secret_provider_for_backend(const std::filesystem::path& dir,
                                                                                      const SecretReference& reference);

// The Secret Service when `path_value` names a secret-tool, else key files
// under `<root>/secrets`. The overload without a PATH reads the launcher's.
std::unique_ptr<SecretProvider> default_secret_provider(const std::filesystem::path& root,
                                                        const std::optional<std::string>& path_value);
std::unique_ptr<SecretProvider> default_secret_provider(const std::filesystem::path& root);

}  // namespace vemo::identity

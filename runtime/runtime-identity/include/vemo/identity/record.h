#pragma once
// Identity records: the JSON object of `<id>.json` in the identity root, read
// through a typed decoder and written back in the pretty form.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vemo/identity/errors.h"
#include "vemo/identity/io_failure.h"
#include "vemo/identity/secret_bytes.h"

namespace vemo::identity {

// Where a secured record's secret is kept.
struct SecretReference {
  std::string backend;  // "broker-file-v1", "secret-service-v1", "tpm2-sealed-v1"
  std::string locator;  // hexadecimal group public key
  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

struct SerializableIdentity {
  bool single_device = false;
  std::array<std::uint8_t, 32> group_public_key{};
  std::uint16_t threshold = 0;
  std::uint16_t total_shares = 0;
  std::uint16_t share_index = 0;
  // The inline secret of a schema-1 record; empty once secured.
  SecretBytes secret_bytes;
  friend bool operator==(const SerializableIdentity&, const SerializableIdentity&) = default;
};

struct IdentityRecord {
  std::string display_name;
  std::array<std::uint8_t, 3> avatar_color{};
  SerializableIdentity threshold_identity;
  std::string created_at;
  std::uint32_t schema_version = 0;
  std::optional<SecretReference> secret_ref;
  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

// One JSON value (white space may follow) decoded into a record: unknown keys
// are skipped, a repeated key is refused, each object may also be an array of
// its values in key order. Gives IdentityError::Json or ::UnknownSchema.
std::expected<IdentityRecord, IdentityError> decode_identity_record(std::span<const std::uint8_t> bytes);

// decode_identity_record, its error as a ServiceClientError.
std::expected<IdentityRecord, ServiceClientError> parse_identity_record(std::span<const std::uint8_t> bytes);

// The pretty form: two-space indent, one key or array element per line, no
// newline after the last "}". `secret_ref` is left out when absent and
// `secret_bytes` when empty. A string that is not UTF-8 cannot be written
// (invalid data).
std::expected<SecretBytes, IoFailure> to_pretty_json(const IdentityRecord& record);

}  // namespace vemo::identity

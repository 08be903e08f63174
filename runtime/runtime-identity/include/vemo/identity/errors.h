#pragma once
// IdentityError, the error of reading and checking identity records, and
// ServiceClientError, the error the library hands across its interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vemo/identity/io_failure.h"

namespace vemo::identity {

namespace identity_error {
struct Io {
  IoFailure error;
};
// The JSON reader's text (syntax, type, missing or duplicate field).
struct Json {
  std::string text;
};
struct UnknownSchema {
  std::uint32_t version;
};
struct MissingSecretProvider {};
struct SecretLength {
  std::size_t length;
};
struct PublicKeyMismatch {
  std::array<std::uint8_t, 32> derived;
  std::array<std::uint8_t, 32> claimed;
};
}  // namespace identity_error

class IdentityError {
public:
  using Variant = std::variant<identity_error::Io, identity_error::Json, identity_error::UnknownSchema,
                               identity_error::MissingSecretProvider, identity_error::SecretLength,
                               identity_error::PublicKeyMismatch>;
  template <typename T>
  IdentityError(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

private:
  Variant v_;
};

// A Cap'n Proto error as a remote identity service would report it.
struct CapnpError {
  std::string kind;
  std::optional<std::string> text;
};

namespace service_client_error {
struct FdUnavailable {};
struct Connection {
  IoFailure error;
};
struct ProtocolMismatch {
  std::uint32_t expected;
  std::uint32_t received;
};
struct Capnp {
  CapnpError error;
};
}  // namespace service_client_error

class ServiceClientError {
public:
  using Variant = std::variant<service_client_error::FdUnavailable, service_client_error::Connection,
                               service_client_error::ProtocolMismatch, service_client_error::Capnp>;
  template <typename T>
  ServiceClientError(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  // Connection, holding an I/O error whose text is the IdentityError's; its
  // kind is the inner error's for Io and invalid data otherwise.
  static ServiceClientError from_identity_error(const IdentityError& e);
  // Invalid data, with this error's text.
  IoFailure into_io_error() const;
  std::string message() const;

private:
  Variant v_;
};

}  // namespace vemo::identity

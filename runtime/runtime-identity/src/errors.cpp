/*
 * Turns identity and service-client error variants into text by visiting each alternative with an
 * Overloaded set. It also maps an identity error into a service-client connection error.
 */
#include "vemo/identity/errors.h"

#include <fmt/format.h>

#include <span>

#include "base/overloaded.h"

namespace vemo::identity {

namespace {

// A key is named by its first four bytes only.
std::string key_prefix(std::span<const std::uint8_t, 32> key) {
  // Lowercase, zero-padded hex. For example, bytes 0x0a, 0xff, 0x00, 0x01 give "0aff0001".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

}  // namespace

// std::visit needs a lambda for every alternative of v_. Adding an alternative without one fails
// to compile.
std::string IdentityError::message() const {
  using namespace identity_error;
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("reading identity file failed: {}", e.error.message()); },
          [](const Json& e) { return fmt::format("identity JSON malformed: {}", e.text); },
          [](const UnknownSchema& e) { return fmt::format("unknown identity schema version: {}", e.version); },
          [](const MissingSecretProvider&) {
            return std::string("secured identity record needs its host secret provider");
          },
          [](const SecretLength& e) { return fmt::format("identity secret_bytes must be 32 bytes, got {}", e.length); },
          [](const PublicKeyMismatch& e) {
            return fmt::format(
                "identity secret derives Ed25519 pubkey {} but the record claims {}; this identity cannot sign for "
                "itself",
                key_prefix(e.derived), key_prefix(e.claimed));
          },
      },
      v_);
}

// Only the Io alternative keeps its underlying kind; every other alternative becomes InvalidData.
// The result is a Connection, so its message gains the "service connection failed: " prefix.
ServiceClientError ServiceClientError::from_identity_error(const IdentityError& e) {
  const auto* io = std::get_if<identity_error::Io>(&e.variant());
  const ErrorKind kind = io != nullptr ? io->error.kind() : ErrorKind::InvalidData;
  return service_client_error::Connection{IoFailure(kind, e.message())};
}

// The kind is InvalidData whatever the alternative. The text is message().
IoFailure ServiceClientError::into_io_error() const { return IoFailure(ErrorKind::InvalidData, message()); }

std::string ServiceClientError::message() const {
  using namespace service_client_error;
  return std::visit(
      Overloaded{
          [](const FdUnavailable&) { return std::string("service fd env var missing or fd is not open"); },
          [](const Connection& e) { return fmt::format("service connection failed: {}", e.error.message()); },
          [](const ProtocolMismatch& e) {
            return fmt::format("protocol mismatch: expected {}, got {}", e.expected, e.received);
          },
          [](const Capnp& e) {
            // The capnp error's text is optional; without it only the kind is shown.
            if (e.error.text) return fmt::format("capnp error: {}: {}", e.error.kind, *e.error.text);
            return fmt::format("capnp error: {}", e.error.kind);
          },
      },
      v_);
}

}  // namespace vemo::identity

#pragma once
// The one error type of received-file admission. The codec's faults carry
// their detail for tests and debugging; the user is only ever shown the fixed
// text of the admission step that failed (Admission, Refused).
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace vemo::launcher::received_file {

enum class RefusalCode : std::uint32_t;

// Every way an admission can end before the file explorer is launched.
enum class Failure {
  StdinUnreadable,
  LinkTooLong,
  LinkNotText,
  LinkEmpty,
  ServiceUnavailable,
  RequestUnencodable,
  RequestTooLarge,
  NoResponse,
  ResponseOversized,
  ResponseTruncated,
  ResponseInvalid,
  WrongResponse,
  NoMount,
  RelativeMount,
  MountUnavailable,
  MountNotSafe,
  GrantDirCreate,
  GrantDirInspect,
  GrantDirNotSafe,
  GrantDirSecure,
  GrantEncode,
  GrantCreate,
  GrantPersist,
};

namespace error {
// The payload is not a well-formed message: `what` went wrong at byte `offset`.
struct Malformed {
  std::size_t offset;
  std::string what;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
// A value the encoding cannot carry (text that is not UTF-8).
struct Unencodable {
  std::string what;
  friend bool operator==(const Unencodable&, const Unencodable&) = default;
};
struct Admission {
  Failure failure;
  friend bool operator==(const Admission&, const Admission&) = default;
};
struct Refused {
  RefusalCode code;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace error

class ReceivedFileError {
public:
  using Variant = std::variant<error::Malformed, error::Unencodable, error::Admission, error::Refused>;
  // Constrained, so that asking whether an expected converts to the error
  // does not recurse into the expected itself.
  template <typename T>
  requires std::is_constructible_v<Variant, T> ReceivedFileError(T v) : v_(std::move(v)) {}
  ReceivedFileError(Failure f) : v_(error::Admission{f}) {}
  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;
  friend bool operator==(const ReceivedFileError&, const ReceivedFileError&) = default;

private:
  Variant v_;
};

}  // namespace vemo::launcher::received_file

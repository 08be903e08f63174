#pragma once
// The I/O error of the identity library. The store and the providers refuse
// with their own texts and a kind (permission denied, invalid data, ...), and
// errors are nested into other errors' texts, so beside a wrapped operating-
// system error this also carries a kind with a text of its own.
#include <optional>
#include <string>

#include "base/io_error.h"

namespace vemo::identity {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

class IoFailure {
public:
  // An operating-system or fixed-kind error; the kind follows its errno.
  IoFailure(const IoError& error);  // NOLINT: implicit so base results convert
  // A refusal of this library's own: `text` is shown as it is.
  IoFailure(ErrorKind kind, std::string text);

  ErrorKind kind() const { return kind_; }
  // The wrapped base error, absent for a text of our own.
  const std::optional<IoError>& io_error() const { return io_; }
  // The errno, when this wraps an operating-system error.
  std::optional<int> raw_os_error() const;
  // The base error's rendering, or the text.
  std::string message() const;

  friend bool operator==(const IoFailure&, const IoFailure&) = default;

private:
  ErrorKind kind_;
  std::optional<IoError> io_;
  std::string text_;
};

// The kind an errno stands for.
ErrorKind kind_of_errno(int err);

}  // namespace vemo::identity

#pragma once
// An I/O failure: an operating-system error number, or one of a few fixed
// kinds that carry no number. Every module wraps its I/O failures in this
// type so that the rendering is the same everywhere.
#include <cerrno>
#include <string>

namespace vemo {

class IoError {
public:
  enum class Kind {
    Os,             // carries an errno
    InvalidInput,   // "invalid input parameter"
    UnexpectedEof,  // "failed to fill whole buffer"
    WriteZero,      // "failed to write whole buffer"
    InvalidUtf8,    // "stream did not contain valid UTF-8"
    Other,          // a fixed text of the caller's (a string literal)
  };

  static IoError from_errno(int err) { return IoError(Kind::Os, err); }
  // Captures the current errno; call right after the failing call.
  static IoError last() { return IoError(Kind::Os, errno); }
  static IoError of(Kind kind) { return IoError(kind, 0); }
  // An error without a number whose text is fixed by the caller, such as
  // "handshake too large". `text` must be a string literal.
  static IoError other(const char* text) {
    IoError e(Kind::Other, 0);
    e.text_ = text;
    return e;
  }

  Kind kind() const { return kind_; }
  // 0 for the fixed kinds.
  int raw_os_error() const { return err_; }
  bool is(int err) const { return kind_ == Kind::Os && err_ == err; }

  // glibc's English description of the errno followed by " (os error N)",
  // or the fixed kind's short text.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

private:
  IoError(Kind kind, int err) : kind_(kind), err_(err) {}
  Kind kind_;
  int err_;
  const char* text_ = nullptr;
};

}  // namespace vemo

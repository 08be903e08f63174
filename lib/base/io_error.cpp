/*
 * Renders an IoError as text: an OS error as glibc's English description plus its number, and each
 * fixed kind as its own short phrase.
 */
#include "base/io_error.h"

#include <cstring>
#include <fmt/format.h>

namespace vemo {

std::string IoError::message() const {
  switch (kind_) {
    case Kind::Os: {
      // strerrordesc_np is locale-independent, unlike strerror.
      const char* text = strerrordesc_np(err_);
      // A number glibc has no description for, such as 4095, still renders, with the number shown
      // twice.
      if (text == nullptr) {
        return fmt::format("Unknown error {} (os error {})", err_, err_);
      }
      return fmt::format("{} (os error {})", text, err_);
    }
    case Kind::InvalidInput: return "invalid input parameter";
    case Kind::UnexpectedEof: return "failed to fill whole buffer";
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::InvalidUtf8: return "stream did not contain valid UTF-8";
    case Kind::Other: return text_;
  }
  __builtin_trap();
}

}  // namespace vemo

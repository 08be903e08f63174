/*
 * Checks that each kind of IoError renders exactly the text the rest of the program shows, and
 * that last() captures the current errno as an OS error.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vemo {
namespace {

TEST(IoError, Messages) {
  struct Row {
    const char* name;
    IoError error;
    const char* message;
  };
  // The expected texts are glibc's English descriptions. strerrordesc_np returns these whatever
  // the locale, so the rows hold under any language setting.
  const Row rows[] = {
      {"EBADF", IoError::from_errno(EBADF), "Bad file descriptor (os error 9)"},
      {"ENOENT", IoError::from_errno(ENOENT), "No such file or directory (os error 2)"},
      {"EACCES", IoError::from_errno(EACCES), "Permission denied (os error 13)"},
      {"EPIPE", IoError::from_errno(EPIPE), "Broken pipe (os error 32)"},
      {"a number glibc has no text for", IoError::from_errno(4095), "Unknown error 4095 (os error 4095)"},
      {"invalid input", IoError::of(IoError::Kind::InvalidInput), "invalid input parameter"},
      {"unexpected end of file", IoError::of(IoError::Kind::UnexpectedEof), "failed to fill whole buffer"},
      {"write zero", IoError::of(IoError::Kind::WriteZero), "failed to write whole buffer"},
      {"invalid UTF-8", IoError::of(IoError::Kind::InvalidUtf8), "stream did not contain valid UTF-8"},
      {"a caller's fixed text", IoError::other("handshake too large"), "handshake too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
  }
}

TEST(IoError, LastCapturesErrno) {
  // errno is set by hand so that last() has a known value to capture. Nothing may run between this
  // and the next line, or errno could change.
  errno = ENOTDIR;
  const IoError e = IoError::last();
  EXPECT_TRUE(e.is(ENOTDIR));
  EXPECT_EQ(e.raw_os_error(), ENOTDIR);
  EXPECT_EQ(e.kind(), IoError::Kind::Os);
  // A fixed kind is no errno, not even 0.
  EXPECT_FALSE(IoError::of(IoError::Kind::UnexpectedEof).is(0));
}

}  // namespace
}  // namespace vemo

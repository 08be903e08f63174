/*
 * Maps low-level I/O errors onto the portable ErrorKind set and wraps them in IoFailure. An
 * IoFailure holds either the IoError it was built from or a kind with its own text, and
 * raw_os_error and message read whichever of the two is held.
 */
#include "vemo/identity/io_failure.h"

#include <cerrno>

namespace vemo::identity {

// Any errno without a case of its own, including unknown numbers, falls to Other. EACCES and EPERM
// share PermissionDenied, and ENOSYS and EOPNOTSUPP share Unsupported.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

namespace {
ErrorKind kind_of(const IoError& e) {
  using K = IoError::Kind;
  const K k = e.kind();
  if (k == K::Os) return kind_of_errno(e.raw_os_error());
  if (k == K::InvalidInput) return ErrorKind::InvalidInput;
  if (k == K::UnexpectedEof) return ErrorKind::UnexpectedEof;
  if (k == K::WriteZero) return ErrorKind::WriteZero;
  if (k == K::InvalidUtf8) return ErrorKind::InvalidData;
  return ErrorKind::Other;
}
}  // namespace

IoFailure::IoFailure(const IoError& error) : kind_(kind_of(error)), io_(error) {}

IoFailure::IoFailure(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

// Only an IoError of kind Os carries an errno, so a failure built from a kind and text always
// yields nullopt.
std::optional<int> IoFailure::raw_os_error() const {
  if (io_ && io_->kind() == IoError::Kind::Os) return io_->raw_os_error();
  return std::nullopt;
}

std::string IoFailure::message() const { return io_ ? io_->message() : text_; }

}  // namespace vemo::identity

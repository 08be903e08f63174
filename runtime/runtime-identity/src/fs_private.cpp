#include "fs_private.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vemo::identity::detail {

std::expected<void, IoError> create_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<UniqueFd, IoFailure> open_private_dir(const std::filesystem::path& dir, DirTexts texts) {
  auto fd = open_fd(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().is(ELOOP) || fd.error().is(ENOTDIR)) {
      return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_real));
    }
    return std::unexpected(IoFailure(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoFailure(IoError::last()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_real));
  if (st.st_uid != ::geteuid()) return std::unexpected(IoFailure(ErrorKind::PermissionDenied, texts.not_owned));
  if (::fchmod(fd->get(), 0700) != 0) return std::unexpected(IoFailure(IoError::last()));
  return std::move(*fd);
}

bool is_private_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

std::expected<SecretBytes, IoError> read_limited(int fd, std::size_t limit, std::size_t size_hint) {
  const std::size_t cap = limit + 1;
  SecretBytes buf;
  buf.resize(std::min(cap, std::max<std::size_t>(size_hint + 1, 64)));
  std::size_t got = 0;
  while (got < cap) {
    if (got == buf.size()) buf.resize(std::min(cap, buf.size() * 2));
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

std::expected<void, IoError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace vemo::identity::detail

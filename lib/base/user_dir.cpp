/*
 * Opens directories by descriptor and accepts each only after fstat on that descriptor shows the
 * effective user as owner and no group or other write bit. Subdirectories are opened relative to
 * the parent's descriptor without following links. RuntimeDir caches each result, errors included,
 * and returns references into that cache. Each accessor resolves the one above it first: root,
 * then vemo, then a launcher directory.
 */
#include "base/user_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"

namespace vemo {

std::string UserDirError::message() const {
  // Control characters in the path are shown escaped rather than written raw into the message.
  const std::string path = text::escape_control(path_);
  switch (kind_) {
    case Kind::Open: return fmt::format("{}: {}", path, error_.message());
    case Kind::Create: return fmt::format("creating {}: {}", path, error_.message());
    case Kind::Link: return fmt::format("{} is a symbolic link", path);
    case Kind::Owner: return fmt::format("{} belongs to uid {}, not to uid {}", path, owner_, ::geteuid());
    case Kind::Mode: return fmt::format("{} is writable by users other than its owner (mode {:04o})", path, mode_);
  }
  std::abort();
}

std::expected<UserDir, UserDirError> UserDir::checked(UniqueFd fd, std::string path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(UserDirError::io(UserDirError::Kind::Open, path, IoError::last()));
  if (st.st_uid != ::geteuid()) return std::unexpected(UserDirError::owner(std::move(path), st.st_uid));
  // Only the group and other write bits reject the directory, so 0755 passes and 0775 fails. The
  // reported mode keeps the special bits, as in the 1777 example.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(UserDirError::mode(std::move(path), st.st_mode & 07777));
  }
  return UserDir(std::move(fd), std::move(path), st);
}

std::expected<UserDir, UserDirError> UserDir::open(std::string path) {
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(UserDirError::io(UserDirError::Kind::Open, std::move(path), fd.error()));
  return checked(std::move(*fd), std::move(path));
}

std::expected<UserDir, UserDirError> UserDir::sub(const std::string& name, Create create) const {
  // A name with a separator or similar is a caller's bug, not a runtime error.
  if (!is_plain_component(name)) std::abort();
  std::string path = shown(name);
  auto sub = open_no_symlinks_at(fd(), name, O_RDONLY | O_DIRECTORY);
  // Creation is attempted only when the name is missing and Create::Yes was asked; every other
  // failure falls through to the reporting below.
  if (!sub && sub.error().is(ENOENT) && create == Create::Yes) {
    // Another launch may make it at the same time: either one's will do.
    if (::mkdirat(fd(), name.c_str(), 0700) == 0) {
      // Whatever the umask took away; nobody else can reach it meanwhile,
      // as this directory is the user's alone.
      if (::fchmodat(fd(), name.c_str(), 0700, 0) != 0) {
        return std::unexpected(UserDirError::io(UserDirError::Kind::Create, std::move(path), IoError::last()));
      }
    } else if (errno != EEXIST) {
      return std::unexpected(UserDirError::io(UserDirError::Kind::Create, std::move(path), IoError::last()));
    }
    // Whichever process made it, the directory is opened afresh without links and still passes the
    // ownership and mode checks.
    sub = open_no_symlinks_at(fd(), name, O_RDONLY | O_DIRECTORY);
  }
  if (!sub) {
    // open_no_symlinks_at reports a link in the way as ELOOP, which becomes the Link kind.
    if (sub.error().is(ELOOP)) return std::unexpected(UserDirError::link(std::move(path)));
    return std::unexpected(UserDirError::io(UserDirError::Kind::Open, std::move(path), sub.error()));
  }
  return checked(std::move(*sub), std::move(path));
}

std::expected<void, UserDirError> UserDir::make_private() const {
  // mode_ comes from the check's fstat, so fchmod is skipped when the mode is already 0700. A
  // failure is reported as the Open kind.
  if (mode_ == 0700 || ::fchmod(fd(), 0700) == 0) return {};
  return std::unexpected(UserDirError::io(UserDirError::Kind::Open, path_, IoError::last()));
}

// The path resolves through this process's open descriptor, so bind or connect reach the checked
// directory even if its path has been changed since.
std::string UserDir::through(const std::string& name) const { return fmt::format("/proc/self/fd/{}/{}", fd(), name); }

std::string UserDir::shown(const std::string& name) const { return join_path(path_, name); }

std::string runtime_dir_path(const std::optional<std::string>& xdg_runtime_dir, uid_t euid) {
  // Only a leading '/' counts. An empty or relative value falls back, and effective uid 1000 gives
  // "/run/user/1000".
  if (xdg_runtime_dir && xdg_runtime_dir->starts_with('/')) return *xdg_runtime_dir;
  return fmt::format("/run/user/{}", euid);
}

std::string runtime_dir_path(const env::Env& env) {
  return runtime_dir_path(env::get(env, "XDG_RUNTIME_DIR"), ::geteuid());
}

bool RuntimeDir::again(const Opened* opened, UserDir::Create create) {
  if (opened == nullptr) return true;
  // A success, or any error other than Open with ENOENT, stays cached for good. Only a missing
  // directory is retried, and only when creation is now asked.
  return create == UserDir::Create::Yes && !*opened && opened->error().kind() == UserDirError::Kind::Open &&
         opened->error().error().is(ENOENT);
}

const std::expected<UserDir, UserDirError>& RuntimeDir::root() {
  // The first result, error or not, is kept and returned on every later call.
  if (!root_) root_ = UserDir::open(path_);
  return *root_;
}

const std::expected<UserDir, UserDirError>& RuntimeDir::vemo(UserDir::Create create) {
  // Where the directory above fails, that is the answer, and nothing is
  // kept for this one: it is looked at once the one above is there.
  const Opened& r = root();
  if (!r) return r;
  // For example, vemo(No) on a missing directory caches ENOENT, and a later vemo(Yes) then sees
  // again() return true and makes it.
  if (again(vemo_ ? &*vemo_ : nullptr, create)) vemo_ = r->sub("vemo", create);
  return *vemo_;
}

const std::expected<UserDir, UserDirError>& RuntimeDir::launcher_dir(const std::string& name, UserDir::Create create) {
  const Opened& v = vemo(create);
  if (!v) return v;
  auto it = dirs_.find(name);
  if (again(it == dirs_.end() ? nullptr : &it->second, create)) {
    // insert_or_assign overwrites a cached missing-directory error in place with the new result.
    it = dirs_.insert_or_assign(name, v->sub(name, create)).first;
  }
  return it->second;
}

}  // namespace vemo

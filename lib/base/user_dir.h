#pragma once
// Directories of the user's own: the runtime directory and the launcher's
// directories below it, where the launcher writes, binds and connects. Each
// is opened once and checked on its descriptor (a directory of the effective
// user that neither its group nor others can write), and then used through
// that descriptor, never by its path again: a directory another user can
// write, or swap for one of theirs, is never used.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/fd.h"
#include "base/io_error.h"

namespace vemo {

// Why a directory is not one of the user's own, with the path that failed.
class UserDirError {
public:
  enum class Kind {
    Open,    // it could not be opened (missing, not a directory, no access): `error`
    Create,  // it was missing and could not be made: `error`
    Link,    // a symbolic link stands where it should be
    Owner,   // another user owns it: `owner`
    Mode,    // its group or others may write it: `mode`
  };

  static UserDirError io(Kind kind, std::string path, IoError error) {
    return UserDirError(kind, std::move(path), error, 0, 0);
  }
  static UserDirError link(std::string path) {
    return UserDirError(Kind::Link, std::move(path), IoError::from_errno(0), 0, 0);
  }
  static UserDirError owner(std::string path, uid_t owner) {
    return UserDirError(Kind::Owner, std::move(path), IoError::from_errno(0), owner, 0);
  }
  static UserDirError mode(std::string path, mode_t mode) {
    return UserDirError(Kind::Mode, std::move(path), IoError::from_errno(0), 0, mode);
  }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // For Open and Create.
  const IoError& error() const { return error_; }
  // There, but another user can stand in it (a link, their own, or theirs
  // to write): unlike a directory that is missing or unreadable, which a
  // path through it would not reach either.
  bool unsafe() const { return kind_ == Kind::Link || kind_ == Kind::Owner || kind_ == Kind::Mode; }

  // One line that names the directory and what is wrong with it:
  // "/run/user/1000 is writable by users other than its owner (mode 1777)".
  std::string message() const;

private:
  UserDirError(Kind kind, std::string path, IoError error, uid_t owner, mode_t mode)
      : kind_(kind), path_(std::move(path)), error_(error), owner_(owner), mode_(mode) {}
  Kind kind_;
  std::string path_;
  IoError error_;
  uid_t owner_;
  mode_t mode_;
};

// An open directory that was checked to be the user's own.
class UserDir {
public:
  // The directory `path` names, reached as it is named (a link to the
  // directory is fine): it must be a directory owned by the effective user
  // that neither its group nor others can write.
  static std::expected<UserDir, UserDirError> open(std::string path);

  enum class Create { No, Yes };
  // The directory `name` (one plain component) in this one, never through
  // a link, checked the same way. With Create::Yes a missing one is made
  // first, with mode 0700.
  std::expected<UserDir, UserDirError> sub(const std::string& name, Create create) const;

  // Takes the group's and others' access away (mode 0700).
  std::expected<void, UserDirError> make_private() const;

  int fd() const { return fd_.get(); }
  // The descriptor, for a holder of its own (the directory is then used by
  // it alone).
  UniqueFd take() && { return std::move(fd_); }
  // The path as it was named, for messages: the directory is used by fd().
  const std::string& path() const { return path_; }
  // The number of links the check saw (2 and one per subdirectory on most
  // file systems).
  nlink_t links() const { return links_; }
  // `name` in this directory as this process reaches it through fd(),
  // whatever the path names by now: "/proc/self/fd/N/name". For the calls
  // that take only a path (connect, bind).
  std::string through(const std::string& name) const;
  // The path of `name` in it, for messages.
  std::string shown(const std::string& name) const;

private:
  UserDir(UniqueFd fd, std::string path, const struct stat& st)
      : fd_(std::move(fd)), path_(std::move(path)), links_(st.st_nlink), mode_(st.st_mode & 07777) {}
  static std::expected<UserDir, UserDirError> checked(UniqueFd fd, std::string path);
  UniqueFd fd_;
  std::string path_;
  nlink_t links_;
  mode_t mode_;
};

// The user's runtime directory: XDG_RUNTIME_DIR when it holds an absolute
// path (an empty or relative value is ignored, as the XDG rules ask), else
// "/run/user/UID" with the effective user id.
std::string runtime_dir_path(const std::optional<std::string>& xdg_runtime_dir, uid_t euid);
std::string runtime_dir_path(const env::Env& env);

// The user's runtime directory and the launcher's directories in it
// ("vemo", "vemo/NAME"), each opened and checked once, when first asked
// for, and held from then on; so a launch looks at each once, however many
// of its steps use it.
class RuntimeDir {
public:
  explicit RuntimeDir(std::string path) : path_(std::move(path)) {}
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  const std::string& path() const { return path_; }
  const std::expected<UserDir, UserDirError>& root();
  // "vemo" in it. With Create::Yes one that was missing (when asked before,
  // too) is made.
  const std::expected<UserDir, UserDirError>& vemo(UserDir::Create create);
  // "vemo/NAME".
  const std::expected<UserDir, UserDirError>& launcher_dir(const std::string& name, UserDir::Create create);

private:
  using Opened = std::expected<UserDir, UserDirError>;
  // Whether `opened` should be tried again: not yet opened, or found
  // missing before and now to be made.
  static bool again(const Opened* opened, UserDir::Create create);
  std::string path_;
  std::optional<Opened> root_;
  std::optional<Opened> vemo_;
  std::map<std::string, Opened> dirs_;
};

}  // namespace vemo

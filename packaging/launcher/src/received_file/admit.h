#pragma once
// The steps of admitting a shared file, each a small function the handler
// calls in order: read the link, exchange it with the per-user filesystem
// service for a mount, check the mount, and write the one-off read grant the
// file explorer is launched with.
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/user_dir.h"
#include "received_file/codec.h"
#include "received_file/error.h"

namespace vemo::launcher::received_file {

inline constexpr std::size_t kMaxLink = 16384;
inline constexpr const char* kServiceName = "vemo-fs";
inline constexpr const char* kFileExplorer = "dev.vemo.file-explorer";
inline constexpr const char* kGrantPrefix = "received-";

// Reads the link from `fd` (at most kMaxLink + 1 bytes, the rest left
// unread) and strips its trailing line feeds and carriage returns.
std::expected<std::string, ReceivedFileError> read_link(int fd);
// The same checks on bytes already read.
std::expected<std::string, ReceivedFileError> clean_link(std::string raw);

// One request and one reply over the service's socket at `socket_path`;
// gives the mount path the service admitted the link under.
std::expected<std::string, ReceivedFileError> request_mount(const std::string& socket_path, const std::string& link);

// The mount must be a path a grant can bind (absolute, below the root, of
// plain components, without a NUL), naming a real directory, with no
// symbolic link in any component. Gives
// the directory, opened as it was checked, for the launch to bind: the path
// may name something else by then.
std::expected<UniqueFd, ReceivedFileError> check_mount(const std::string& mount);

// Owns one grant file; dropping it removes the file. The file is removed
// through the grants directory's descriptor, so a directory swapped for a
// link after the grant was written cannot redirect the removal. The guard
// holds the writer's lock on the file: once its process is gone, however it
// ended, the next grant written there removes the file.
class GrantFileGuard {
public:
  GrantFileGuard(UniqueFd dir, std::string name, UniqueFd lock)
      : dir_(std::move(dir)), name_(std::move(name)), lock_(std::move(lock)) {
    path_ = "/proc/self/fd/" + std::to_string(dir_.get()) + "/" + name_;
  }
  GrantFileGuard(GrantFileGuard&&) = default;
  GrantFileGuard& operator=(GrantFileGuard&&) = delete;
  GrantFileGuard(const GrantFileGuard&) = delete;
  GrantFileGuard& operator=(const GrantFileGuard&) = delete;
  ~GrantFileGuard();
  // The path by which this process reads the grant: through the grants
  // directory that was checked, whatever its path names by now.
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

private:
  UniqueFd dir_;
  std::string name_;
  std::string path_;
  UniqueFd lock_;  // let go only after the file is removed
};

// The grant file's content: a one-element list granting the file explorer
// read access to the mount.
std::expected<std::string, ReceivedFileError> grant_json(const std::string& mount);

// "received-{uuid}.json" with a fresh random version-4 UUID, 32 hex digits.
std::expected<std::string, ReceivedFileError> grant_file_name();

// "vemo/launcher-grants" of the user's runtime directory (beside the
// services directory), made when missing and made the user's alone. Every
// directory on its way must be the user's own.
std::expected<UserDir, ReceivedFileError> grants_dir(RuntimeDir& runtime);

// Removes the grant files in `grants_dir` whose writers are gone, then
// writes and syncs a new grant file; the file appears under its name only
// once whole.
std::expected<GrantFileGuard, ReceivedFileError> write_grant(const UserDir& grants_dir, const std::string& mount);

}  // namespace vemo::launcher::received_file

#pragma once
// Whole files: reading one that someone else supplied without letting it
// hang or exhaust the launcher, and writing one so that it appears under its
// name complete or not at all.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/io_error.h"

namespace vemo {

// The whole content of the regular file at `path`, at most `limit` bytes.
// The file is opened without blocking and without becoming a controlling
// terminal, so a FIFO, a device or a socket put in a file's place is refused
// before anything waits on it. A directory fails with EISDIR, any other file
// that is not regular with "not a regular file", and a file of more than
// `limit` bytes with EFBIG, before it is read into memory (the read is
// bounded too, for files whose size the kernel does not report).
std::expected<std::string, IoError> read_regular_file(const std::string& path, std::size_t limit);

// Removes `name` in the directory `dirfd` and everything in it, never
// following a link, so that a link planted on the way leads nowhere
// outside. Best effort: what cannot be removed stays.
void remove_tree_at(int dirfd, const char* name);

// The names in the directory `dirfd`, but "." and "..", read through a
// descriptor of their own (`dirfd` is left as it was). Empty when the
// directory cannot be read.
std::vector<std::string> entry_names(int dirfd);

// A file being written into a directory under a temporary name, linked to
// its real name only once it is whole. A writer killed at any point leaves
// no file under the real name, only its temporary file; `create` of the next
// new file in the same directory removes every temporary file whose writer
// is gone. Dropping a NewFile that was not committed removes its temporary
// file.
class NewFile {
public:
  // Starts `name` in the directory `dirfd`, which must stay open for the
  // NewFile's life. The temporary file is created exclusively with `mode`.
  static std::expected<NewFile, IoError> create(int dirfd, std::string name, mode_t mode);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes every byte and syncs the file.
  std::expected<void, IoError> write(std::string_view bytes);
  // Links the file to its name, failing with EEXIST when the name is taken,
  // and removes the temporary name.
  std::expected<void, IoError> commit();
  // The same for a file that must not outlive its writer: the returned
  // descriptor goes on holding the writer's lock on the file, and once
  // nobody holds it, remove_abandoned takes the file away.
  std::expected<UniqueFd, IoError> commit_held();

  // Removes every file of `dirfd` whose name starts with `prefix` and whose
  // writer is gone (no lock held on it, see commit_held), under the
  // directory's lock. Best effort: what cannot be looked at stays.
  static void remove_abandoned(int dirfd, std::string_view prefix);

  // The temporary names of this helper start with this, so that only its
  // own files are ever removed from a directory.
  static constexpr std::string_view kTempPrefix = ".vemo-partial-";

private:
  NewFile(int dirfd, std::string name, UniqueFd fd)
      : dirfd_(dirfd), name_(std::move(name)), temp_(std::string(kTempPrefix) + name_), fd_(std::move(fd)) {}

  int dirfd_;
  std::string name_;
  std::string temp_;
  UniqueFd fd_;  // holds the writer's lock on the temporary file
  bool linked_ = false;
};

}  // namespace vemo

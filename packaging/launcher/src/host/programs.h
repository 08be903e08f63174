#pragma once
// What a program named in an Exec command is, found on the file system: the
// file that would run, through the application's PATH and symbolic links,
// compared with the shells and interpreters installed here. A shell
// installed under another name, or reached through a link of any name, is
// still a shell.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/shell_command.h"

namespace vemo::launcher::host {

class ProgramFinder {
public:
  // `search_path`: the PATH the application gets.
  explicit ProgramFinder(std::string search_path) : search_path_(std::move(search_path)) {}

  // The kind of the program that would run. A multi-call program is what its
  // applet of that name is; a program that cannot be found is known by its
  // name.
  ProgramKind kind(std::string_view program) const;

  ProgramKinds as_kinds() const {
    return [this](std::string_view program) { return kind(program); };
  }

private:
  using FileId = std::pair<dev_t, ino_t>;
  const std::map<FileId, ProgramKind>& known() const;

  std::string search_path_;
  // The files of the known programs, found once on first use.
  mutable std::optional<std::map<FileId, ProgramKind>> known_;
};

}  // namespace vemo::launcher::host

#pragma once
// What building a launch plan asks of the host's file system, as functions
// a test can replace with a table.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace vemo::launcher::sandbox {

// What a path itself is, its last component not followed.
enum class EntryKind { Missing, Directory, Link, Other };

struct HostView {
  // The path leads to something (stat, links followed).
  std::function<bool(const std::string&)> exists;
  // The path leads to a directory (stat, links followed).
  std::function<bool(const std::string&)> is_directory;
  // lstat of the path; Missing when it cannot be read.
  std::function<EntryKind(const std::string&)> kind;
  // The target of a symbolic link, as written.
  std::function<std::optional<std::string>(const std::string&)> read_link;
  // The names of a directory's entries (without "." and ".."), sorted;
  // nothing else of them is looked up.
  std::function<std::expected<std::vector<std::string>, IoError>(const std::string&)> names;
};

// The real file system.
HostView real_host();

}  // namespace vemo::launcher::sandbox

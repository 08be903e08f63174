#pragma once
// What building a launch plan asks of the host's file system, as functions
// a test can replace with a table.
#include <functional>
#include <string>

namespace vemo::launcher::sandbox {

// What a path itself is, its last component not followed.
enum class EntryKind { Missing, Directory, Link, Other };

struct HostView {
  // The path leads to something (stat, links followed).
  std::function<bool(const std::string&)> exists;
  // lstat of the path; Missing when it cannot be read.
  std::function<EntryKind(const std::string&)> kind;
};

// The real file system.
HostView real_host();

}  // namespace vemo::launcher::sandbox

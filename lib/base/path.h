#pragma once
// Path text: checks, joining and comparing by components. Nothing here
// touches the file system.
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// One plain component of a path: not empty, not "." or "..", without "/"
// and without a NUL byte, so that joined below a directory it names an entry
// of that directory itself.
inline bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Path rules: a relative part goes below the base, an absolute one replaces
// it.
std::string join_path(const std::string& base, const std::string& part);

// The components of a path: whether it starts at the root, and its parts.
// Repeated separators, a trailing separator and "." components after the
// first do not count (a leading "." of a relative path is kept); ".."
// stays.
struct PathComponents {
  bool root = false;
  std::vector<std::string_view> parts;
};
PathComponents path_components(std::string_view path);

// The component form of a path, as text, and whether two paths have the
// same one.
std::string component_key(std::string_view path);
bool same_components(std::string_view a, std::string_view b);

}  // namespace vemo

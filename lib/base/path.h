#pragma once
// Checks on path text.
#include <string_view>

namespace vemo {

// One plain component of a path: not empty, not "." or "..", without "/"
// and without a NUL byte, so that joined below a directory it names an entry
// of that directory itself.
inline bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace vemo

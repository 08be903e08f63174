/*
 * Joins, tests and splits byte-string paths without touching the file system. join_path puts one
 * "/" between a non-empty base and the rest, file_name accepts only a plain last component from
 * base/path.h's split, and parent_path trims trailing separators and "." steps before cutting at
 * the last "/".
 */
#include "host/paths.h"

#include "base/path.h"

namespace vemo::launcher::host {

namespace {

// Drops trailing separators and "." components (a root stays), so that the
// last component is a real one.
std::string_view strip_trailing(std::string_view p) {
  while (true) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      // A bare "/." loses only its dot and becomes the root; "a/." loses two bytes and becomes
      // "a".
      p.remove_suffix(p.size() == 2 ? 1 : 2);
    } else {
      return p;
    }
  }
}

}  // namespace

std::string join_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> file_name(std::string_view path) {
  const PathComponents c = path_components(path);
  if (c.parts.empty()) return std::nullopt;
  const std::string_view last = c.parts.back();
  if (!is_plain_component(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string_view p = strip_trailing(path);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  // Trimming again drops a doubled separator: "a//b" cuts to "a/", returned as "a".
  return std::string(strip_trailing(p.substr(0, slash)));
}

}  // namespace vemo::launcher::host

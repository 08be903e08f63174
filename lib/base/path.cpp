/*
 * Joins path texts and reduces a path to its components, so that two spellings of one path compare
 * equal. path_components splits on "/", and component_key rebuilds one canonical text from those
 * parts, which same_components compares.
 */
#include "base/path.h"

namespace vemo {

std::string join_path(const std::string& base, const std::string& part) {
  if (!part.empty() && part.front() == '/') return part;
  if (part.empty()) return base;
  if (base.empty() || base.back() == '/') return base + part;
  return base + "/" + part;
}

PathComponents path_components(std::string_view path) {
  PathComponents c;
  c.root = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // "./a/./b" keeps ".", "a", "b": only a leading "." of a relative path survives.
    if (!part.empty() && (part != "." || (first && !c.root))) c.parts.push_back(part);
    // An empty leading part of a rooted path leaves `first` set, so "/./a" drops its ".".
    if (!part.empty() || end > 0) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return c;
}

std::string component_key(std::string_view path) {
  const PathComponents c = path_components(path);
  // "/a//b/" gives "/a/b".
  std::string out = c.root ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) { return component_key(a) == component_key(b); }

}  // namespace vemo

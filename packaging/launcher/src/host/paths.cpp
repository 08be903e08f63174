#include "host/paths.h"

#include <vector>

#include "base/path.h"

namespace vemo::launcher::host {

namespace {

struct Components {
  bool root = false;
  std::vector<std::string_view> parts;  // a leading "." of a relative path is kept
};

Components components(std::string_view path) {
  Components c;
  c.root = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (first && !c.root))) c.parts.push_back(part);
    if (!part.empty() || end > 0) first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return c;
}

// Drops trailing separators and "." components (a root stays), so that the
// last component is a real one.
std::string_view strip_trailing(std::string_view p) {
  while (true) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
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

std::string component_key(std::string_view path) {
  const Components c = components(path);
  std::string out = c.root ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) { return component_key(a) == component_key(b); }

std::optional<std::string> file_name(std::string_view path) {
  const Components c = components(path);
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
  return std::string(strip_trailing(p.substr(0, slash)));
}

}  // namespace vemo::launcher::host

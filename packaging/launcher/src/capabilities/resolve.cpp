// Resolution: what the user's overrides grant one app, as sandbox widenings.
// Each granted resource is put to the evaluator against the whole list, so a
// restriction or an expiry anywhere in it has its say.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "capabilities/detail.h"

namespace vemo::launcher::capabilities {

namespace {


// A path the sandbox can bind: absolute, below the root, with no "." or ".."
// segment to escape or disguise where it points. A NUL byte would cut the
// path short where it becomes an argument, binding a parent of what was
// granted ("/\0/x" would become "/"), so it is refused too.
bool bindable(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool has_segment = false;
  for (std::string_view segment : text::split(path, '/')) {
    if (segment == "." || segment == "..") return false;
    if (!segment.empty()) has_segment = true;
  }
  return has_segment;
}

// Component-wise equality: repeated separators, a trailing separator and "."
// components do not make two paths different.
bool same_path(std::string_view a, std::string_view b) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> c;
    for (std::string_view s : text::split(p, '/')) {
      if (!s.empty() && s != ".") c.push_back(s);
    }
    return c;
  };
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

}  // namespace

ResolvedCapabilities resolve(std::string_view app_id, std::span<const CapOverride> overrides,
                             std::uint64_t now, const DeviceResolver& devices) {
  const PrincipalContext app{{CapPrincipal::app(std::string(app_id))}, std::nullopt, std::nullopt};
  auto allowed = [&](CapVerb verb, ResourceRequest request) {
    return evaluate_overrides(verb, app, request, overrides, now) == CapDecision::Allowed;
  };

  // Path text to writable; std::string orders by unsigned byte values.
  std::map<std::string, bool> paths;
  ResolvedCapabilities out;
  for (const CapOverride& o : overrides) {
    // An override only nominates the resource, in force or not: the
    // evaluation against the whole list decides.
    if (o.effect != CapEffect::Grant || !subject_matches(o.subject, app)) continue;
    std::visit(
        Overloaded{
            [&](const Scope::FsPath& s) {
              const bool write = allowed(CapVerb::Write, {ResourceRequest::FsPath{s.path}});
              if (!write && !allowed(CapVerb::Read, {ResourceRequest::FsPath{s.path}})) return;
              if (!bindable(s.path)) {
                log::warn("launcher::capabilities",
                          "ignoring filesystem capability: not an absolute path below the root",
                          {{"path", s.path}});
                return;
              }
              bool& writable = paths[s.path];
              writable = writable || write;
            },
            [&](const Scope::Device& s) {
              if (allowed(CapVerb::Read, {ResourceRequest::Device{s.name}}) &&
                  std::find(out.devices.begin(), out.devices.end(), s.name) == out.devices.end()) {
                out.devices.push_back(s.name);
              }
            },
            [&](const Scope::NetHost& s) {
              if (allowed(CapVerb::Read, {ResourceRequest::NetHost{s.pattern}}) &&
                  std::find(out.hosts.begin(), out.hosts.end(), s.pattern) == out.hosts.end()) {
                out.hosts.push_back(s.pattern);
              }
            },
            [](const auto&) {},
        },
        o.scope.value);
  }

  if (allowed(CapVerb::Write, {ResourceRequest::Workspace{}})) {
    out.participation = Participation::Author;
  } else if (allowed(CapVerb::Read, {ResourceRequest::Workspace{}})) {
    out.participation = Participation::ReadOnly;
  }
  out.network = !out.hosts.empty();

  for (auto& [path, writable] : paths) (writable ? out.rw : out.ro).push_back(path);

  for (const std::string& name : out.devices) {
    for (std::string& path : devices(name)) {
      const bool bound = std::any_of(out.rw.begin(), out.rw.end(),
                                     [&](const std::string& p) { return same_path(p, path); });
      if (!bound) out.rw.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace vemo::launcher::capabilities

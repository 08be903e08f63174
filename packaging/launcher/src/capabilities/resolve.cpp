// Resolution: what the user's overrides grant one app, as sandbox widenings.
// Each granted resource is put to the evaluator against the whole list, so a
// restriction or an expiry anywhere in it has its say.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "capabilities/detail.h"

namespace vemo::launcher::capabilities {

namespace {

// One text per path up to component-wise equality: repeated separators, a
// trailing separator and "." components do not make two paths different.
// Components hold no "/", so joining them with one keeps lists apart.
std::string path_identity(std::string_view p) {
  std::string out = p.starts_with('/') ? "/" : "";
  bool first = true;
  for (std::string_view s : text::split(p, '/')) {
    if (s.empty() || s == ".") continue;
    if (!first) out += '/';
    out += s;
    first = false;
  }
  return out;
}

constexpr CapVerb kVerbs[] = {CapVerb::Read, CapVerb::Comment, CapVerb::Write, CapVerb::Invite, CapVerb::Admin};

std::uint8_t bit(CapVerb v) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(v)); }

// The verbs granted and restricted by the overrides in force of one scope.
struct Verbs {
  std::uint8_t grants = 0;
  std::uint8_t restricts = 0;
  void add(const CapOverride& o) { (o.effect == CapEffect::Grant ? grants : restricts) |= bit(o.verb); }
  void add(const Verbs& v) {
    grants |= v.grants;
    restricts |= v.restricts;
  }
};

// Decides filesystem requests of one requester exactly as evaluate_overrides
// does, without walking the whole list for each path: only overrides in
// force, of a matching subject, and scoped to the workspace or a path can
// match such a request; a path scope matches exactly when it is the
// requested path or a prefix of it ending before a "/" (after the one
// trailing "/" path_covers drops), so those are looked up by that text.
class FsPathIndex {
public:
  FsPathIndex(const PrincipalContext& who, std::span<const CapOverride> overrides, std::uint64_t now)
      : denied_(who.role == RoleKind::Denied) {
    for (const CapOverride& o : overrides) {
      if (auto* at = std::get_if<CapExpiry::AtUnix>(&o.expiry.value); at != nullptr && now >= at->seconds) continue;
      if (std::holds_alternative<Scope::Workspace>(o.scope.value)) {
        if (subject_matches(o.subject, who)) everywhere_.add(o);
      } else if (const auto* s = std::get_if<Scope::FsPath>(&o.scope.value)) {
        if (!subject_matches(o.subject, who)) continue;
        std::string_view key = s->path;
        if (key.empty() || key == "/") {
          everywhere_.add(o);
          continue;
        }
        if (key.ends_with('/')) key.remove_suffix(1);
        by_scope_[std::string(key)].add(o);
      }
    }
  }

  CapDecision decide(CapVerb asked, std::string_view path) const {
    if (denied_) return CapDecision::NotGranted;
    Verbs v = everywhere_;
    auto look_up = [&](std::string_view key) {
      if (auto it = by_scope_.find(key); it != by_scope_.end()) v.add(it->second);
    };
    look_up(path);
    for (std::size_t i = 1; i < path.size(); ++i) {
      if (path[i] == '/') look_up(path.substr(0, i));
    }
    bool granted = false;
    bool restricted = false;
    for (const CapVerb verb : kVerbs) {
      if ((v.grants & bit(verb)) != 0 && implies(verb, asked)) granted = true;
      if ((v.restricts & bit(verb)) != 0 && !implies(verb, asked)) restricted = true;
    }
    if (!granted) return CapDecision::NotGranted;
    return restricted ? CapDecision::Restricted : CapDecision::Allowed;
  }

private:
  bool denied_;
  Verbs everywhere_;
  text::TextMap<Verbs> by_scope_;
};

}  // namespace

// No "." or ".." segment may escape or disguise where the path points. A
// NUL byte would cut the path short where it becomes an argument, binding a
// parent of what was granted ("/\0/x" would become "/"), so it is refused
// too.
bool bindable_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool has_segment = false;
  for (std::string_view segment : text::split(path, '/')) {
    if (segment == "." || segment == "..") return false;
    if (!segment.empty()) has_segment = true;
  }
  return has_segment;
}

ResolvedCapabilities resolve(std::string_view app_id, std::span<const CapOverride> overrides, std::uint64_t now,
                             const DeviceResolver& devices) {
  const PrincipalContext app{{CapPrincipal::app(std::string(app_id))}, std::nullopt, std::nullopt};
  auto allowed = [&](CapVerb verb, ResourceRequest request) {
    return evaluate_overrides(verb, app, request, overrides, now) == CapDecision::Allowed;
  };
  const FsPathIndex fs_paths(app, overrides, now);
  auto path_allowed = [&](CapVerb verb, std::string_view path) {
    return fs_paths.decide(verb, path) == CapDecision::Allowed;
  };

  // Path text to writable; std::string orders by unsigned byte values.
  std::map<std::string, bool> paths;
  ResolvedCapabilities out;
  for (const CapOverride& o : overrides) {
    // An override only nominates the resource, in force or not: the
    // evaluation against the whole list decides.
    if (o.effect != CapEffect::Grant || !subject_matches(o.subject, app)) continue;
    std::visit(Overloaded{
                   [&](const Scope::FsPath& s) {
                     const bool write = path_allowed(CapVerb::Write, s.path);
                     if (!write && !path_allowed(CapVerb::Read, s.path)) return;
                     if (!bindable_path(s.path)) {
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

  std::set<std::string> bound;
  if (!out.devices.empty()) {
    for (const std::string& p : out.rw) bound.insert(path_identity(p));
  }
  for (const std::string& name : out.devices) {
    for (std::string& path : devices(name)) {
      if (bound.insert(path_identity(path)).second) out.rw.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace vemo::launcher::capabilities

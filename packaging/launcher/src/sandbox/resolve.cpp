#include "sandbox/resolve.h"

#include <vector>

#include "base/text.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::sandbox {

namespace {

// A chain of links longer than the kernel's own limit leads nowhere.
constexpr int kMaxLinks = 40;

bool is_bind(MountKind kind) {
  switch (kind) {
    case MountKind::RoBind:
    case MountKind::RoBindTry:
    case MountKind::RoBindFd:
    case MountKind::Bind:
    case MountKind::BindTry:
    case MountKind::DevBind:
    case MountKind::DevBindTry: return true;
    default: return false;
  }
}

bool is_try(MountKind kind) {
  return kind == MountKind::RoBindTry || kind == MountKind::BindTry || kind == MountKind::DevBindTry;
}

// The last operation that shows `path`: a later mount at or above a path
// hides whatever earlier ones put there.
const Mount* shown_by(const LaunchPlan& plan, const std::string& path, const HostView& host) {
  const auto& ops = plan.ops();
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const Mount* m = std::get_if<Mount>(&*it);
    if (m == nullptr || m->kind == MountKind::RemountRo) continue;
    if (m->kind == MountKind::Symlink) {
      if (m->dest == path) return m;
      continue;
    }
    if (!capabilities::path_covers(m->dest, path)) continue;
    if (is_try(m->kind) && !host.exists(m->source)) continue;
    return m;
  }
  return nullptr;
}

// bubblewrap makes the directories on the way to a mount point in its own
// root.
bool on_the_way_to_a_mount(const LaunchPlan& plan, const std::string& path, const HostView& host) {
  for (const Op& op : plan.ops()) {
    const Mount* m = std::get_if<Mount>(&op);
    if (m == nullptr || m->kind == MountKind::RemountRo) continue;
    if (is_try(m->kind) && !host.exists(m->source)) continue;
    if (m->dest != path && capabilities::path_covers(path, m->dest)) return true;
  }
  return false;
}

// Components still to walk, the next one last.
void push_components(std::vector<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  for (const std::string_view part : text::split(path, '/')) parts.emplace_back(part);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
}

std::string with_rest(std::string path, const std::vector<std::string>& todo) {
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    if (!it->empty()) path += "/" + *it;
  }
  return path;
}

}  // namespace

SandboxPath resolve_in_sandbox(const LaunchPlan& plan, const std::string& path, const HostView& host) {
  std::vector<std::string> todo;
  push_components(todo, path);
  std::string cur;  // "" is the root
  bool host_file = false;
  int links = 0;
  auto follow = [&](const std::string& target) {
    if (target.starts_with('/')) cur.clear();
    push_components(todo, target);
    return ++links <= kMaxLinks;
  };
  auto nothing_there = [&](const std::string& next) { return SandboxPath{with_rest(next, todo), false}; };
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.substr(0, cur.rfind('/'));
      continue;
    }
    const std::string next = cur + "/" + part;
    const Mount* m = shown_by(plan, next, host);
    if (m == nullptr) {
      if (!on_the_way_to_a_mount(plan, next, host)) return nothing_there(next);
      cur = next;
      host_file = false;
      continue;
    }
    if (m->kind == MountKind::Symlink) {
      if (!follow(m->source)) return {path, false};
      continue;
    }
    if (!is_bind(m->kind)) {
      // A file system bubblewrap makes holds only what later mounts put in.
      if (m->dest != next) return nothing_there(next);
      cur = next;
      host_file = false;
      continue;
    }
    const std::string& source = m->seen_at.empty() ? m->source : m->seen_at;
    const std::string behind = next == m->dest ? source : source + next.substr(m->dest.size());
    // The mount point shows its source with the source's own links followed.
    EntryKind kind = host.kind(behind);
    if (next == m->dest && kind == EntryKind::Link) {
      kind = !host.exists(behind)        ? EntryKind::Missing
             : host.is_directory(behind) ? EntryKind::Directory
                                         : EntryKind::Other;
    }
    if (kind == EntryKind::Missing) return nothing_there(next);
    if (kind == EntryKind::Link) {
      const auto target = host.read_link(behind);
      if (!target) return nothing_there(next);
      if (!follow(*target)) return {path, false};
      continue;
    }
    if (kind == EntryKind::Other && !todo.empty()) return nothing_there(next);
    cur = next;
    host_file = kind == EntryKind::Other;
  }
  return {cur.empty() ? "/" : cur, host_file};
}

}  // namespace vemo::launcher::sandbox

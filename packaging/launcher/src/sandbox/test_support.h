#pragma once
// A host file system made of a table, for the plan's tests: links are
// followed the way the kernel follows them, so a merged-/usr layout behaves
// as it does on a real host.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>

#include <memory>

#include "base/fd.h"
#include "base/text.h"
#include "sandbox/host_view.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox::testing {

// A held descriptor for plans that bind one: any open descriptor does.
inline HeldFd held_fd() { return std::make_shared<const UniqueFd>(::open("/dev/null", O_PATH | O_CLOEXEC)); }

class FakeHost {
public:
  FakeHost& dir(const std::string& path) { return put(path, EntryKind::Directory, ""); }
  FakeHost& file(const std::string& path) { return put(path, EntryKind::Other, ""); }
  FakeHost& link(const std::string& path, const std::string& target) { return put(path, EntryKind::Link, target); }

  // Debian 12: /lib and /lib64 link into /usr, whose /usr/lib64 holds only
  // an absolute link to the loader below /lib.
  static FakeHost merged_usr() {
    FakeHost h;
    h.link("/lib", "usr/lib").link("/lib64", "usr/lib64");
    h.dir("/usr").dir("/usr/lib").dir("/usr/lib64").dir("/usr/lib/x86_64-linux-gnu").dir("/usr/lib/locale");
    h.link("/usr/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
    h.file("/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2").file("/usr/lib/x86_64-linux-gnu/libc.so.6");
    h.link("/usr/lib/sendmail", "../sbin/sendmail");
    return h;
  }

  HostView view() const {
    HostView v;
    v.exists = [this](const std::string& p) { return lookup(p, true) != nullptr; };
    v.is_directory = [this](const std::string& p) {
      const Entry* e = lookup(p, true);
      return e != nullptr && e->kind == EntryKind::Directory;
    };
    v.kind = [this](const std::string& p) {
      const Entry* e = lookup(p, false);
      return e == nullptr ? EntryKind::Missing : e->kind;
    };
    v.read_link = [this](const std::string& p) -> std::optional<std::string> {
      const Entry* e = lookup(p, false);
      if (e == nullptr || e->kind != EntryKind::Link) return std::nullopt;
      return e->target;
    };
    v.names = [this](const std::string& p) -> std::expected<std::vector<std::string>, IoError> {
      const std::string d = canonical(p);
      if (d.empty() || entries_.at(d).kind != EntryKind::Directory) return std::unexpected(IoError::from_errno(ENOENT));
      const std::string prefix = d == "/" ? "/" : d + "/";
      std::vector<std::string> out;
      for (const auto& [path, e] : entries_) {
        if (path != d && path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
          out.push_back(path.substr(prefix.size()));
        }
      }
      return out;  // the map keeps them sorted
    };
    return v;
  }

private:
  struct Entry {
    EntryKind kind;
    std::string target;
  };

  FakeHost& put(const std::string& path, EntryKind kind, const std::string& target) {
    entries_[path] = {kind, target};
    return *this;
  }

  // The table's path for `path` with its links followed (the last one only
  // when `follow_last`), or "" when something on the way is missing.
  std::string resolve(const std::string& path, bool follow_last, int depth = 0) const {
    if (depth > 40) return "";
    std::vector<std::string> parts;
    for (const auto part : text::split(path, '/')) {
      if (!part.empty()) parts.emplace_back(part);
    }
    std::string cur;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") {
        cur = cur.substr(0, cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
        continue;
      }
      const std::string next = cur + "/" + parts[i];
      const auto it = entries_.find(next);
      if (it == entries_.end()) return "";
      const bool last = i + 1 == parts.size();
      if (it->second.kind == EntryKind::Link && (!last || follow_last)) {
        std::string rest;
        for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
        const std::string& t = it->second.target;
        return resolve((t.starts_with('/') ? t : (cur.empty() ? "" : cur) + "/" + t) + rest, follow_last, depth + 1);
      }
      cur = next;
    }
    return cur.empty() ? "/" : cur;
  }
  std::string canonical(const std::string& path) const { return resolve(path, true); }
  const Entry* lookup(const std::string& path, bool follow_last) const {
    const std::string p = resolve(path, follow_last);
    const auto it = entries_.find(p);
    return it == entries_.end() ? nullptr : &it->second;
  }

  std::map<std::string, Entry> entries_ = {{"/", {EntryKind::Directory, ""}}};
};

}  // namespace vemo::launcher::sandbox::testing

#include "sandbox/bwrap_args.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "sandbox/hardening_args.h"
#include "sandbox/resolve.h"

namespace vemo::launcher::sandbox {

const std::vector<std::string>& system_read_paths() {
  static const std::vector<std::string> paths = {
      "/usr/lib",
      "/usr/lib64",
      "/lib",
      "/lib64",
      "/usr/lib/locale",
      "/etc/ld.so.cache",
      "/etc/ld.so.conf",
      "/etc/ld.so.conf.d",
      "/usr/share/fonts",
      "/usr/share/fontconfig",
      "/etc/fonts",
      "/usr/share/X11/xkb",
      "/usr/share/X11/locale",
      "/usr/share/vulkan",
      "/usr/share/glvnd",
      "/usr/share/drirc.d",
      "/usr/share/libdrm",
      "/usr/share/nvidia",
      "/etc/vulkan",
      "/sys",
      "/etc/machine-id",
      "/etc/os-release",
      "/usr/share/zoneinfo",
      "/etc/localtime",
      "/etc/pki",
      "/etc/ssl",
      "/etc/crypto-policies",
  };
  return paths;
}

const std::vector<std::string>& host_network_files() {
  static const std::vector<std::string> paths = {"/etc/resolv.conf", "/etc/hosts"};
  return paths;
}

const std::vector<std::string>& gpu_device_nodes() {
  static const std::vector<std::string> paths = {
      "/dev/dri",        "/dev/nvidia0",          "/dev/nvidiactl",  "/dev/nvidia-modeset",
      "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools", "/dev/nvidia-caps"};
  return paths;
}

const std::vector<std::string>& loader_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p = {
        "/lib64/ld-linux-x86-64.so.2",
        "/lib/ld-linux-x86-64.so.2",
        "/lib/ld-linux.so.2",
        "/usr/lib64/ld-linux-x86-64.so.2",
        "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
        "/lib/ld-linux-aarch64.so.1",
        "/lib64/ld-linux-aarch64.so.1",
        "/usr/lib64/ld-linux-aarch64.so.1",
        "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
    };
    for (const char* dir : {"/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu"}) {
      for (const char* lib :
           {"libc.so.6", "libgcc_s.so.1", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1", "libutil.so.1"}) {
        p.push_back(std::string(dir) + "/" + lib);
      }
    }
    return p;
  }();
  return paths;
}

const std::vector<std::string>& passthrough_vars() {
  static const std::vector<std::string> vars = {"LANG",        "LANGUAGE",    "LC_ALL",     "LC_COLLATE", "LC_CTYPE",
                                                "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",    "TZ",
                                                "TERM",        "COLORTERM",   "VEMO_LOG"};
  return vars;
}

std::string RuntimeMount::mount_point() const { return join_path(kRuntimeRoot, version); }

std::string app_dir(const manifest::Manifest& m) { return join_path(kAppsRoot, m.id); }

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool plain_value(std::string_view v) {
  return !v.empty() && v.size() <= 65536 && text::is_valid_utf8(v) &&
         v.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

void passthrough_env(LaunchPlan& plan, const env::Env& env) {
  plan.flag("--clearenv");
  plan.setenv("PATH", kSystemPath);
  for (const auto& name : passthrough_vars()) {
    auto v = env::get(env, name);
    if (v && !v->empty()) plan.setenv(name, text::to_utf8_lossy(*v));
  }
}

std::vector<std::pair<std::string, std::string>> continuity_env(const env::Env& env) {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto v = env::get(env, "VEMO_CONTINUITY_INSTANCE"); v && plain_value(*v) && v->size() <= 32 && all_digits(*v)) {
    out.emplace_back("VEMO_CONTINUITY_INSTANCE", *v);
  }
  if (auto v = env::get(env, "VEMO_CONTINUITY_RESUME_SCHEMA");
      v && plain_value(*v) && v->size() <= 5 && all_digits(*v)) {
    const unsigned long n = std::stoul(*v);  // at most five digits, checked above
    if (n >= 1 && n <= 65535) out.emplace_back("VEMO_CONTINUITY_RESUME_SCHEMA", *v);
  }
  if (auto v = env::get(env, "VEMO_CONTINUITY_RESUME_HEX"); v && plain_value(*v) && all_hex(*v)) {
    out.emplace_back("VEMO_CONTINUITY_RESUME_HEX", *v);
  }
  return out;
}

void base_host_binds(LaunchPlan& plan, bool share_host_network) {
  for (const auto& p : system_read_paths()) plan.mount({MountKind::RoBindTry, p, p, Access::Read, RuleGroup::System});
  if (share_host_network) {
    for (const auto& p : host_network_files()) {
      plan.mount({MountKind::RoBindTry, p, p, Access::Read, RuleGroup::System});
    }
  }
  for (const auto& p : gpu_device_nodes()) {
    plan.mount({MountKind::DevBindTry, p, p, Access::ReadWrite, RuleGroup::DeviceNodes});
  }
}

namespace {

// The granted paths in the order they are bound, read-only ones first, and
// which of them another grant covers with the same or a wider right. Such a
// bind would show what the covering bind shows already: a read-only one
// below a writable one is hidden by it (bound later), and one below another
// of the same right shows the same host files. Of two paths that cover each
// other ("/a" and "/a/"), the first one bound stays.
class GrantCover {
public:
  explicit GrantCover(const capabilities::ResolvedCapabilities& caps) {
    for (const auto& p : caps.ro) add(p, false);
    for (const auto& p : caps.rw) add(p, true);
  }

  bool covered(std::size_t i) const {
    const Grant& g = grants_[i];
    auto any_covers = [&](const std::vector<std::size_t>& candidates) {
      for (const std::size_t j : candidates) {
        if (j == i) continue;
        const Grant& other = grants_[j];
        if (!capabilities::path_covers(other.path, g.path) || (g.writable && !other.writable)) continue;
        // Covering each other with the same right: the later one goes.
        if (other.writable == g.writable && capabilities::path_covers(g.path, other.path) && j > i) continue;
        return true;
      }
      return false;
    };
    auto covers_g = [&](std::string_view key) {
      const auto it = by_scope_.find(key);
      return it != by_scope_.end() && any_covers(it->second);
    };
    // What path_covers can accept as a scope of this path: the root, the
    // path, or a prefix ending before a "/", once one trailing "/" is
    // dropped.
    if (any_covers(everywhere_) || covers_g(g.path)) return true;
    for (std::size_t k = 1; k < g.path.size(); ++k) {
      if (g.path[k] == '/' && covers_g(std::string_view(g.path).substr(0, k))) return true;
    }
    return false;
  }

private:
  struct Grant {
    std::string_view path;
    bool writable;
  };
  void add(std::string_view path, bool writable) {
    std::string_view key = path;
    if (key.empty() || key == "/") {
      everywhere_.push_back(grants_.size());
    } else {
      if (key.ends_with('/')) key.remove_suffix(1);
      by_scope_[std::string(key)].push_back(grants_.size());
    }
    grants_.push_back({path, writable});
  }

  std::vector<Grant> grants_;
  std::vector<std::size_t> everywhere_;
  text::TextMap<std::vector<std::size_t>> by_scope_;
};

}  // namespace

void granted_binds(LaunchPlan& plan, const capabilities::ResolvedCapabilities& caps,
                   const std::vector<HeldPath>& held) {
  const GrantCover cover(caps);
  auto held_for = [&](const std::string& p) -> const HeldFd* {
    for (const auto& h : held) {
      if (h.path == p) return &h.fd;
    }
    return nullptr;
  };
  std::size_t i = 0;
  for (const auto& p : caps.ro) {
    if (cover.covered(i++)) continue;
    if (const HeldFd* fd = held_for(p)) {
      plan.bind_held(*fd, MountKind::RoBind, p, Access::Read, RuleGroup::GrantedRead);
    } else {
      plan.mount({MountKind::RoBindTry, p, p, Access::Read, RuleGroup::GrantedRead});
    }
  }
  for (const auto& p : caps.rw) {
    if (cover.covered(i++)) continue;
    const bool dev = capabilities::path_covers("/dev", p);
    if (const HeldFd* fd = held_for(p)) {
      plan.bind_held(*fd, dev ? MountKind::DevBind : MountKind::Bind, p, Access::ReadWrite, RuleGroup::GrantedWrite);
    } else {
      plan.mount({dev ? MountKind::DevBindTry : MountKind::BindTry, p, p, Access::ReadWrite, RuleGroup::GrantedWrite});
    }
  }
}

std::expected<void, PlanError> runtime_binds(LaunchPlan& plan, const RuntimeMount& rt, const HostView& host) {
  // bubblewrap 0.8 has no overlay, and the profile's /usr/lib is a read-only
  // bind of the host's, where no new mount point can be made. The first two
  // ways below cost bubblewrap the same whatever the host's /usr/lib holds;
  // one bind per entry would cost it more with every mount already made. The
  // host's own system bundles are hidden either way, so the app sees
  // exactly the bundle that was verified, at its version's place.
  if (host.kind(kRuntimeRoot) == EntryKind::Directory) {
    // The host has the mount point: an empty file system over it.
    plan.mount({MountKind::Tmpfs, "", kRuntimeRoot, Access::None, RuleGroup::System});
    plan.mount({MountKind::RoBind, rt.host_dir, rt.mount_point(), Access::Read, RuleGroup::Runtime});
    plan.mount({MountKind::RemountRo, "", kRuntimeRoot, Access::None, RuleGroup::System});
  } else if (rt.usr_lib_links) {
    // The links and the mount point made beforehand on the host.
    plan.mount({MountKind::RoBind, kRuntimeParent, kHostRuntimeParent, Access::Read, RuleGroup::System});
    // Read by the app through the profile's /usr/lib rule.
    plan.bind_held(rt.usr_lib_links->dir, MountKind::RoBind, kRuntimeParent, Access::None, RuleGroup::System,
                   rt.usr_lib_links->seen_at);
    plan.mount({MountKind::RoBind, rt.host_dir, rt.mount_point(), Access::Read, RuleGroup::Runtime});
  } else {
    // /usr/lib rebuilt on a tmpfs with one link per host entry into a
    // single read-only bind of the host's /usr/lib. The links are relative,
    // so that they lead there for bubblewrap's later mounts too, not only
    // for the app.
    auto entries = host.names(kRuntimeParent);
    if (!entries) return std::unexpected(PlanError(plan_error::HostDirUnreadable{kRuntimeParent, entries.error()}));
    plan.mount({MountKind::RoBind, kRuntimeParent, kHostRuntimeParent, Access::Read, RuleGroup::System});
    // Read by the app through the profile's /usr/lib rule.
    plan.mount({MountKind::Tmpfs, "", kRuntimeParent, Access::None, RuleGroup::System});
    // An entry whose name is not UTF-8 is left out: the text vector cannot
    // name it.
    const std::string runtime_root = kRuntimeRoot;
    for (const std::string& name : *entries) {
      const std::string path = join_path(kRuntimeParent, name);
      if (path == runtime_root || !text::is_valid_utf8(name)) continue;
      plan.mount(
          {MountKind::Symlink, join_path(kHostRuntimeParentFromParent, name), path, Access::None, RuleGroup::System});
    }
    plan.mount({MountKind::RoBind, rt.host_dir, rt.mount_point(), Access::Read, RuleGroup::Runtime});
    plan.mount({MountKind::RemountRo, "", kRuntimeParent, Access::None, RuleGroup::System});
  }
  // The loader and C library go over the host's, where the app's loader
  // looks: with the links of the sandbox resolved (on a merged-/usr host
  // /lib64/ld-linux-x86-64.so.2 leads to /lib/x86_64-linux-gnu/...), since
  // bubblewrap cannot bind over a link inside a read-only bind.
  for (auto& [file, target] : bundle_loader_files(rt, host)) {
    const SandboxPath where = resolve_in_sandbox(plan, target, host);
    if (!where.host_file) {
      return std::unexpected(PlanError(plan_error::NoHostFile{"lib" + target, target, where.path}));
    }
    plan.mount({MountKind::RoBind, file, where.path, Access::Read, RuleGroup::Runtime});
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> bundle_loader_files(const RuntimeMount& rt, const HostView& host) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string lib = join_path(rt.host_dir, "lib");
  for (const auto& p : loader_paths()) {
    const std::string file = join_path(lib, p.substr(1));
    if (host.exists(file)) out.emplace_back(file, p);
  }
  return out;
}

std::expected<LaunchPlan, PlanError> build_bwrap_args(const BwrapInputs& in) {
  const manifest::Manifest& m = *in.manifest;
  const std::string appdir = app_dir(m);
  const bool share_net = in.policy.is_unrestricted();
  LaunchPlan plan;
  passthrough_env(plan, in.env);
  plan.flag("--unshare-all");
  if (share_net) plan.flag("--share-net");
  plan.flag("--die-with-parent");
  plan.mount({MountKind::RoBind, in.payload_root, appdir, Access::Read, RuleGroup::Payload});
  plan.setenv("VEMO_PACKAGE_ID", m.id);
  for (auto& [name, value] : continuity_env(in.env)) plan.setenv(name, value);
  if (m.name) {
    const std::string_view name = text::trim(*m.name);
    if (!name.empty()) plan.setenv("VEMO_APP_NAME", std::string(name));
  }
  if (m.icon) {
    std::string_view icon = text::trim(*m.icon);
    if (!icon.empty()) {
      while (!icon.empty() && icon.front() == '/') icon.remove_prefix(1);
      plan.setenv("VEMO_APP_ICON", path_text(join_path(appdir, std::string(icon))));
    }
  }
  hardening_args(plan, in.hardening);
  if (in.runtime) plan.setenv("LD_LIBRARY_PATH", path_text(join_path(in.runtime->mount_point(), "lib")));
  // The app reads its own processes through /proc (many runtimes read
  // /proc/self/maps, /proc/self/status or /proc/cpuinfo as they start); the
  // sandbox's pid namespace keeps the host's processes out of it.
  plan.mount({MountKind::Tmpfs, "", "/tmp", Access::ReadWrite, RuleGroup::Scratch});
  plan.mount({MountKind::Proc, "", "/proc", Access::Read, RuleGroup::Scratch});
  plan.mount({MountKind::Dev, "", "/dev", Access::ReadWrite, RuleGroup::Scratch});
  base_host_binds(plan, share_net);
  // The bundle goes after the system profile: bound before it, the
  // profile's /usr/lib, /lib and /lib64 would hide it.
  if (in.runtime) {
    if (auto r = runtime_binds(plan, *in.runtime, in.host); !r) return std::unexpected(r.error());
  }
  granted_binds(plan, *in.caps, in.held);
  if (in.portal) {
    plan.mount({MountKind::RoBind, in.portal->host_socket, in.portal->sandbox_socket, Access::Read, RuleGroup::Portal});
    plan.setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path_text(in.portal->sandbox_socket));
  }
  switch (in.caps->participation) {
    case capabilities::Participation::ReadOnly: plan.setenv("VEMO_PARTICIPATION", "read-only"); break;
    case capabilities::Participation::Author: plan.setenv("VEMO_PARTICIPATION", "author"); break;
    case capabilities::Participation::None: break;
  }
  if (in.broker && in.caps->participation != capabilities::Participation::ReadOnly) {
    plan.setenv("VEMO_IDENTITY_BROKER_FD", std::to_string(kBrokerFd));
  }
  for (const auto& s : in.services) {
    // Service names are ASCII by the time they get here (the handoffs
    // refuse any other), so ASCII upper case is their Unicode upper case.
    std::string upper = s.name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    plan.setenv(fmt::format("VEMO_SVC_{}_FD", upper), std::to_string(s.target_fd));
  }
  plan.set_entrypoint(path_text(join_path(appdir, in.entrypoint)));
  return plan;
}

}  // namespace vemo::launcher::sandbox

#include "run/argv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/log.h"
#include "base/text.h"
#include "sandbox/network.h"

namespace vemo::launcher::run {

namespace {

using sandbox::path_text;

// Every splice takes the trailing entrypoint token off, appends, and puts it
// back; with nothing to add the vector is left alone, empty or not.
template <typename Fn>
std::expected<void, LaunchError> splice(Argv& argv, Fn&& add) {
  if (argv.empty()) return std::unexpected(LaunchError(launch_error::ArgvLostEntrypoint{}));
  std::string token = std::move(argv.back());
  argv.pop_back();
  add(argv);
  argv.push_back(std::move(token));
  return {};
}

void setenv_directive(Argv& argv, const std::string& name, const std::string& value) {
  argv.push_back("--setenv");
  argv.push_back(name);
  argv.push_back(value);
}

bool is_both(const manifest::Manifest& m) { return m.entrypoint.type == manifest::EntrypointType::Both; }

bool json_object_document(const std::string& value) {
  try {
    const auto doc = nlohmann::json::parse(value);
    return doc.is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

const std::vector<std::string> kMinimalLibs = {
    "/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-x86-64.so.2", "/lib/ld-linux.so.2",
    "/usr/lib64/ld-linux-x86-64.so.2", "/lib64/libc.so.6", "/lib64/libgcc_s.so.1",
    "/lib64/libm.so.6", "/lib64/libdl.so.2", "/lib64/libpthread.so.0",
    "/lib64/librt.so.1", "/lib64/libutil.so.1", "/etc/ld.so.cache",
};

}  // namespace

std::expected<EntrypointArgv, LaunchError> build_entrypoint_argv(sandbox::BwrapInputs base,
                                                                 const LaunchRequest& request) {
  const manifest::Manifest& m = *base.manifest;
  EntrypointArgv out;
  if (std::holds_alternative<LaunchMode::Gui>(request.mode.v)) {
    base.entrypoint = (is_both(m) && m.entrypoint.gui_bin) ? *m.entrypoint.gui_bin : m.entrypoint.bin;
    if (request.open_uri) {
      out.extra.push_back(*request.open_uri);
    } else if (request.open) {
      out.extra.push_back(path_text(*request.open));
    }
  } else if (const auto* cli = std::get_if<LaunchMode::Cli>(&request.mode.v)) {
    base.entrypoint = (is_both(m) && m.entrypoint.cli_bin) ? *m.entrypoint.cli_bin : m.entrypoint.bin;
    out.env_pair = std::make_pair(std::string("VEMO_CLI_COMMAND"), cli->command);
    out.extra = cli->args;
  } else if (const auto* svc = std::get_if<LaunchMode::ManagedService>(&request.mode.v)) {
    base.entrypoint = (is_both(m) && m.entrypoint.cli_bin) ? *m.entrypoint.cli_bin : m.entrypoint.bin;
    out.extra = svc->args;
  } else {
    const auto& host = std::get<LaunchMode::HostApplication>(request.mode.v);
    return std::unexpected(LaunchError(launch_error::HostApplication{host.desktop_id}));
  }
  out.argv = sandbox::build_bwrap_args(base);
  return out;
}

std::expected<void, LaunchError> splice_setenv(Argv& argv,
                                               const std::optional<std::pair<std::string, std::string>>& pair) {
  if (!pair) return {};
  return splice(argv, [&](Argv& a) { setenv_directive(a, pair->first, pair->second); });
}

std::expected<std::vector<std::string>, LaunchError> splice_minimal_libs(Argv& argv, bool minimal_libs,
                                                                        bool runtime_mounted) {
  std::vector<std::string> bound;
  if (!minimal_libs) return bound;
  if (runtime_mounted) {
    log::info("launcher::run", "runtime bundle mounted; ignoring --minimal-libs (loader + libc come from the bundle)");
    return bound;
  }
  for (const auto& p : kMinimalLibs) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // A path that is a symbolic link on the host (the loader on merged-/usr
    // systems) shows up as that same link through the system read profile,
    // and bubblewrap cannot mount a file over a link inside a read-only
    // bind: binding it would fail every launch. Its target is visible
    // through the profile already.
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
    bound.push_back(p);
  }
  if (bound.empty()) return bound;
  auto r = splice(argv, [&](Argv& a) {
    for (const auto& p : bound) sandbox::push_triple(a, "--ro-bind", p, p);
  });
  if (!r) return std::unexpected(r.error());
  return bound;
}

std::expected<void, LaunchError> splice_workspace_id(Argv& argv, const LaunchRequest& request) {
  if (!request.workspace_id) return {};
  return splice(argv, [&](Argv& a) { setenv_directive(a, "VEMO_WORKSPACE_ID", *request.workspace_id); });
}

std::expected<void, LaunchError> splice_tool_context(Argv& argv, const env::Env& env) {
  const auto value = env::get(env, "VEMO_TOOL_CONTEXT");
  if (!value || !text::is_valid_utf8(*value)) return {};
  if (value->size() > 4096) {
    log::warn("launcher::run", "dropping oversized VEMO_TOOL_CONTEXT");
    return {};
  }
  if (!json_object_document(*value)) {
    log::warn("launcher::run", "dropping malformed VEMO_TOOL_CONTEXT");
    return {};
  }
  return splice(argv, [&](Argv& a) { setenv_directive(a, "VEMO_TOOL_CONTEXT", *value); });
}

std::expected<void, LaunchError> splice_granted_binds(Argv& argv, const std::string& host_app_dir,
                                                      const capabilities::ResolvedCapabilities& caps,
                                                      const env::Env& env) {
  std::optional<std::string> user_home;
  if (auto home = env::get(env, "HOME"); home && !home->empty()) {
    auto covers_home = [&](const std::string& p) { return capabilities::path_covers(p, *home); };
    if (std::ranges::any_of(caps.ro, covers_home) || std::ranges::any_of(caps.rw, covers_home)) user_home = *home;
  }
  std::vector<std::string> roots;
  if (auto raw = env::get(env, "VEMO_WORKSPACE_ROOTS"); raw && text::is_valid_utf8(*raw)) {
    for (std::string_view piece : text::split(*raw, ':')) {
      const std::string root(text::trim(piece));
      if (root.empty()) continue;
      auto under = [&](const std::string& p) { return capabilities::path_covers(p, root); };
      if (std::ranges::any_of(caps.ro, under) || std::ranges::any_of(caps.rw, under)) roots.push_back(root);
    }
  }
  return splice(argv, [&](Argv& a) {
    appdir::sandbox_args(a, host_app_dir);
    if (user_home) {
      setenv_directive(a, "VEMO_USER_HOME", *user_home);
      log::debug("launcher::run", "a granted bind covers the user's home; telling the app where it is",
                 {{"user_home", *user_home}});
    }
    if (!roots.empty()) {
      std::string joined;
      for (const auto& r : roots) joined += (joined.empty() ? "" : ":") + r;
      setenv_directive(a, "VEMO_WORKSPACE_ROOTS", joined);
      log::debug("launcher::run", "granted binds cover workspace roots; telling the app where they are",
                 {{"workspace_roots", joined}});
    }
  });
}

std::expected<bool, LaunchError> splice_identity_projection(Argv& argv, const std::string& app_id,
                                                            const LaunchRequest& request) {
  if (app_id != "dev.vemo.file-explorer" || !request.trusted_identities) return false;
  const std::string& path = *request.trusted_identities;
  std::string parent = path;
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : path.substr(0, slash);
  }
  auto r = splice(argv, [&](Argv& a) { sandbox::push_triple(a, "--ro-bind", parent, kIdentityProjection); });
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<std::optional<CompositorSocket>, LaunchError> splice_compositor_socket(Argv& argv,
                                                                                    const LaunchRequest& request,
                                                                                    unsigned real_uid) {
  if (!request.wayland_socket) return std::optional<CompositorSocket>{};
  CompositorSocket rec;
  rec.host_socket = *request.wayland_socket;
  rec.runtime_dir = fmt::format("/run/user/{}", real_uid);
  rec.sandbox_socket = rec.runtime_dir + "/wayland-0";
  auto r = splice(argv, [&](Argv& a) {
    sandbox::push_triple(a, "--ro-bind", rec.host_socket, rec.sandbox_socket);
    setenv_directive(a, "WAYLAND_DISPLAY", rec.display);
    setenv_directive(a, "XDG_RUNTIME_DIR", rec.runtime_dir);
    a.push_back("--unsetenv");
    a.push_back("VEMO_WAYLAND_PRIVILEGED");
  });
  if (!r) return std::unexpected(r.error());
  return std::optional<CompositorSocket>{std::move(rec)};
}

std::expected<void, LaunchError> splice_net_gate_env(Argv& argv, const std::optional<GateEndpoint>& gate) {
  if (!gate) return {};
  return splice(argv, [&](Argv& a) { sandbox::network_args(a, gate->host_socket, gate->sandbox_socket, gate->relay_port); });
}

std::string fd_to_string(int fd) { return std::to_string(fd); }

std::expected<std::string, IoError> current_exe() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::last());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::expected<void, LaunchError> wrap_in_sandbox_exec(Argv& argv, const LaunchRequest& request,
                                                      const ExecStageContext& ctx) {
  if (!request.landlock && !ctx.gate) return {};
  if (argv.empty()) return std::unexpected(LaunchError(launch_error::ArgvLostEntrypoint{}));
  std::string token = std::move(argv.back());
  argv.pop_back();
  std::string exe;
  if (request.launcher_exe) {
    exe = *request.launcher_exe;
  } else {
    auto self = current_exe();
    if (!self) return std::unexpected(LaunchError(launch_error::Io{"current_exe", self.error()}));
    exe = *self;
  }
  sandbox::push_triple(argv, "--ro-bind", exe, "/vemo-launcher");
  argv.push_back("/vemo-launcher");
  argv.push_back("__sandbox-exec");
  if (!request.landlock) argv.push_back("--no-landlock");
  for (int fd : ctx.keep) {
    argv.push_back("--keep-fd");
    argv.push_back(fd_to_string(fd));
  }
  if (ctx.gate) {
    argv.push_back("--net-gate");
    argv.push_back(path_text(ctx.gate->sandbox_socket));
    argv.push_back("--net-gate-port");
    argv.push_back(std::to_string(ctx.gate->relay_port));
  }
  auto ro = [&](const std::string& p) {
    argv.push_back("--ro");
    argv.push_back(path_text(p));
  };
  auto rw = [&](const std::string& p) {
    argv.push_back("--rw");
    argv.push_back(path_text(p));
  };
  ro(sandbox::app_dir(*ctx.manifest));
  if (ctx.runtime) {
    ro(ctx.runtime->mount_point());
    for (auto& [host, target] : sandbox::bundle_loader_files(*ctx.runtime, ctx.exists)) ro(target);
  }
  for (const auto& p : ctx.minimal_libs) ro(p);
  for (const auto& p : sandbox::system_read_paths()) ro(p);
  if (ctx.policy.is_unrestricted()) {
    for (const auto& p : sandbox::host_network_files()) ro(p);
  }
  for (const auto& p : ctx.caps->ro) ro(p);
  // Bound for the file explorer; without a rule Landlock would hide it.
  if (ctx.identity_projection) ro(kIdentityProjection);
  for (const auto& p : ctx.caps->rw) rw(p);
  if (ctx.portal) ro(ctx.portal->sandbox_socket);
  if (ctx.compositor) rw(ctx.compositor->sandbox_socket);
  if (ctx.gpu) {
    if (ctx.gpu->egl) ro(*ctx.gpu->egl);
    if (ctx.gpu->vulkan) ro(*ctx.gpu->vulkan);
    if (ctx.gpu->pin_node) rw(ctx.gpu->node);
  }
  rw("/run/vemo/app");
  for (const auto& p : sandbox::gpu_device_nodes()) rw(p);
  rw("/tmp");
  rw("/dev");
  if (ctx.gate) rw(ctx.gate->sandbox_socket);
  if (ctx.policy.is_none()) argv.push_back("--net-restricted");
  argv.push_back("--");
  argv.push_back(std::move(token));
  return {};
}

}  // namespace vemo::launcher::run

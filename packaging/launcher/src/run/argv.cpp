/*
 * Completes a launch plan for one request. build_entrypoint_argv picks the program by launch mode
 * and has the sandbox layer render the base plan. build_launch_plan then runs each splice on that
 * plan in a fixed order, passes the descriptors, and last may route the entrypoint through the
 * exec stage. All splices share one rule through the splice helper: with something to add they
 * need the plan's entrypoint and append ahead of it, and with nothing to add they succeed without
 * touching the plan. The exec-stage helpers place the static stage program beside the launcher and
 * check that it can be run.
 */
#include "run/argv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "base/log.h"
#include "base/text.h"
#include "sandbox/gpu_args.h"
#include "sandbox/network.h"

namespace vemo::launcher::run {

namespace {

using sandbox::path_text;

using sandbox::Access;
using sandbox::MountKind;
using sandbox::RuleGroup;

// The plan renders the entrypoint after everything appended to it, so a
// splice only has to find it there; with nothing to add the plan is left
// alone, entrypoint or not.
template <typename Fn>
std::expected<void, LaunchError> splice(LaunchPlan& plan, Fn&& add) {
  // This check fails a plan without an entrypoint even when add would append nothing, so each
  // caller returns early whenever it has nothing to add.
  if (!plan.entrypoint()) return std::unexpected(LaunchError(launch_error::ArgvLostEntrypoint{}));
  add(plan);
  return {};
}

// Only for a Both manifest are gui_bin and cli_bin consulted, and an unset one still falls back to
// bin.
bool is_both(const manifest::Manifest& m) { return m.entrypoint.type == manifest::EntrypointType::Both; }

// Accepts exactly one JSON object, with optional surrounding whitespace. parse throws on malformed
// text, on an empty string and on trailing content such as "{}{}". Arrays and bare strings parse
// but are not objects.
bool json_object_document(const std::string& value) {
  try {
    const auto doc = nlohmann::json::parse(value);
    return doc.is_object();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Constant data, not strings built before main on every start (the exec
// stage's and --help's too).
constexpr std::array<std::string_view, 12> kMinimalLibs = {
    "/lib64/ld-linux-x86-64.so.2",
    "/lib/ld-linux-x86-64.so.2",
    "/lib/ld-linux.so.2",
    "/usr/lib64/ld-linux-x86-64.so.2",
    "/lib64/libc.so.6",
    "/lib64/libgcc_s.so.1",
    "/lib64/libm.so.6",
    "/lib64/libdl.so.2",
    "/lib64/libpthread.so.0",
    "/lib64/librt.so.1",
    "/lib64/libutil.so.1",
    "/etc/ld.so.cache",
};

}  // namespace

// base is taken by value so the entrypoint can be filled in without changing the caller's inputs.
// The mode decides both the binary and out.extra, the arguments placed after the whole vector.
std::expected<EntrypointPlan, LaunchError> build_entrypoint_argv(sandbox::BwrapInputs base,
                                                                 const LaunchRequest& request) {
  const manifest::Manifest& m = *base.manifest;
  EntrypointPlan out;
  if (std::holds_alternative<LaunchMode::Gui>(request.mode.v)) {
    // GUI launches use gui_bin only for a Both manifest that names one; any other manifest runs
    // bin.
    base.entrypoint = (is_both(m) && m.entrypoint.gui_bin) ? *m.entrypoint.gui_bin : m.entrypoint.bin;
    // At most one thing to open is passed: a URI takes precedence over a file path, which is
    // passed as text.
    if (request.open_uri) {
      out.extra.push_back(*request.open_uri);
    } else if (request.open) {
      out.extra.push_back(path_text(*request.open));
    }
  } else if (const auto* cli = std::get_if<LaunchMode::Cli>(&request.mode.v)) {
    base.entrypoint = (is_both(m) && m.entrypoint.cli_bin) ? *m.entrypoint.cli_bin : m.entrypoint.bin;
    // The CLI subcommand reaches the app as VEMO_CLI_COMMAND through splice_setenv later, and its
    // arguments follow the program.
    out.env_pair = std::make_pair(std::string("VEMO_CLI_COMMAND"), cli->command);
    out.extra = cli->args;
  } else if (const auto* svc = std::get_if<LaunchMode::ManagedService>(&request.mode.v)) {
    // A managed service runs the CLI binary, like a CLI launch, but gets no command variable.
    base.entrypoint = (is_both(m) && m.entrypoint.cli_bin) ? *m.entrypoint.cli_bin : m.entrypoint.bin;
    out.extra = svc->args;
  } else {
    // The remaining alternative, a host application, has no sandboxed entrypoint here and is
    // returned as an error naming its desktop id.
    const auto& host = std::get<LaunchMode::HostApplication>(request.mode.v);
    return std::unexpected(LaunchError(launch_error::HostApplication{host.desktop_id}));
  }
  auto plan = sandbox::build_bwrap_args(base);
  // A failure to render the base plan is reported as a runtime mount error naming the runtime's
  // host directory.
  if (!plan) return std::unexpected(LaunchError(launch_error::RuntimeMount{base.runtime->host_dir, plan.error()}));
  out.plan = std::move(*plan);
  return out;
}

std::expected<void, LaunchError> splice_setenv(LaunchPlan& plan,
                                               const std::optional<std::pair<std::string, std::string>>& pair) {
  // Only CLI launches set a pair. Without one there is nothing to add, and the call succeeds even
  // for a plan without an entrypoint.
  if (!pair) return {};
  return splice(plan, [&](LaunchPlan& p) { p.setenv(pair->first, pair->second); });
}

std::expected<std::vector<std::string>, LaunchError> splice_minimal_libs(LaunchPlan& plan, bool minimal_libs,
                                                                         bool runtime_mounted,
                                                                         const sandbox::HostView& host) {
  std::vector<std::string> bound;
  // With the flag off, or with a runtime bundle mounted, the result is an empty list and an
  // untouched plan; only the latter is logged.
  if (!minimal_libs) return bound;
  if (runtime_mounted) {
    log::info("launcher::run", "runtime bundle mounted; ignoring --minimal-libs (loader + libc come from the bundle)");
    return bound;
  }
  // Candidates are checked in kMinimalLibs order, and the bound list keeps that order. Each path
  // is bound read-only at the same path inside.
  for (const std::string_view name : kMinimalLibs) {
    const std::string p(name);
    if (!host.exists(p)) continue;
    // A path that is a symbolic link on the host (the loader on merged-/usr
    // systems) shows up as that same link through the system read profile,
    // and bubblewrap cannot mount a file over a link inside a read-only
    // bind: binding it would fail every launch. Its target is visible
    // through the profile already.
    if (host.kind(p) == sandbox::EntryKind::Link) continue;
    bound.push_back(p);
  }
  // If every candidate is absent or a link, nothing is spliced, so even a plan without an
  // entrypoint succeeds here.
  if (bound.empty()) return bound;
  auto r = splice(plan, [&](LaunchPlan& pl) {
    for (const auto& p : bound) pl.mount({MountKind::RoBind, p, p, Access::Read, RuleGroup::MinimalLibs});
  });
  if (!r) return std::unexpected(r.error());
  return bound;
}

std::expected<void, LaunchError> splice_workspace_id(LaunchPlan& plan, const LaunchRequest& request) {
  // The id is passed whenever the request carries one, even an empty one.
  if (!request.workspace_id) return {};
  return splice(plan, [&](LaunchPlan& p) { p.setenv("VEMO_WORKSPACE_ID", *request.workspace_id); });
}

std::expected<void, LaunchError> splice_tool_context(LaunchPlan& plan, const env::Env& env) {
  const auto value = env::get(env, "VEMO_TOOL_CONTEXT");
  // An unset or non-UTF-8 value is dropped silently; only the size and shape failures below log a
  // warning.
  if (!value || !text::is_valid_utf8(*value)) return {};
  // Size is checked before parsing, so an oversized value is never parsed. A value of 4096 bytes
  // passes; one of 4097 is dropped.
  if (value->size() > 4096) {
    log::warn("launcher::run", "dropping oversized VEMO_TOOL_CONTEXT");
    return {};
  }
  if (!json_object_document(*value)) {
    log::warn("launcher::run", "dropping malformed VEMO_TOOL_CONTEXT");
    return {};
  }
  return splice(plan, [&](LaunchPlan& p) { p.setenv("VEMO_TOOL_CONTEXT", *value); });
}

std::expected<void, LaunchError> splice_granted_binds(LaunchPlan& plan, const std::string& host_app_dir,
                                                      const capabilities::ResolvedCapabilities& caps,
                                                      const env::Env& env) {
  // VEMO_USER_HOME is announced only when HOME is set, non-empty and at or under some read-only or
  // read-write grant. A grant of /home or /home/u covers /home/u; /home/u/Documents or /home/u2
  // does not.
  std::optional<std::string> user_home;
  if (auto home = env::get(env, "HOME"); home && !home->empty()) {
    auto covers_home = [&](const std::string& p) { return capabilities::path_covers(p, *home); };
    if (std::ranges::any_of(caps.ro, covers_home) || std::ranges::any_of(caps.rw, covers_home)) user_home = *home;
  }
  std::vector<std::string> roots;
  // Roots come as a colon-separated list. Each piece is trimmed, empty pieces are skipped, and a
  // root is kept in input order only if some grant covers it. For example, "
  // /home/u/Documents/proj :/outside::/srv/b: " with grants /home/u/Documents and /srv/b keeps
  // /home/u/Documents/proj and /srv/b.
  if (auto raw = env::get(env, "VEMO_WORKSPACE_ROOTS"); raw && text::is_valid_utf8(*raw)) {
    for (std::string_view piece : text::split(*raw, ':')) {
      const std::string root(text::trim(piece));
      if (root.empty()) continue;
      auto under = [&](const std::string& p) { return capabilities::path_covers(p, root); };
      if (std::ranges::any_of(caps.ro, under) || std::ranges::any_of(caps.rw, under)) roots.push_back(root);
    }
  }
  // The app directory directives are always added. Unlike the other splices, this one therefore
  // fails on a plan without an entrypoint even when neither notice applies.
  return splice(plan, [&](LaunchPlan& p) {
    appdir::sandbox_args(p, host_app_dir);
    if (user_home) {
      p.setenv("VEMO_USER_HOME", *user_home);
      log::debug("launcher::run", "a granted bind covers the user's home; telling the app where it is",
                 {{"user_home", *user_home}});
    }
    if (!roots.empty()) {
      std::string joined;
      // Joins the kept roots with ':', with no separator before the first, giving
      // /home/u/Documents/proj:/srv/b for the example above.
      for (const auto& r : roots) joined += (joined.empty() ? "" : ":") + r;
      p.setenv("VEMO_WORKSPACE_ROOTS", joined);
      log::debug("launcher::run", "granted binds cover workspace roots; telling the app where they are",
                 {{"workspace_roots", joined}});
    }
  });
}

std::expected<void, LaunchError> splice_identity_projection(LaunchPlan& plan, const std::string& app_id,
                                                            const LaunchRequest& request) {
  // Only the file explorer gets the projection, and only when the request names a trusted
  // identities file.
  if (app_id != "dev.vemo.file-explorer" || !request.trusted_identities) return {};
  const std::string& path = *request.trusted_identities;
  std::string parent = path;
  // The directory holding the file is bound, not the file itself.
  // /home/u/.config/vemo/trusted.json binds /home/u/.config/vemo, /trusted.json binds /, and a
  // name with no slash is bound as given.
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : path.substr(0, slash);
  }
  return splice(plan, [&](LaunchPlan& p) {
    p.mount({MountKind::RoBind, parent, kIdentityProjection, Access::Read, RuleGroup::IdentityProjection});
  });
}

std::expected<std::optional<CompositorSocket>, LaunchError> splice_compositor_socket(LaunchPlan& plan,
                                                                                     const LaunchRequest& request,
                                                                                     unsigned real_uid) {
  // With no socket, the result is an empty optional and an untouched plan. Otherwise the record
  // tells the caller where the socket was placed.
  if (!request.wayland_socket) return std::optional<CompositorSocket>{};
  CompositorSocket rec;
  rec.host_socket = *request.wayland_socket;
  // The sandbox side is always wayland-0 in /run/user/<real_uid>, whatever the host socket is
  // called. With uid 1000, /run/user/1000/wayland-1 appears as /run/user/1000/wayland-0.
  rec.runtime_dir = fmt::format("/run/user/{}", real_uid);
  rec.sandbox_socket = rec.runtime_dir + "/wayland-0";
  auto r = splice(plan, [&](LaunchPlan& p) {
    // Talking to the compositor writes to its socket.
    p.mount({MountKind::RoBind, rec.host_socket, rec.sandbox_socket, Access::ReadWrite, RuleGroup::Compositor});
    p.setenv("WAYLAND_DISPLAY", rec.display);
    p.setenv("XDG_RUNTIME_DIR", rec.runtime_dir);
    p.unsetenv("VEMO_WAYLAND_PRIVILEGED");
  });
  if (!r) return std::unexpected(r.error());
  return std::optional<CompositorSocket>{std::move(rec)};
}

std::expected<void, LaunchError> splice_net_gate_env(LaunchPlan& plan, const std::optional<GateEndpoint>& gate) {
  if (!gate) return {};
  return splice(plan, [&](LaunchPlan& p) {
    // The network layer renders the gate's host socket, in-sandbox socket path and relay port;
    // with no gate, nothing is added.
    sandbox::network_args(p, gate->host_socket, gate->sandbox_socket, gate->relay_port);
  });
}

std::expected<void, LaunchError> splice_gpu(LaunchPlan& plan, const std::optional<gpu::GpuPlan>& gpu) {
  if (!gpu) return {};
  return splice(plan, [&](LaunchPlan& p) { sandbox::gpu_args(p, *gpu); });
}

std::expected<std::string, IoError> current_exe() {
  // Reads the /proc/self/exe link into a 4096-byte buffer, then trims it to the length readlink
  // reports, since readlink writes no terminating NUL.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::last());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::expected<std::string, LaunchError> exec_stage_program(const LaunchRequest& request) {
  std::string exe;
  // The request's launcher_exe, when set, is used instead of the running executable.
  if (request.launcher_exe) {
    exe = *request.launcher_exe;
  } else {
    auto self = current_exe();
    if (!self) return std::unexpected(LaunchError(launch_error::Io{"current_exe", self.error()}));
    exe = *self;
  }
  // The stage runs before the app in the app's sandbox, where a runtime
  // bundle's loader and libraries stand in for the host's: it is the static
  // program beside the launcher, never the dynamically linked launcher.
  const auto slash = exe.rfind('/');
  // Keeps the directory part, trailing slash included, and appends the stage program's name, so
  // /usr/libexec/vemo-launcher becomes /usr/libexec/vemo-sandbox-exec. A name without a slash
  // yields the stage name alone.
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + sandbox::kExecStageProgram;
}

std::expected<std::string, LaunchError> find_exec_stage(const LaunchRequest& request) {
  auto program = exec_stage_program(request);
  if (!program) return program;
  // bubblewrap binds what the path leads to, so a link to the stage is the
  // stage; it is run inside as the launcher's own user.
  struct stat st {};
  std::optional<IoError> error;
  // stat follows links. The target must then be a regular file that is executable under the
  // effective ids (AT_EACCESS), and the first failing check gives the error carried by
  // ExecStageMissing.
  if (::stat(program->c_str(), &st) != 0) {
    error = IoError::last();
  } else if (!S_ISREG(st.st_mode)) {
    error = IoError::other("not a regular file");
  } else if (::faccessat(AT_FDCWD, program->c_str(), X_OK, AT_EACCESS) != 0) {
    error = IoError::last();
  }
  if (error) return std::unexpected(LaunchError(launch_error::ExecStageMissing{*program, *error}));
  return program;
}

std::expected<void, LaunchError> wrap_in_sandbox_exec(LaunchPlan& plan, const LaunchRequest& request,
                                                      const ExecStageContext& ctx) {
  // With neither Landlock nor a gate, the entrypoint stays bubblewrap's own command. This check
  // precedes the entrypoint check, so such a plan succeeds even without an entrypoint.
  if (!request.landlock && !ctx.gate) return {};
  if (!plan.entrypoint()) return std::unexpected(LaunchError(launch_error::ArgvLostEntrypoint{}));
  auto exe = exec_stage_program(request);
  if (!exe) return std::unexpected(exe.error());
  sandbox::ExecStage stage;
  stage.landlock = request.landlock;
  if (ctx.gate) {
    stage.gate_socket = ctx.gate->sandbox_socket;
    stage.gate_port = ctx.gate->relay_port;
  }
  // A None policy marks the network as restricted for the stage. The gate socket and port are set
  // only when a gate runs.
  stage.net_restricted = ctx.policy.is_none();
  stage.jit = ctx.jit;
  plan.run_through_exec_stage(*exe, std::move(stage));
  return {};
}

std::expected<EntrypointPlan, LaunchError> build_launch_plan(PlanInputs in, const LaunchRequest& request) {
  // env, caps, runtime_mounted and host are taken before in.base is moved into
  // build_entrypoint_argv, after which in.base is moved-from.
  const env::Env env = in.base.env;
  const capabilities::ResolvedCapabilities& caps = *in.base.caps;
  const ExecStageContext stage{in.gate, in.base.policy, in.jit};
  const bool runtime_mounted = in.base.runtime.has_value();
  const sandbox::HostView host = in.base.host;
  auto built = build_entrypoint_argv(std::move(in.base), request);
  if (!built) return std::unexpected(built.error());
  LaunchPlan& plan = built->plan;
  // Splices run in this order, each appending before the entrypoint, so their directives render in
  // this order; the first failure ends the build.
  if (auto r = splice_setenv(plan, built->env_pair); !r) return std::unexpected(r.error());
  if (auto r = splice_minimal_libs(plan, request.minimal_libs, runtime_mounted, host); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = splice_workspace_id(plan, request); !r) return std::unexpected(r.error());
  if (auto r = splice_tool_context(plan, env); !r) return std::unexpected(r.error());
  if (auto r = splice_granted_binds(plan, in.host_app_dir, caps, env); !r) return std::unexpected(r.error());
  if (auto r = splice_identity_projection(plan, in.app_id, request); !r) return std::unexpected(r.error());
  if (auto r = splice_compositor_socket(plan, request, in.real_uid); !r) return std::unexpected(r.error());
  if (auto r = splice_net_gate_env(plan, in.gate); !r) return std::unexpected(r.error());
  if (auto r = splice_gpu(plan, in.gpu); !r) return std::unexpected(r.error());
  // Descriptors are passed before the exec-stage wrap; the stage's command line then names each
  // target the app keeps with --keep-fd.
  for (const sandbox::PassedFd& f : in.fds) plan.pass_fd(f.source, f.target, f.app_keeps);
  if (auto r = wrap_in_sandbox_exec(plan, request, stage); !r) return std::unexpected(r.error());
  return built;
}

}  // namespace vemo::launcher::run

#include "run/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/user_dir.h"
#include "hardening/hardening.h"
#include "run/argv.h"
#include "run/broker.h"
#include "run/gpu_step.h"
#include "run/net_gate.h"
#include "run/portal_step.h"
#include "run/runtime_step.h"
#include "run/seccomp_fd.h"
#include "run/spawn.h"
#include "sandbox/host_view.h"
#include "sandbox/network.h"
#include "services/services.h"

namespace vemo::launcher::run {

namespace {

template <typename T>
std::unexpected<LaunchError> fail(T v) {
  return std::unexpected(LaunchError(std::move(v)));
}

}  // namespace

std::expected<void, LaunchError> check_uri(const manifest::Manifest& manifest, const std::string& uri) {
  auto malformed = [] { return fail(launch_error::UriRefused{"malformed URI"}); };
  if (uri.empty() || uri.size() > 8192) return malformed();
  if (!text::is_valid_utf8(uri) || text::trim(uri).size() != uri.size()) return malformed();
  for (std::size_t i = 0; i < uri.size();) {
    const auto d = text::decode_one(std::string_view(uri).substr(i));
    if (d->cp < 0x20 || (d->cp >= 0x7F && d->cp <= 0x9F)) return malformed();
    i += d->len;
  }
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return fail(launch_error::UriRefused{"URI has no scheme"});
  const std::string scheme = text::ascii_lowercase(uri.substr(0, colon));
  const bool declared = std::ranges::find(manifest.schemes, scheme) != manifest.schemes.end();
  if (!declared || colon + 1 >= uri.size()) {
    return fail(launch_error::UriRefused{
        fmt::format("{} does not declare scheme {}", text::escape_control(manifest.id), scheme)});
  }
  return {};
}

std::expected<void, LaunchError> check_mode(const manifest::Manifest& manifest, const LaunchRequest& request) {
  if (std::holds_alternative<LaunchMode::ManagedService>(request.mode.v)) {
    if (manifest.kind != "service") {
      return fail(launch_error::ServiceRefused{fmt::format("{} is `{}`, not a service package",
                                                           text::escape_control(manifest.id),
                                                           text::escape_control(manifest.kind))});
    }
    if (!manifest::offers_cli(manifest.entrypoint)) {
      return fail(launch_error::ServiceRefused{
          fmt::format("{} has no headless entrypoint", text::escape_control(manifest.id))});
    }
    if (request.open_uri || request.wayland_socket || request.open) {
      return fail(launch_error::ServiceRefused{"managed services cannot receive a display, document, or URI"});
    }
    if (request.app_id && *request.app_id != manifest.id) {
      return fail(launch_error::ServiceRefused{"managed service app id must match its signed manifest"});
    }
  } else if (const auto* host = std::get_if<LaunchMode::HostApplication>(&request.mode.v)) {
    return fail(launch_error::HostApplication{host->desktop_id});
  }
  return {};
}

capabilities::ResolvedCapabilities resolve_workspace_capabilities(const manifest::Manifest& manifest,
                                                                  const LaunchRequest& request) {
  const std::string app_id = request.app_id.value_or(manifest.id);
  std::vector<capabilities::CapOverride> overrides;
  if (request.capabilities) overrides = capabilities::load_overrides(*request.capabilities);
  auto resolver = [](const std::string& name) { return capabilities::resolve_device(name); };
  capabilities::ResolvedCapabilities caps =
      capabilities::resolve(app_id, overrides, capabilities::unix_now(), resolver);
  if (request.workspace_id && caps.participation == capabilities::Participation::None) {
    caps.participation = capabilities::Participation::ReadOnly;
  }
  log::info("vemo_launcher::capabilities", "workspace capabilities resolved",
            {{"app", app_id},
             {"ro", caps.ro.size()},
             {"rw", caps.rw.size()},
             {"devices", text::debug_list(caps.devices)},
             {"network", caps.network}});
  return caps;
}

void hold_pipewire_socket(capabilities::ResolvedCapabilities& caps, std::vector<sandbox::HeldPath>& held,
                          RuntimeDir& user_runtime) {
  const std::string socket = capabilities::pipewire_socket_path(capabilities::DeviceHost::current());
  const auto granted = std::ranges::find(caps.rw, socket);
  if (granted == caps.rw.end()) return;
  // The socket's directory is looked at once for the launch where it is
  // the runtime directory the launch uses (the usual case).
  const std::string dir = socket.substr(0, socket.rfind('/'));
  std::optional<RuntimeDir> own;
  RuntimeDir& at = same_components(dir, user_runtime.path()) ? user_runtime : own.emplace(dir.empty() ? "/" : dir);
  const auto& root = at.root();
  std::optional<UniqueFd> fd;
  if (root) {
    if (auto opened = open_at(root->fd(), "pipewire-0", O_PATH)) fd = std::move(*opened);
  } else if (root.error().unsafe()) {
    log::warn("launcher::run", "the PipeWire socket is left out of the sandbox", {{"error", root.error().message()}});
  }
  if (!fd) {
    caps.rw.erase(granted);
    return;
  }
  held.push_back({socket, std::make_shared<const UniqueFd>(std::move(*fd))});
}

std::expected<std::string, LaunchError> prepare_app_dirs(const std::string& app_id, const LaunchRequest& request,
                                                         const env::Env& env) {
  const auto data_home = appdir::data_home(env);
  if (!data_home) return fail(launch_error::NoDataHome{app_id});
  auto dir = appdir::ensure_room_dir(*data_home, request.workspace_id, app_id);
  if (!dir) {
    return fail(launch_error::AppDirCreate{app_id, appdir::app_dir_path(*data_home, request.workspace_id, app_id),
                                           dir.error()});
  }
  return *dir;
}

std::expected<int, LaunchError> launch_from_manifest(const std::string& manifest_path, const std::string& payload_root,
                                                     const LaunchRequest& request) {
  auto m = manifest::load(manifest_path);
  if (!m) return fail(launch_error::Manifest{m.error()});
  return launch(*m, payload_root, request);
}

std::expected<int, LaunchError> launch(const manifest::Manifest& manifest, const std::string& payload_root,
                                       const LaunchRequest& request) {
  return launch(manifest, payload_root, request, env::current());
}

std::expected<int, LaunchError> launch(const manifest::Manifest& manifest, const std::string& payload_root,
                                       const LaunchRequest& request, const env::Env& env) {
  // First, so that every thread of the launch holds the signals that the
  // wait passes on to the sandbox, and last to go.
  const LaunchSignals signals;
  const std::string app_id = request.app_id.value_or(manifest.id);
  // 1-3: refusals that need nothing from the outside.
  if (request.open_uri) {
    if (auto r = check_uri(manifest, *request.open_uri); !r) return std::unexpected(r.error());
  }
  if (auto r = check_mode(manifest, request); !r) return std::unexpected(r.error());
  if (auto r = manifest::check_sandbox_fs(manifest); !r) return fail(launch_error::FsDeclared{r.error()});
  // The manifest's id is the payload's place below the apps root in the
  // sandbox; one that is not a single component would put the payload over
  // the sandbox's own paths. No id at all is the apps root itself. The app
  // id names no path: the app directory's name is made from it, never taken
  // as it is.
  if (!manifest.id.empty() && !is_plain_component(manifest.id)) {
    return fail(launch_error::InvalidManifestId{manifest.id});
  }
  // A launch with Landlock runs the exec stage: without it, bubblewrap would
  // fail in its own words only after everything below had been started.
  if (request.landlock) {
    if (auto stage = find_exec_stage(request); !stage) return std::unexpected(stage.error());
  }

  // The user's runtime directory, and /run/user/UID where the gate's and
  // the proxy's sockets go (most often the same): each directory in them is
  // looked at once, when a step first needs it, and used as it was checked
  // for the rest of the launch.
  RuntimeDir user_runtime(runtime_dir_path(env));
  const std::string run_user_path = fmt::format("/run/user/{}", ::getuid());
  std::optional<RuntimeDir> own_run_user;
  RuntimeDir& run_user =
      same_components(user_runtime.path(), run_user_path) ? user_runtime : own_run_user.emplace(run_user_path);

  // 4: managed services.
  auto connections = services::connect_declared(user_runtime, manifest.sandbox.services, request.no_services, app_id,
                                                request.workspace_id);
  if (!connections) return fail(launch_error::Service{connections.error()});
  if (auto r = services::shell_ui_handoff(user_runtime, *connections, app_id); !r) {
    return fail(launch_error::Service{r.error()});
  }
  auto identity = services::connect_identity(user_runtime, app_id, request.workspace_id, request.no_services);
  if (!identity) return fail(launch_error::Service{identity.error()});
  if (*identity) connections->push_back(std::move(**identity));
  std::vector<sandbox::ServiceSlot> slots;
  for (const auto& c : *connections) slots.push_back({c.name, c.target_fd});

  // 5: the seccomp program.
  auto filter = prepare_seccomp(manifest, env);
  if (!filter) {
    if (const auto* e = std::get_if<seccomp::SeccompError>(&filter.error())) {
      return fail(launch_error::Seccomp{*e});
    }
    return fail(launch_error::Io{"", std::get<IoError>(filter.error())});
  }

  // 6: portals. The guard lives until the wait on bubblewrap is over.
  const std::optional<PortalProxy> portal_proxy = start_portal_proxy(manifest.sandbox.portals, env, run_user);
  std::optional<sandbox::PortalBind> portal;
  if (portal_proxy) portal = portal_proxy->bind;

  // 7: runtime bundle.
  auto resolved_runtime = resolve_runtime_bundle(manifest, request, env);
  if (!resolved_runtime) return std::unexpected(resolved_runtime.error());
  std::optional<sandbox::RuntimeMount> runtime = std::move(*resolved_runtime);
  if (runtime && sandbox::real_host().kind(sandbox::kRuntimeRoot) != sandbox::EntryKind::Directory) {
    runtime->usr_lib_links = usr_lib_links(user_runtime, runtime->version);
  }

  // 8: the app directory.
  auto host_app_dir = prepare_app_dirs(app_id, request, env);
  if (!host_app_dir) return std::unexpected(host_app_dir.error());

  // 9: capabilities.
  capabilities::ResolvedCapabilities caps = resolve_workspace_capabilities(manifest, request);
  std::vector<sandbox::HeldPath> held = request.held_paths;
  hold_pipewire_socket(caps, held, user_runtime);

  // 10: the identity broker. From here on an error return drops `broker`,
  // which closes both of its descriptors and detaches its thread.
  auto broker = start_identity_broker(caps.participation, request, env);
  if (!broker) return std::unexpected(broker.error());

  // 11: the descriptors the sandbox gets; the app keeps all but the seccomp
  // program.
  const std::vector<sandbox::PassedFd> fds = descriptor_pairs(filter->fd.get(), *connections, broker->handoff());

  // 12: network.
  const netgate::NetPolicy policy = sandbox::effective_net_policy(manifest, caps, env);
  // Without Landlock only a gate's relay needs the stage, and whether a gate
  // runs is known only now, from the grants.
  if (!request.landlock && policy.hosts() != nullptr) {
    if (auto stage = find_exec_stage(request); !stage) return std::unexpected(stage.error());
  }
  // The gate guard is a local of this scope, so it outlives the wait on
  // bubblewrap below and is dropped before the guards declared above it.
  auto net_gate = start_net_gate(policy, run_user);
  if (!net_gate) return std::unexpected(net_gate.error());
  std::optional<GateEndpoint> gate;
  if (*net_gate) gate = (*net_gate)->endpoint();

  // 13-15: the plan: the base vector and the entrypoint, the splices, the
  // exec stage.
  PlanInputs in;
  in.base.manifest = &manifest;
  in.base.payload_root = payload_root;
  in.base.runtime = runtime;
  in.base.services = slots;
  in.base.portal = portal;
  in.base.broker = broker->running();
  in.base.caps = &caps;
  in.base.policy = policy;
  in.base.env = env;
  in.base.hardening = hardening::is_untrusted_parser(manifest.id, env, "/");
  in.base.held = std::move(held);
  in.host_app_dir = *host_app_dir;
  in.app_id = app_id;
  in.real_uid = ::getuid();
  in.gate = gate;
  in.gpu = plan_gpu(manifest, request);
  in.fds = fds;
  in.jit = filter->jit_allowed;
  auto built = build_launch_plan(std::move(in), request);
  if (!built) return std::unexpected(built.error());
  // Only grants make the vector grow without bound.
  if (const std::size_t n = bwrap_arguments(built->plan, built->extra).size(); n > kBwrapMaxArguments) {
    return fail(launch_error::TooManyGrants{caps.ro.size() + caps.rw.size(), n, kBwrapMaxArguments});
  }

  // 16: run and wait. 17: everything above is released as it goes out of
  // scope, in reverse order of declaration.
  return spawn_bwrap_and_wait(built->plan, built->extra, request, std::move(filter->fd), std::move(*connections),
                              policy, gate.has_value(), broker->take());
}

}  // namespace vemo::launcher::run

/*
 * Starts a filtered session-bus proxy when any portal in the manifest is reached via the host. It
 * needs a non-empty, valid UTF-8 DBUS_SESSION_BUS_ADDRESS, a proxy program found through the
 * environment and the launcher's "dbus-proxy" directory. Each missing piece is logged as a warning
 * and yields no proxy rather than an error. The proxy's socket, named by pid, is bound at
 * /run/user/UID/bus in the sandbox.
 */
#include "run/portal_step.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace vemo::launcher::run {

std::optional<PortalProxy> start_portal_proxy(const std::map<std::string, manifest::PortalPolicy>& portals,
                                              const env::Env& env, RuntimeDir& run_user) {
  // An empty map, or one with no ViaHost entry, starts nothing and logs nothing.
  const bool via_host =
      std::ranges::any_of(portals, [](const auto& entry) { return entry.second == manifest::PortalPolicy::ViaHost; });
  if (!via_host) return std::nullopt;

  const auto address = env::get(env, "DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty() || !text::is_valid_utf8(*address)) {
    log::warn("launcher::run",
              "manifest declares a via-host portal but DBUS_SESSION_BUS_ADDRESS is unset; portals will be unavailable "
              "to the sandboxed app");
    return std::nullopt;
  }
  const auto program = portal::find_dbus_proxy(env);
  if (!program) {
    log::warn("launcher::run",
              "xdg-dbus-proxy not found on PATH; portal access stays unavailable. Install `flatpak-xdg-utils` to "
              "enable filtered portal traffic.");
    return std::nullopt;
  }
  // The lambda returns std::nullopt_t, which each caller's return turns into an empty
  // std::optional<PortalProxy>.
  auto failed = [](const portal::DbusProxyError& e) {
    log::warn("launcher::run", "xdg-dbus-proxy failed to spawn; portal access stays unavailable",
              {{"error", e.message()}});
    return std::nullopt;
  };
  const auto& dir = run_user.launcher_dir("dbus-proxy", UserDir::Create::Yes);
  if (!dir) return failed(portal::proxy_dir_error(dir.error()));
  const std::string name = fmt::format("{}.sock", ::getpid());
  auto proxy = portal::spawn_dbus_proxy(*program, *address, *dir, name);
  if (!proxy) return failed(proxy.error());
  const std::string socket = dir->shown(name);
  const unsigned uid = ::getuid();
  log::info("launcher::run", "xdg-dbus-proxy spawned for portal access",
            {{"proxy_binary", text::to_utf8_lossy(*program)}, {"socket", text::to_utf8_lossy(socket)}});
  return PortalProxy{std::move(*proxy), {socket, fmt::format("/run/user/{}/bus", uid)}};
}

}  // namespace vemo::launcher::run

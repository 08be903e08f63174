#pragma once
// Launch step: the filtered session-bus proxy for a package that reaches
// desktop portals through the host.
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/user_dir.h"
#include "manifest/manifest.h"
#include "portal/portal.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

struct PortalProxy {
  portal::DbusProxy proxy;
  sandbox::PortalBind bind;  // host socket, "/run/user/{uid}/bus"
};

// Never fails: whatever goes wrong is logged and the app gets no bus. The
// socket is in "vemo/dbus-proxy" of `run_user` (the user's /run/user/UID,
// whatever the environment names).
std::optional<PortalProxy> start_portal_proxy(const std::map<std::string, manifest::PortalPolicy>& portals,
                                              const env::Env& env, RuntimeDir& run_user);

}  // namespace vemo::launcher::run

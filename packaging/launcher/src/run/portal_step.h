#pragma once
// Launch step: the filtered session-bus proxy for a package that reaches
// desktop portals through the host.
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "manifest/manifest.h"
#include "portal/portal.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

struct PortalProxy {
  portal::DbusProxy proxy;
  sandbox::PortalBind bind;  // host socket, "/run/user/{uid}/bus"
};

// Never fails: whatever goes wrong is logged and the app gets no bus.
// `user_runtime_root` holds the per-uid runtime directories.
std::optional<PortalProxy> start_portal_proxy(const std::map<std::string, manifest::PortalPolicy>& portals,
                                              const env::Env& env, const std::string& user_runtime_root = "/run/user");

}  // namespace vemo::launcher::run

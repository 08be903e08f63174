#pragma once
// The launch driver: the one road by which a packaged app is started.
#include <expected>
#include <string>

#include "base/env.h"
#include "base/user_dir.h"
#include "capabilities/capabilities.h"
#include "manifest/manifest.h"
#include "run/error.h"
#include "run/request.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

// Both return the raw wait status of bubblewrap.
std::expected<int, LaunchError> launch_from_manifest(const std::string& manifest_path, const std::string& payload_root,
                                                     const LaunchRequest& request);
std::expected<int, LaunchError> launch(const manifest::Manifest& manifest, const std::string& payload_root,
                                       const LaunchRequest& request);
// The same with the launcher's environment given.
std::expected<int, LaunchError> launch(const manifest::Manifest& manifest, const std::string& payload_root,
                                       const LaunchRequest& request, const env::Env& env);

// The checks that come before anything is contacted (exposed for tests).
std::expected<void, LaunchError> check_uri(const manifest::Manifest& manifest, const std::string& uri);
std::expected<void, LaunchError> check_mode(const manifest::Manifest& manifest, const LaunchRequest& request);

capabilities::ResolvedCapabilities resolve_workspace_capabilities(const manifest::Manifest& manifest,
                                                                  const LaunchRequest& request);

// A granted PipeWire socket is bound from what was checked: opened through
// its runtime directory, which must be the user's own, and held in `held`;
// else it is left out of `caps` (with a warning when another user can
// stand in that directory).
void hold_pipewire_socket(capabilities::ResolvedCapabilities& caps, std::vector<sandbox::HeldPath>& held,
                          RuntimeDir& user_runtime);

std::expected<std::string, LaunchError> prepare_app_dirs(const std::string& app_id, const LaunchRequest& request,
                                                         const env::Env& env);

}  // namespace vemo::launcher::run

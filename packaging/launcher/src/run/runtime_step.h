#pragma once
// Step 7 of a launch: find the runtime bundle the manifest names (or the
// one given explicitly), verify it completely and say where to mount it.
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"
#include "base/user_dir.h"
#include "manifest/manifest.h"
#include "run/error.h"
#include "run/request.h"
#include "runtime_bundle/bundle.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

inline constexpr const char* kTrustedPublishersFile = "/etc/vemo/runtime-bundle-trusted-publishers.txt";
// One 64-digit key per line: room for thousands of publishers.
inline constexpr std::size_t kMaxTrustedPublishersSize = std::size_t{1} << 20;

// The trusted publishers list (VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE, else
// kTrustedPublishersFile): nullopt when there is no such file, which trusts
// any signed publisher. A file that exists but cannot be read, is not a
// regular file of at most kMaxTrustedPublishersSize bytes or is not UTF-8 is
// an error, and the launch then trusts no publisher: a list the
// launcher may not read must not silently switch trust off.
std::expected<std::optional<std::vector<std::string>>, IoError> load_trusted_publishers(const env::Env& env);

// Verifies `dir` for `request`: the bundle check (hashes, or sizes for the
// system runtime), the immutability walk for the system runtime, then the
// trusted publishers list.
std::expected<void, LaunchError> verify_runtime_bundle(const std::string& dir, const LaunchRequest& request,
                                                       bool system_runtime, const env::Env& env);

// The bundle to mount, or nullopt when there is none to mount.
std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve_runtime_bundle(
    const manifest::Manifest& manifest, const LaunchRequest& request, const env::Env& env);
// The same with the system bundle directory given (sandbox::kRuntimeRoot
// above); for tests.
std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve_runtime_bundle(
    const manifest::Manifest& manifest, const LaunchRequest& request, const env::Env& env,
    const std::string& system_root);

// For a host without a /usr/lib/vemo-runtime: the directory of links that
// shows the host's /usr/lib around the bundle (sandbox::UsrLibLinks), with
// the mount point of `version` in it, in "vemo/usr-lib" of the user's
// runtime directory. It depends only on the names in `usr_lib`, so it is
// made once for each state of that directory and found again by later
// launches. The launch holds it until it ends; a launch removes the link
// directories of other states that no launch holds, and what killed
// launches left unfinished. nullopt when it cannot be made or used (a
// runtime directory or "vemo" that is not the user's own included); the
// launch then has bubblewrap make the links.
std::optional<sandbox::UsrLibLinks> usr_lib_links(RuntimeDir& runtime, const std::string& version,
                                                  const std::string& usr_lib = sandbox::kRuntimeParent);

// The system runtime is mounted without hashing, so it must be a tree no
// one but root can change: every directory from `dir` up to "/", its
// bundle.toml, each listed file and every directory of the tree exist, are
// no symbolic links, have no group or other write bit and are owned by
// uid 0. Each directory is looked at once.
using LstatFn = std::function<int(const std::string&, struct stat*)>;
int real_lstat(const std::string& path, struct stat* st);
std::expected<void, bundle::BundleError> check_immutable_tree(const std::string& dir,
                                                              const bundle::BundleManifest& manifest,
                                                              const LstatFn& lstat_fn = real_lstat);

}  // namespace vemo::launcher::run

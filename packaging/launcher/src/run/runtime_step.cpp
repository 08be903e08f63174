#include "run/runtime_step.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "toml_bind/toml_bind.h"

namespace vemo::launcher::run {

namespace {

template <typename T>
std::unexpected<LaunchError> fail(T v) {
  return std::unexpected(LaunchError(std::move(v)));
}

bool has_manifest(const std::string& dir) {
  struct stat st {};
  return ::stat(join_path(dir, std::string(bundle::kManifestName)).c_str(), &st) == 0;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> absolute(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return join_path(cwd, path);
}

}  // namespace

int real_lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st); }

namespace {

// What a launch that is making a link directory calls it until it is whole.
constexpr std::string_view kUnfinished = ".new-";

// The link directory of a state of /usr/lib: its device and inode, and its
// modification and change times. The change time cannot be set back, so
// a /usr/lib whose entries changed never gets an earlier state's links.
std::string state_name(const struct stat& st) {
  return fmt::format("{:x}-{:x}-{}.{:09}-{}.{:09}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes the links to the entries of `usr_lib` in a new directory and
// publishes it as `name` in `root`. Publishing holds `root` shared, so
// what a killed launch left unfinished is removed only while no launch is
// making one. Nothing is published when another launch published the same
// state first.
void publish_links(const UserDir& root, const std::string& name, const std::string& usr_lib) {
  const auto names = sandbox::real_host().names(usr_lib);
  if (!names || !lock(root.fd(), LOCK_SH)) return;
  const std::string temp = fmt::format("{}{}{}", name, kUnfinished, ::getpid());
  if (::mkdirat(root.fd(), temp.c_str(), 0755) == 0) {
    const auto fd = open_at(root.fd(), temp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    bool made = fd.has_value();
    for (std::size_t i = 0; made && i < names->size(); ++i) {
      const std::string& entry = (*names)[i];
      if (entry == "vemo-runtime") continue;
      const std::string target = join_path(sandbox::kHostRuntimeParentFromParent, entry);
      made = ::symlinkat(target.c_str(), fd->get(), entry.c_str()) == 0;
    }
    made = made && ::mkdirat(fd->get(), "vemo-runtime", 0755) == 0;
    made = made && ::renameat2(root.fd(), temp.c_str(), root.fd(), name.c_str(), RENAME_NOREPLACE) == 0;
    if (!made) remove_tree_at(root.fd(), temp.c_str());
  }
  (void)lock(root.fd(), LOCK_UN);
}

// Removes from `root` the link directories of other states of /usr/lib
// that no launch holds, and those that killed launches left unfinished.
// Best effort: while a launch is publishing, or one holds a directory, that
// is left for a later launch.
void remove_leftovers(const UserDir& root, const std::string& keep) {
  if (!lock(root.fd(), LOCK_EX | LOCK_NB)) return;
  for (const std::string& name : entry_names(root.fd())) {
    if (name == keep) continue;
    if (name.find(kUnfinished) == std::string::npos) {
      // A directory that is not one is no link directory at all, and goes.
      const auto held = open_at(root.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (held && !lock(held->get(), LOCK_EX | LOCK_NB)) continue;
    }
    remove_tree_at(root.fd(), name.c_str());
  }
  (void)lock(root.fd(), LOCK_UN);
}

}  // namespace

std::optional<sandbox::UsrLibLinks> usr_lib_links(RuntimeDir& runtime, const std::string& version,
                                                  const std::string& usr_lib) {
  struct stat st {};
  if (::stat(usr_lib.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto& root = runtime.launcher_dir("usr-lib", UserDir::Create::Yes);
  if (!root) return std::nullopt;
  const std::string name = state_name(st);
  auto links = root->sub(name, UserDir::Create::No);
  bool published = false;
  if (!links && links.error().kind() == UserDirError::Kind::Open && links.error().error().is(ENOENT)) {
    publish_links(*root, name, usr_lib);
    links = root->sub(name, UserDir::Create::No);
    published = true;
  }
  // A directory's link count is 2 and one per directory in it on the usual
  // file systems: 3 is this state's directory alone, nothing to remove.
  if (published || root->links() != 3) remove_leftovers(*root, name);
  if (!links) return std::nullopt;
  // Held shared until the launch ends, so that no later launch removes it
  // from under the sandbox. Removed before the lock was had: not to be used.
  struct stat held {};
  if (!lock(links->fd(), LOCK_SH) || ::fstat(links->fd(), &held) != 0 || held.st_nlink == 0) return std::nullopt;
  const auto mount_points = links->sub("vemo-runtime", UserDir::Create::No);
  if (!mount_points || (::mkdirat(mount_points->fd(), version.c_str(), 0755) != 0 && errno != EEXIST)) {
    return std::nullopt;
  }
  auto dir = std::make_shared<const UniqueFd>(std::move(*links).take());
  return sandbox::UsrLibLinks{dir, fmt::format("/proc/self/fd/{}", dir->get())};
}

std::expected<void, bundle::BundleError> check_immutable_tree(const std::string& dir,
                                                              const bundle::BundleManifest& manifest,
                                                              const LstatFn& lstat_fn) {
  std::set<std::string> checked;
  auto immutable = [&](const std::string& path) {
    if (!checked.insert(path).second) return true;
    struct stat st {};
    if (lstat_fn(path, &st) != 0) return false;
    return !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == 0;
  };
  const auto refused = [] {
    return std::unexpected(bundle::BundleError(
        bundle::bundle_error::Io{IoError::other("system runtime is not an immutable root-owned tree")}));
  };
  const auto abs = absolute(dir);
  if (!abs) return refused();
  const std::string& root = *abs;
  for (std::string d = root;; d = parent_of(d)) {
    if (!immutable(d)) return refused();
    if (d == "/") break;
  }
  if (!immutable(join_path(root, std::string(bundle::kManifestName)))) return refused();
  for (const bundle::BundleFile& f : manifest.files) {
    if (!immutable(join_path(root, f.path))) return refused();
    for (auto slash = f.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.path.rfind('/', slash - 1)) {
      if (!immutable(join_path(root, f.path.substr(0, slash)))) return refused();
    }
  }
  // Directories that hold no listed file are the app's to see as well, and
  // one anybody may write to could be filled after this check.
  const auto dirs = bundle::collect_directories(root);
  if (!dirs) return refused();
  for (const std::string& d : *dirs) {
    if (!immutable(join_path(root, d))) return refused();
  }
  return {};
}

std::expected<std::optional<std::vector<std::string>>, IoError> load_trusted_publishers(const env::Env& env) {
  const std::string path = env::get(env, "VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE").value_or(kTrustedPublishersFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::optional<std::vector<std::string>>{};
  }
  auto text = toml_bind::read_utf8_file(path, kMaxTrustedPublishersSize);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> keys;
  for (const std::string_view line : text::split(*text, '\n')) {
    const std::string_view t = text::trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    keys.emplace_back(t);
  }
  return keys;
}

std::expected<void, LaunchError> verify_runtime_bundle(const std::string& dir, const LaunchRequest& request,
                                                       bool system_runtime, const env::Env& env) {
  const std::string shown = text::to_utf8_lossy(dir);
  const auto trusted = load_trusted_publishers(env);
  const std::vector<std::string>* keys = trusted && *trusted ? &**trusted : nullptr;

  bundle::BundleVerifyOptions options;
  if (request.require_runtime_publisher) {
    options.required_publisher = request.require_runtime_publisher;
  } else if (keys && keys->size() == 1) {
    options.required_publisher = keys->front();
  }
  options.require_signature = !request.allow_unsigned_runtime;

  auto verified = bundle::verify_bundle(dir, options, /*hash_contents=*/!system_runtime);
  std::expected<void, bundle::BundleError> checked;
  if (!verified) {
    checked = std::unexpected(verified.error());
  } else if (system_runtime) {
    checked = check_immutable_tree(dir, *verified);
  }
  if (!checked) {
    if (checked.error().get<bundle::bundle_error::Unsigned>()) return fail(launch_error::RuntimeUnsigned{shown});
    return fail(launch_error::RuntimeSignature{shown, checked.error().message()});
  }

  // A list that could not be read trusts nobody; an empty one, like none,
  // trusts any publisher whose signature verified.
  if (!trusted || (keys && !keys->empty())) {
    const bundle::BundleManifest& m = *verified;
    // Only a bundle that carries both key and signature has had its key
    // checked; a key without a signature proves nothing.
    const bool is_signed = m.publisher_hex && m.signature_hex;
    const bool listed = is_signed && keys && std::ranges::any_of(*keys, [&](const std::string& k) {
                          return text::ascii_iequals(k, *m.publisher_hex);
                        });
    if (!listed) {
      return fail(launch_error::RuntimeSignature{
          shown, fmt::format("publisher {} not in trust list",
                             is_signed ? text::escape_control(*m.publisher_hex) : std::string("<none>"))});
    }
  }
  return {};
}

std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve_runtime_bundle(
    const manifest::Manifest& manifest, const LaunchRequest& request, const env::Env& env) {
  return resolve_runtime_bundle(manifest, request, env, sandbox::kRuntimeRoot);
}

std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve_runtime_bundle(
    const manifest::Manifest& manifest, const LaunchRequest& request, const env::Env& env,
    const std::string& system_root) {
  // The version names the mount point below kRuntimeRoot, so it must stay
  // one directory there: "..", "a/b" or "" would move the bundle elsewhere
  // in the sandbox (over /etc, say).
  const auto split = manifest::split_runtime(manifest);
  if (request.runtime) {
    const std::string version = split ? std::string(split->second) : "1";
    if (!is_plain_component(version)) return fail(launch_error::RuntimeSpec{*manifest.runtime});
    if (auto r = verify_runtime_bundle(*request.runtime, request, false, env); !r) return std::unexpected(r.error());
    return sandbox::RuntimeMount{*request.runtime, version};
  }
  if (!manifest.runtime) return std::nullopt;
  if (!split || !is_plain_component(split->second)) return fail(launch_error::RuntimeSpec{*manifest.runtime});
  const std::string version(split->second);

  std::vector<std::string> candidates;
  if (auto user = bundle::default_bundle_dir(env)) candidates.push_back(join_path(*user, version));
  const std::string system_candidate = join_path(system_root, version);
  candidates.push_back(system_candidate);

  for (const std::string& dir : candidates) {
    if (!has_manifest(dir)) continue;
    if (auto r = verify_runtime_bundle(dir, request, dir == system_candidate, env); !r) {
      return std::unexpected(r.error());
    }
    return sandbox::RuntimeMount{dir, version};
  }
  if (!request.allow_missing_runtime) return fail(launch_error::RuntimeNotFound{*manifest.runtime, candidates});
  log::warn("launcher::run",
            fmt::format("manifest declares runtime `{}` but no bundle found; continuing with --minimal-libs={} "
                        "(allow_missing_runtime=on)",
                        *manifest.runtime, request.minimal_libs));
  return std::nullopt;
}

}  // namespace vemo::launcher::run

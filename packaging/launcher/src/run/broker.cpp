#include "run/broker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/path.h"
#include "vemo/identity/broker.h"
#include "vemo/identity/store.h"

namespace vemo::launcher::run {

namespace {

std::unexpected<LaunchError> refuse(std::string reason) {
  return std::unexpected(LaunchError(launch_error::IdentityBroker{std::move(reason)}));
}

// The identity id of a record that lies in the store as `<root>/<id>.json`.
// Paths are compared by their components, so repeated separators and "."
// do not hide a store record; ".." is kept, since resolving it by hand is
// wrong across a symbolic link.
std::optional<std::string> id_in_store(const std::filesystem::path& root, const std::filesystem::path& record) {
  if (!same_components(record.parent_path().native(), root.native())) return std::nullopt;
  const std::string stem = record.stem().native();
  const std::string extension = record.extension().native();
  if (stem.empty() || extension != ".json" || !text::is_valid_utf8(stem)) return std::nullopt;
  if (!same_components((root / (stem + ".json")).native(), record.native())) return std::nullopt;
  return stem;
}

}  // namespace

IdentityBrokerStart& IdentityBrokerStart::operator=(IdentityBrokerStart&& o) noexcept {
  if (this != &o) {
    release();
    handoff_ = std::exchange(o.handoff_, std::nullopt);
    record_path_ = std::move(o.record_path_);
  }
  return *this;
}

void IdentityBrokerStart::release() {
  if (!handoff_) return;
  handoff_->app_end.reset();
  handoff_->launcher_end.reset();
  if (handoff_->thread.joinable()) handoff_->thread.detach();
  handoff_.reset();
}

std::optional<std::filesystem::path> identity_path(const LaunchRequest& request, const env::Env& env) {
  if (request.identity) return std::filesystem::path(*request.identity);
  auto root = identity::identity_root(env);
  if (!root) return std::nullopt;
  return identity::active_identity_path(*root);
}

std::expected<IdentityBrokerStart, LaunchError> start_identity_broker(capabilities::Participation participation,
                                                                      const LaunchRequest& request,
                                                                      const env::Env& env) {
  std::optional<std::filesystem::path> path = identity_path(request, env);
  if (participation == capabilities::Participation::ReadOnly || !path) return IdentityBrokerStart({}, std::move(path));

  // Only a record of the user's own store is moved into a secret provider;
  // one anywhere else is loaded as it is.
  if (auto root = identity::identity_root(env)) {
    if (auto id = id_in_store(*root, *path)) {
      if (auto secured = identity::secure_identity(*root, *id); !secured) return refuse(secured.error().message());
    }
  }

  auto loaded = identity::load_identity(*path);
  if (!loaded) return refuse(loaded.error().message());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return refuse(IoError::last().message());
  UniqueFd served(pair[0]);
  UniqueFd app_end(pair[1]);
  UniqueFd launcher_end(::fcntl(served.get(), F_DUPFD_CLOEXEC, 3));
  if (!launcher_end) return refuse(IoError::last().message());

  std::thread thread;
  try {
    thread = std::thread(identity_broker_thread, std::move(served), std::move(*loaded));
  } catch (const std::system_error& e) {
    // The thread's arguments (socket end and identity) are dropped with it.
    return refuse(IoError::from_errno(e.code().value()).message());
  }
  // Naming is cosmetic: a launch never fails over it.
  (void)::pthread_setname_np(thread.native_handle(), kBrokerThreadName);

  BrokerHandoff handoff;
  handoff.app_end = std::move(app_end);
  handoff.launcher_end = std::move(launcher_end);
  handoff.thread = std::move(thread);
  return IdentityBrokerStart(std::move(handoff), std::move(path));
}

void identity_broker_thread(UniqueFd fd, identity::Identity identity) {
  auto served = identity::serve_identity_broker(std::move(fd), std::move(identity));
  if (!served) log::debug("launcher::run", "identity broker connection ended", {{"error", served.error().message()}});
}

}  // namespace vemo::launcher::run

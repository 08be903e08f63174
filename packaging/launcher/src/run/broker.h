#pragma once
// The identity broker hand-off: whether an authored launch gets a signing
// service, the identity secured and loaded, and the broker thread serving it
// on one end of a socket pair whose other end the app receives.
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/fd.h"
#include "capabilities/capabilities.h"
#include "run/error.h"
#include "run/request.h"
#include "run/spawn.h"
#include "vemo/identity/identity.h"

namespace vemo::launcher::run {

// The kernel keeps 15 bytes of a thread name; "vemo-identity-broker" is cut
// to what fits.
inline constexpr const char* kBrokerThreadName = "vemo-identity-b";

// What step 10 hands the rest of the launch. While the broker runs, dropping
// this (any error before the spawn) closes both broker descriptors and
// detaches the thread, which then ends by itself at the end of its stream;
// it is never joined here.
class IdentityBrokerStart {
public:
  IdentityBrokerStart() = default;
  IdentityBrokerStart(std::optional<BrokerHandoff> handoff, std::optional<std::filesystem::path> record_path)
      : handoff_(std::move(handoff)), record_path_(std::move(record_path)) {}
  IdentityBrokerStart(IdentityBrokerStart&& o) noexcept
      : handoff_(std::exchange(o.handoff_, std::nullopt)), record_path_(std::move(o.record_path_)) {}
  IdentityBrokerStart& operator=(IdentityBrokerStart&& o) noexcept;
  IdentityBrokerStart(const IdentityBrokerStart&) = delete;
  IdentityBrokerStart& operator=(const IdentityBrokerStart&) = delete;
  ~IdentityBrokerStart() { release(); }

  bool running() const { return handoff_.has_value(); }
  const std::optional<std::filesystem::path>& record_path() const { return record_path_; }
  const BrokerHandoff* handoff() const { return handoff_ ? &*handoff_ : nullptr; }
  // For the spawn, which then owns the descriptors and the thread.
  std::optional<BrokerHandoff> take() { return std::exchange(handoff_, std::nullopt); }

private:
  void release();
  std::optional<BrokerHandoff> handoff_;
  std::optional<std::filesystem::path> record_path_;
};

// The request's identity path as given (not checked for existence), else the
// active record of the user's identity store; nullopt when there is neither.
std::optional<std::filesystem::path> identity_path(const LaunchRequest& request, const env::Env& env);

// No broker for a read-only participation or without a record; otherwise
// the record is secured (only when it lies in the store), loaded, and served
// on a new thread. Errors are LaunchError::IdentityBroker.
std::expected<IdentityBrokerStart, LaunchError> start_identity_broker(capabilities::Participation participation,
                                                                      const LaunchRequest& request,
                                                                      const env::Env& env);

// The broker thread's body.
void identity_broker_thread(UniqueFd fd, identity::Identity identity);

}  // namespace vemo::launcher::run

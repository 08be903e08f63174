#pragma once
// Running bubblewrap: the descriptors the sandbox inherits placed on their
// fixed numbers in the child, resource limits, the wait, and the broker's
// shutdown afterwards.
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "netgate/policy.h"
#include "run/error.h"
#include "run/request.h"
#include "sandbox/plan.h"
#include "services/services.h"

namespace vemo::launcher::run {

inline constexpr int kBrokerFd = 15;
inline constexpr int kSeccompFd = 16;
inline constexpr const char* kBwrapPath = "/usr/local/bin:/usr/bin:/bin";

// The identity broker's two ends and its thread.
struct BrokerHandoff {
  UniqueFd app_end;
  UniqueFd launcher_end;
  std::thread thread;
};

// Moves each source onto its target, first lifting every source above the
// highest target. Between fork and exec only; no allocation.
inline int relocate_service_fds(std::span<FdMove> pairs) { return relocate_fds(pairs.data(), pairs.size()); }

// The descriptors a launch hands in, for its plan: the seccomp program with
// 16 (bubblewrap's alone; moved with the others, so a source that happens
// to be 16 is never overwritten), each service with its target, and the
// broker's app end with 15.
std::vector<sandbox::PassedFd> descriptor_pairs(int seccomp_fd,
                                                const std::vector<services::ServiceConnection>& services,
                                                const BrokerHandoff* broker);

// Runs bubblewrap with the plan's vector, its descriptors on their numbers
// and nothing else open.
std::expected<int, LaunchError> spawn_bwrap_and_wait(const sandbox::LaunchPlan& plan,
                                                     const std::vector<std::string>& extra,
                                                     const LaunchRequest& request, UniqueFd seccomp_fd,
                                                     std::vector<services::ServiceConnection> services,
                                                     const netgate::NetPolicy& policy, bool gated,
                                                     std::optional<BrokerHandoff> broker);

}  // namespace vemo::launcher::run

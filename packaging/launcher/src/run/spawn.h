#pragma once
// Running bubblewrap: the descriptors the sandbox inherits placed on their
// fixed numbers in the child, resource limits, the wait with the launcher's
// signals passed on to the sandbox, the terminal put back, and the broker's
// shutdown afterwards.
#include <signal.h>

#include <cstddef>
#include <optional>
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

// bubblewrap refuses a command line of more arguments after its name.
inline constexpr std::size_t kBwrapMaxArguments = 9000;

// The signals a launch passes on to its sandbox: SIGTERM, SIGINT, SIGHUP
// and SIGQUIT (asking the app to end), SIGWINCH (the terminal was resized),
// SIGTSTP and SIGCONT (Ctrl-Z and the shell's fg/bg). The sandbox has a
// session of its own and no controlling terminal, so these reach it only
// through the launcher.
//
// Held for the whole launch from its first step, in the launching thread,
// so that every thread the launch starts holds them too and the wait takes
// them in order from one descriptor; a signal that comes before the app
// runs ends the launch there. One the launcher was started with ignored
// (nohup, a background job of a script) stays ignored and is not passed on.
// Dropping the guard lets the held signals through again.
class LaunchSignals {
public:
  LaunchSignals();
  ~LaunchSignals();
  LaunchSignals(const LaunchSignals&) = delete;
  LaunchSignals& operator=(const LaunchSignals&) = delete;

private:
  sigset_t previous_;
};

// The identity broker's two ends and its thread.
struct BrokerHandoff {
  UniqueFd app_end;
  UniqueFd launcher_end;
  std::thread thread;
};

// The descriptors a launch hands in, for its plan: the seccomp program with
// 16 (bubblewrap's alone; moved with the others, so a source that happens
// to be 16 is never overwritten), each service with its target, and the
// broker's app end with 15.
std::vector<sandbox::PassedFd> descriptor_pairs(int seccomp_fd,
                                                const std::vector<services::ServiceConnection>& services,
                                                const BrokerHandoff* broker);

// bubblewrap's arguments after its name: the seccomp descriptor, a session
// of its own, the plan's vector, then `extra`.
std::vector<std::string> bwrap_arguments(const sandbox::LaunchPlan& plan, const std::vector<std::string>& extra);

// Runs bubblewrap with the plan's vector, its descriptors on their numbers
// and nothing else open.
std::expected<int, LaunchError> spawn_bwrap_and_wait(const sandbox::LaunchPlan& plan,
                                                     const std::vector<std::string>& extra,
                                                     const LaunchRequest& request, UniqueFd seccomp_fd,
                                                     std::vector<services::ServiceConnection> services,
                                                     const netgate::NetPolicy& policy, bool gated,
                                                     std::optional<BrokerHandoff> broker);

}  // namespace vemo::launcher::run

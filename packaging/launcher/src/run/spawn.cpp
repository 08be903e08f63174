#include "run/spawn.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include "base/log.h"
#include "base/text.h"
#include "landlock/landlock.h"
#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

std::vector<FdMove> descriptor_pairs(int seccomp_fd, const std::vector<services::ServiceConnection>& services,
                                     const BrokerHandoff* broker) {
  std::vector<FdMove> pairs;
  pairs.push_back({seccomp_fd, kSeccompFd});
  for (const auto& s : services) pairs.push_back({s.fd.get(), s.target_fd});
  if (broker != nullptr && broker->app_end) pairs.push_back({broker->app_end.get(), kBrokerFd});
  return pairs;
}

std::expected<int, LaunchError> spawn_bwrap_and_wait(std::vector<std::string> argv,
                                                     const std::vector<std::string>& extra,
                                                     const LaunchRequest& request, UniqueFd seccomp_fd,
                                                     std::vector<services::ServiceConnection> services,
                                                     const netgate::NetPolicy& policy, bool gated,
                                                     std::optional<BrokerHandoff> broker) {
  SpawnOptions opts;
  opts.program = request.bwrap_program.value_or("bwrap");
  opts.search_path = kBwrapPath;
  opts.argv.reserve(argv.size() + extra.size() + 3);
  opts.argv.push_back(opts.program);
  opts.argv.push_back("--seccomp");
  opts.argv.push_back(std::to_string(kSeccompFd));
  for (auto& a : argv) opts.argv.push_back(std::move(a));
  for (const auto& a : extra) opts.argv.push_back(a);
  opts.env = std::vector<std::string>{std::string("PATH=") + kBwrapPath};
  opts.fds = descriptor_pairs(seccomp_fd.get(), services, broker ? &*broker : nullptr);
  opts.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 1024, 1024}};
  // The filter refuses the key calls inside the sandbox; a session keyring
  // of its own also keeps the user's keys from bubblewrap, which runs before
  // the filter is in place.
  opts.new_session_keyring = true;

  for (const auto& s : services) {
    log::info("launcher::run", "service socket connected; handing the descriptor to the app",
              {{"service", s.name}, {"child_fd", s.target_fd}});
  }
  std::vector<std::string> plan_ro = sandbox::system_read_paths();
  if (policy.is_unrestricted()) {
    for (const auto& p : sandbox::host_network_files()) plan_ro.push_back(p);
  }
  const auto plan = landlock::plan_rules(plan_ro, {"/run/vemo/app"});
  log::info("vemo_launcher::landlock", "landlock plan derived",
            {{"rules", plan.size()}, {"net_restricted", policy.is_none()}, {"enforce", request.landlock}});
  log::Fields egress{{"gated", gated}};
  if (const auto* hosts = policy.hosts()) egress.emplace_back("hosts", text::debug_list(*hosts));
  egress.emplace_back("shares_host_network", policy.is_unrestricted());
  log::info("vemo_launcher::netgate", "egress resolved", std::move(egress));

  auto spawned = spawn(opts);
  // The sandbox has its copies now (or never will); ours go either way.
  seccomp_fd.reset();
  services.clear();
  if (broker) broker->app_end.reset();
  if (!spawned) {
    if (broker) {
      broker->launcher_end.reset();
      if (broker->thread.joinable()) broker->thread.detach();
    }
    return std::unexpected(LaunchError(launch_error::Spawn{spawned.error()}));
  }
  auto status = spawned->child.wait();
  if (!status) {
    if (broker) {
      broker->launcher_end.reset();
      if (broker->thread.joinable()) broker->thread.detach();
    }
    return std::unexpected(LaunchError(launch_error::Io{"", status.error()}));
  }
  if (broker) {
    // A process in the sandbox may still hold the app end; shutting our end
    // down makes the broker's pending read return so the join cannot hang.
    ::shutdown(broker->launcher_end.get(), SHUT_RDWR);
    broker->launcher_end.reset();
    if (broker->thread.joinable()) broker->thread.join();
  }
  return *status;
}

}  // namespace vemo::launcher::run

#include <signal.h>
#include <unistd.h>

#include <memory>

#include "base/user_dir.h"
#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "received_file/admit.h"
#include "run/spawn.h"
#include "services/services.h"

namespace vemo::launcher::commands {

namespace rf = received_file;

namespace {

// Runs `step` with the signal mask `mask` (the one admit-share started
// with) and puts the held one back afterwards. For the steps that wait on
// others before any grant exists: a signal then ends admit-share at once,
// with nothing of its own left behind.
template <typename Step>
auto with_mask(const sigset_t& mask, Step&& step) {
  sigset_t held;
  pthread_sigmask(SIG_SETMASK, &mask, &held);
  auto result = step();
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
  return result;
}

}  // namespace

int admit_share(const cli::AdmitShare& args) {
  sigset_t started_with;
  pthread_sigmask(SIG_BLOCK, nullptr, &started_with);
  // As for a launch, from the start: a signal that comes once the grant is
  // written waits for the launch, which ends on it before anything runs,
  // and the grant is removed on the way out.
  const run::LaunchSignals signals;
  // Failures before the launch show only the step's own text; the lower
  // error (I/O, decoding) never reaches the user.
  auto fail = [](const rf::ReceivedFileError& e) {
    cli::print_error(e.message());
    return cli::kExitUsage;
  };
  auto link = with_mask(started_with, [] { return rf::read_link(STDIN_FILENO); });
  if (!link) return fail(link.error());

  RuntimeDir runtime(runtime_dir_path(env::current()));
  // The service is asked only through a services directory of the user's
  // own.
  const auto socket = services::socket_through(runtime, rf::kServiceName);
  if (!socket) return fail(rf::ReceivedFileError(rf::Failure::ServiceUnavailable));
  auto mount = with_mask(started_with, [&] { return rf::request_mount(*socket, *link); });
  if (!mount) return fail(mount.error());
  auto checked = rf::check_mount(*mount);
  if (!checked) return fail(checked.error());

  auto dir = rf::grants_dir(runtime);
  if (!dir) return fail(dir.error());
  auto grant = rf::write_grant(*dir, *mount);
  if (!grant) return fail(grant.error());

  ExecOptions options;
  options.wayland_socket = args.wayland_socket;
  options.open = *mount;
  options.capabilities = grant->path();
  // The explorer gets the directory that was checked, whatever the path
  // names by the time its sandbox is built.
  options.held_paths.push_back({*mount, std::make_shared<const UniqueFd>(std::move(*checked))});
  options.no_services = false;
  options.allow_missing_runtime = args.allow_missing_runtime;
  options.allow_unsigned_runtime = args.allow_unsigned_runtime;
  // The grant lives exactly as long as the explorer: `grant` is dropped,
  // and the file removed, whatever run_exec returns.
  return run_exec(rf::kFileExplorer, std::move(options));
}

}  // namespace vemo::launcher::commands

#include <unistd.h>

#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "received_file/admit.h"
#include "services/services.h"

namespace vemo::launcher::commands {

namespace rf = received_file;

int admit_share(const cli::AdmitShare& args) {
  // Failures before the launch show only the step's own text; the lower
  // error (I/O, decoding) never reaches the user.
  auto fail = [](const rf::ReceivedFileError& e) {
    cli::print_error(e.message());
    return cli::kExitUsage;
  };
  auto link = rf::read_link(STDIN_FILENO);
  if (!link) return fail(link.error());

  const services::ServiceEnv env = services::current_env();
  auto mount = rf::request_mount(services::socket_path(env, rf::kServiceName), *link);
  if (!mount) return fail(mount.error());
  if (auto ok = rf::check_mount(*mount); !ok) return fail(ok.error());

  auto dir = rf::grants_dir(services::services_dir(env));
  if (!dir) return fail(dir.error());
  auto grant = rf::write_grant(*dir, *mount);
  if (!grant) return fail(grant.error());

  ExecOptions options;
  options.wayland_socket = args.wayland_socket;
  options.open = *mount;
  options.capabilities = grant->path();
  options.no_services = false;
  options.allow_missing_runtime = args.allow_missing_runtime;
  options.allow_unsigned_runtime = args.allow_unsigned_runtime;
  // The grant lives exactly as long as the explorer: `grant` is dropped,
  // and the file removed, whatever run_exec returns.
  return run_exec(rf::kFileExplorer, std::move(options));
}

}  // namespace vemo::launcher::commands

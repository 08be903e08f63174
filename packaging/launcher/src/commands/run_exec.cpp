/*
 * Launches an installed package's GUI entrypoint. It loads the package by id and refuses with a
 * usage status when the manifest offers no GUI, pointing to run-installed instead. It then moves
 * the caller's options into a Gui-mode LaunchRequest and runs it from the package's payload root.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "run/driver.h"

namespace vemo::launcher::commands {

int run_exec(const std::string& package_id, ExecOptions options) {
  auto installed = load_installed(package_id);
  // The load failure's error is returned as the exit status unchanged.
  if (!installed) return installed.error();
  if (!manifest::offers_gui(installed->manifest.entrypoint)) {
    cli::print_error(fmt::format(
        "{} declares no GUI entrypoint. Use `vemo-launcher run-installed --package {} --command <name>` for a CLI "
        "package.",
        text::escape_control(package_id), text::escape_control(package_id)));
    return cli::kExitUsage;
  }
  run::LaunchRequest request;
  request.wayland_socket = std::move(options.wayland_socket);
  request.workspace_id = std::move(options.workspace_id);
  request.capabilities = std::move(options.capabilities);
  request.held_paths = std::move(options.held_paths);
  request.app_id = package_id;
  request.open = std::move(options.open);
  request.open_uri = std::move(options.open_uri);
  request.mode.v = run::LaunchMode::Gui{};
  request.no_services = options.no_services;
  // Landlock is always requested here, whatever the environment says.
  request.landlock = true;
  request.allow_missing_runtime = options.allow_missing_runtime;
  request.allow_unsigned_runtime = options.allow_unsigned_runtime;
  return launch_status(run::launch(installed->manifest, installed->package.payload_root, request));
}

}  // namespace vemo::launcher::commands

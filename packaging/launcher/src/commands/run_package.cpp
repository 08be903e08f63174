/*
 * Launches from a manifest path and payload root given on the command line, not from an installed
 * package. It copies the run arguments into a LaunchRequest, chooses ManagedService mode with the
 * trailing arguments when --service is given and Gui mode otherwise, and passes it to
 * run::launch_from_manifest.
 */
#include <fmt/format.h>

#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "run/driver.h"

namespace vemo::launcher::commands {

int run_package(const cli::Run& args) {
  // This only warns: the flag is still copied into the request below and the launch goes on.
  if (args.minimal_libs) {
    cli::print_error(
        "--minimal-libs is deprecated. Prefer a manifest `runtime = \"vemo-runtime/<v>\"` declaration plus "
        "`vemo-install runtime install --version <v> --from-host`.");
  }
  run::LaunchRequest request;
  request.runtime = args.runtime;
  request.require_runtime_publisher = args.require_runtime_publisher;
  request.wayland_socket = args.wayland_socket;
  request.render_node = args.render_node;
  request.identity = args.identity;
  request.trusted_identities = args.trusted_identities;
  request.workspace_id = args.workspace_id;
  request.capabilities = args.capabilities;
  request.app_id = args.app_id;
  request.open = args.open;
  request.open_uri = args.open_uri;
  // Without --service the trailing values reach no program; say so, since
  // a caller who gave them expects the app to see them.
  if (args.service) {
    request.mode.v = run::LaunchMode::ManagedService{args.rest};
  } else {
    request.mode.v = run::LaunchMode::Gui{};
    if (!args.rest.empty()) {
      // Two trailing values print "2 arguments after the options were dropped"; one prints "1
      // argument ... was dropped".
      const bool one = args.rest.size() == 1;
      cli::print_error(fmt::format("{} argument{} after the options {} dropped: only a `run --service` launch passes "
                                   "them to its program",
                                   args.rest.size(), one ? "" : "s", one ? "was" : "were"));
    }
  }
  request.no_services = args.no_services;
  request.minimal_libs = args.minimal_libs;
  // Landlock is requested unconditionally, as in run_exec.
  request.landlock = true;
  request.allow_missing_runtime = args.allow_missing_runtime;
  request.allow_unsigned_runtime = args.allow_unsigned_runtime;
  return launch_status(run::launch_from_manifest(args.manifest, args.payload_root, request));
}

}  // namespace vemo::launcher::commands

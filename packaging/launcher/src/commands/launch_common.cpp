/*
 * Holds the shared steps of the launching subcommands. load_installed looks a package up in the
 * registry and loads its manifest, printing each failure once and returning the usage status.
 * launch_status turns a driver result into the process exit status.
 */
#include "commands/launch_common.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "cli/exit_status.h"

namespace vemo::launcher::commands {

std::expected<InstalledLaunch, int> load_installed(const std::string& package_id) {
  auto found = registry::find_installed(package_id);
  if (!found) {
    cli::print_error(found.error().message());
    return std::unexpected(cli::kExitUsage);
  }
  // Finding no entry is not a lookup error; it gets its own message, with the id passed through
  // escape_control.
  if (!*found) {
    cli::print_error(fmt::format("package {} is not installed. Run `vemo-install list` to see what is.",
                                 text::escape_control(package_id)));
    return std::unexpected(cli::kExitUsage);
  }
  auto m = manifest::load((*found)->manifest_path);
  if (!m) {
    cli::print_error("manifest read: " + m.error().message());
    return std::unexpected(cli::kExitUsage);
  }
  return InstalledLaunch{std::move(**found), std::move(*m)};
}

int launch_status(const std::expected<int, run::LaunchError>& result) {
  // A successful result still goes through exit_code_of; a LaunchError is printed once and gives
  // its own exit status.
  if (result) return exit_code_of(*result);
  cli::print_error(result.error().message());
  return result.error().exit_status();
}

}  // namespace vemo::launcher::commands

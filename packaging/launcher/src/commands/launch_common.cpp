#include "commands/launch_common.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "cli/exit_status.h"

namespace vemo::launcher::commands {

void print_error(const std::string& message) {
  (void)write_all(STDERR_FILENO, "vemo-launcher: " + message + "\n");
}

std::expected<InstalledLaunch, int> load_installed(const std::string& package_id) {
  auto found = registry::find_installed(package_id);
  if (!found) {
    print_error(found.error().message());
    return std::unexpected(cli::kExitUsage);
  }
  if (!*found) {
    print_error(fmt::format("package {} is not installed. Run `vemo-install list` to see what is.",
                            text::escape_control(package_id)));
    return std::unexpected(cli::kExitUsage);
  }
  auto m = manifest::load((*found)->manifest_path);
  if (!m) {
    print_error("manifest read: " + m.error().message());
    return std::unexpected(cli::kExitUsage);
  }
  return InstalledLaunch{std::move(**found), std::move(*m)};
}

int launch_status(const std::expected<int, run::LaunchError>& result) {
  if (result) return cli::exit_status_of_wait(*result);
  print_error(result.error().message());
  return result.error().exit_status();
}

}  // namespace vemo::launcher::commands

#pragma once
// What run, run-installed and exec share: finding an installed package and
// turning the driver's result into the exit status.
#include <expected>
#include <optional>
#include <string>

#include "manifest/manifest.h"
#include "registry/registry.h"
#include "run/error.h"

namespace vemo::launcher::commands {

struct InstalledLaunch {
  registry::InstalledPackage package;
  manifest::Manifest manifest;
};

// Finds the package and loads its manifest; on failure prints the message
// and gives the exit status (2).
std::expected<InstalledLaunch, int> load_installed(const std::string& package_id);

// The exit code, 1 for a signal; a LaunchError is printed and gives 70 or 1.
int launch_status(const std::expected<int, run::LaunchError>& result);

}  // namespace vemo::launcher::commands

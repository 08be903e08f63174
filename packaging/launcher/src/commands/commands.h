#pragma once
// The subcommand handlers. Each returns the process exit status.
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/cli.h"
#include "run/request.h"

namespace vemo::launcher::commands {

// The argument record of run_exec, shared by `exec` and `admit-share`.
struct ExecOptions {
  std::optional<std::string> wayland_socket;
  std::optional<std::string> workspace_id;
  std::optional<std::string> open;
  std::optional<std::string> open_uri;
  std::optional<std::string> capabilities;
  std::vector<sandbox::HeldPath> held_paths;
  bool no_services = false;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
};

int run_package(const cli::Run& args);
int run_installed(const cli::RunInstalled& args);
int run_exec(const std::string& package_id, ExecOptions options);
int admit_share(const cli::AdmitShare& args);
int run_host(const cli::RunHostArgs& args);

// The request run-installed builds, with its environment overrides.
run::LaunchRequest installed_request(const cli::RunInstalled& args, const env::Env& env);

}  // namespace vemo::launcher::commands

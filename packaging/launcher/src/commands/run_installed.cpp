/*
 * Runs a named CLI command of an installed package. The command must appear in the manifest's
 * command list and the entrypoint must offer a CLI; otherwise it exits with a usage status.
 * installed_request builds the launch from the arguments plus environment variables, and the
 * launch starts from the package's payload root.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "run/driver.h"

namespace vemo::launcher::commands {

namespace {

// Set to valid text that is not empty.
std::optional<std::string> non_empty_text(const env::Env& env, const char* name) {
  auto v = env::get(env, name);
  // Unset, empty and non-UTF-8 values all count as absent, so VEMO_WORKSPACE_ID="" sets no
  // workspace.
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

run::LaunchRequest installed_request(const cli::RunInstalled& args, const env::Env& env) {
  run::LaunchRequest request;
  request.landlock = !env::is_true(env::get(env, "VEMO_LAUNCHER_DISABLE_LANDLOCK"));
  // The flag can only turn minimal libs on. Without it they stay on unless
  // VEMO_LAUNCHER_NO_MINIMAL_LIBS is true.
  request.minimal_libs = args.minimal_libs ? true : !env::is_true(env::get(env, "VEMO_LAUNCHER_NO_MINIMAL_LIBS"));
  request.allow_unsigned_runtime = env::is_true(env::get(env, "VEMO_LAUNCHER_ALLOW_UNSIGNED_RUNTIME"));
  request.require_runtime_publisher = non_empty_text(env, "VEMO_LAUNCHER_REQUIRE_RUNTIME_PUBLISHER");
  request.workspace_id = non_empty_text(env, "VEMO_WORKSPACE_ID");
  request.app_id = args.package;
  request.mode.v = run::LaunchMode::Cli{args.command, args.rest};
  request.no_services = args.no_services;
  return request;
}

int run_installed(const cli::RunInstalled& args) {
  // What the command prints is the output of the whole invocation, often
  // piped on; the launcher's own events must not be mixed into it.
  log::write_to_stderr();
  auto installed = load_installed(args.package);
  if (!installed) return installed.error();
  const auto& commands = installed->manifest.commands;
  // An undeclared command is reported before an entrypoint type mismatch, since this check runs
  // first.
  if (std::ranges::find(commands, args.command) == commands.end()) {
    cli::print_error(fmt::format("{} does not declare CLI command {} — check its manifest's [cli] block.",
                                 text::escape_control(args.package), text::escape_control(args.command)));
    return cli::kExitUsage;
  }
  if (!manifest::offers_cli(installed->manifest.entrypoint)) {
    cli::print_error(
        fmt::format("{}'s entrypoint is not a CLI (type != cli / both). Add `type = \"cli\"` to the manifest.",
                    text::escape_control(args.package)));
    return cli::kExitUsage;
  }
  const run::LaunchRequest request = installed_request(args, env::current());
  return launch_status(run::launch(installed->manifest, installed->package.payload_root, request));
}

}  // namespace vemo::launcher::commands

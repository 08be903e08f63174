#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/exit_status.h"
#include "commands/commands.h"
#include "commands/launch_common.h"
#include "host/launch.h"

namespace vemo::launcher::commands {

namespace {

// The options, and the activation token the compositor put in the
// environment (when it is text; an empty one still counts as given).
host::HostLaunchRequest request_from(const cli::RunHostArgs& args, const env::Env& env) {
  host::HostLaunchRequest r;
  if (args.open) r.files.push_back(text::to_utf8_lossy(*args.open));
  if (args.open_url) r.urls.push_back(*args.open_url);
  r.wayland_socket = args.wayland_socket;
  r.x11_display = args.x11_display;
  r.x11_authority = args.x11_authority;
  if (auto token = env::get(env, "VEMO_HOST_ACTIVATION_TOKEN"); token && text::is_valid_utf8(*token)) {
    r.activation_token = std::move(token);
  }
  return r;
}

}  // namespace

int run_host(const cli::RunHostArgs& args) {
  // Standard output is the dry run's, or the application's.
  log::write_to_stderr();
  const host::HostLaunchRequest request = request_from(args, env::current());
  if (args.dry_run) {
    auto plan = host::plan_for_desktop_id(args.desktop_id, request);
    if (!plan) {
      cli::print_error(plan.error().message());
      return cli::kExitUsage;
    }
    const std::string text = host::dry_run_text(*plan);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  auto status = host::run_desktop_id(args.desktop_id, request);
  if (!status) {
    cli::print_error(status.error().message());
    return cli::kExitUsage;
  }
  return exit_code_of(*status);
}

}  // namespace vemo::launcher::commands

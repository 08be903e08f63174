#include "entry/entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/exit_status.h"
#include "cli/parser.h"
#include "sandbox_exec/sandbox_exec.h"

namespace vemo::launcher::entry {

std::string HandoffError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidDescriptor&) { return std::string("invalid launch-registration descriptor"); },
                        [](const Io& io) { return "launch-registration handoff failed: " + io.error.message(); },
                    },
                    v_);
}

std::optional<std::int32_t> parse_registration_fd(std::string_view value) {
  return text::parse_decimal<std::int32_t>(value);
}

std::expected<void, HandoffError> launch_registration_handoff() {
  const std::optional<std::string> raw = env::get_process(kRegistrationFdVar);
  if (!raw) return {};
  if (!text::is_valid_utf8(*raw)) return {};
  ::unsetenv(kRegistrationFdVar);

  const std::optional<std::int32_t> fd = parse_registration_fd(*raw);
  if (!fd) return std::unexpected(HandoffError::InvalidDescriptor{});
  // Standard input, output and error are never the registration channel;
  // reading or closing one of them would break the launcher's own output.
  if (*fd < 3) return std::unexpected(HandoffError::Io{IoError::of(IoError::Kind::InvalidInput)});

  char byte = 0;
  ssize_t n;
  do {
    n = ::read(*fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(*fd);
  if (n < 0) return std::unexpected(HandoffError::Io{IoError::from_errno(read_errno)});
  if (n == 0) return std::unexpected(HandoffError::Io{IoError::of(IoError::Kind::UnexpectedEof)});
  return {};
}

void init_logging() { log::init_from_env(); }

commands::ExecOptions exec_options(const cli::Exec& args) {
  commands::ExecOptions o;
  o.wayland_socket = args.wayland_socket;
  o.workspace_id = args.workspace_id;
  o.open = args.open;
  o.open_uri = args.open_uri;
  o.no_services = args.no_services;
  o.allow_missing_runtime = args.allow_missing_runtime;
  o.allow_unsigned_runtime = args.allow_unsigned_runtime;
  return o;
}

int dispatch(const cli::Cli& cli, const Handlers& handlers) {
  return std::visit(Overloaded{
                        [&](const cli::Run& a) { return handlers.run_package(a); },
                        [&](const cli::RunInstalled& a) { return handlers.run_installed(a); },
                        [&](const cli::Exec& a) { return handlers.run_exec(a.package, exec_options(a)); },
                        [&](const cli::AdmitShare& a) { return handlers.admit_share(a); },
                        [&](const cli::RunHostArgs& a) { return handlers.run_host(a); },
                    },
                    cli.command);
}

int launcher_main(int argc, char** argv) {
  // The exec stage starts inside every sandbox: it takes its arguments
  // straight from argv and sets up nothing of the host launcher's.
  const bool exec_stage = argc >= 2 && std::string_view(argv[1]) == "__sandbox-exec";
  // Nothing is there to undo yet: SIGTERM, SIGINT, SIGHUP and SIGQUIT end
  // the launcher with 128+N from its first step, as they end a launch.
  if (!exec_stage) cli::end_on_ending_signals();
  if (auto handoff = launch_registration_handoff(); !handoff) {
    cli::print_error(handoff.error().message());
    return cli::kExitHandoffFailed;
  }
  if (exec_stage) sandbox_exec::main(std::vector<std::string>(argv + 2, argv + argc));
  const std::vector<std::string> args(argv, argv + argc);

  // A peer that goes away must show up as EPIPE where we write to it, and a
  // file-size limit as EFBIG, not end the launcher, whatever dispositions it
  // was started with; children get the default dispositions back at spawn.
  ignore_sigpipe();
  ignore_sigxfsz();
  // Each tunnel of the egress gate holds four descriptors; the sandbox and
  // every other child still get the limit the launcher was started with or
  // less.
  raise_descriptor_limit();
  init_logging();

  const cli::Command command = cli::build_command();
  auto parsed = cli::parse(command, args);
  if (!parsed) {
    const cli::EarlyExit& exit = parsed.error();
    (void)write_all(exit.stream == cli::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    return exit.status;
  }
  return dispatch(*parsed);
}

}  // namespace vemo::launcher::entry

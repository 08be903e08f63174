#pragma once
// The launcher's start-up, in its fixed order: the launch-registration
// handoff, the switch into the in-sandbox exec stage, logging, the command
// line and the dispatch to a subcommand's handler.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"
#include "cli/cli.h"
#include "commands/commands.h"

namespace vemo::launcher::entry {

inline constexpr const char* kRegistrationFdVar = "VEMO_INTERNAL_LAUNCH_REGISTRATION_FD";

// Why the handoff with the launching shell failed.
class HandoffError {
public:
  // The variable's text is not a 32-bit decimal number.
  struct InvalidDescriptor {
    friend bool operator==(const InvalidDescriptor&, const InvalidDescriptor&) = default;
  };
  // The descriptor is below 3, or reading the byte failed.
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };

  HandoffError(InvalidDescriptor v) : v_(v) {}
  HandoffError(Io v) : v_(v) {}

  const std::variant<InvalidDescriptor, Io>& value() const { return v_; }
  // The text after "vemo-launcher: ".
  std::string message() const;

  friend bool operator==(const HandoffError&, const HandoffError&) = default;

private:
  std::variant<InvalidDescriptor, Io> v_;
};

// An optional sign, then ASCII digits only, within the 32-bit signed range.
std::optional<std::int32_t> parse_registration_fd(std::string_view value);

// Waits for the launching shell's registration byte on the descriptor named
// by VEMO_INTERNAL_LAUNCH_REGISTRATION_FD, and closes it. Without the
// variable, or with one that is not UTF-8, nothing happens. A UTF-8 value
// is removed from the environment before anything else, so that no child
// ever inherits it.
std::expected<void, HandoffError> launch_registration_handoff();

// The structured logger, filtered by VEMO_LOG and coloured unless NO_COLOR
// is set. Never fails.
void init_logging();

// The subcommand handlers; tests put their own in place.
struct Handlers {
  int (*run_package)(const cli::Run&) = commands::run_package;
  int (*run_installed)(const cli::RunInstalled&) = commands::run_installed;
  int (*run_exec)(const std::string&, commands::ExecOptions) = commands::run_exec;
  int (*admit_share)(const cli::AdmitShare&) = commands::admit_share;
  int (*run_host)(const cli::RunHostArgs&) = commands::run_host;
};

// What `exec` hands to run_exec; it never carries a capability file (only
// admit-share's grant does).
commands::ExecOptions exec_options(const cli::Exec& args);

// Runs the handler of the parsed subcommand and returns its exit status.
int dispatch(const cli::Cli& cli, const Handlers& handlers = {});

// The whole start-up; returns the process exit status.
int launcher_main(int argc, char** argv);

}  // namespace vemo::launcher::entry

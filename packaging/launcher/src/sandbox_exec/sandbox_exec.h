#pragma once
// The in-sandbox exec stage: the launcher executable started again inside
// bubblewrap with "__sandbox-exec" as its first argument. It confines itself
// with Landlock, closes every descriptor it was not told to keep, and
// replaces itself with the app's entrypoint.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "landlock/exec_args.h"

namespace vemo::launcher::sandbox_exec {

// The stage's own exit statuses, which become the launch's.
inline constexpr int kExitLauncherGone = 1;   // the launcher ended before the app could start
inline constexpr int kExitCannotStart = 2;    // bad options, or a program that cannot be started
inline constexpr int kExitNotConfined = 126;  // Landlock not fully enforced, descriptors left open

struct MissingValue {
  std::string flag;
};
struct UnknownFlag {
  std::string arg;
};
struct MissingSeparator {};
struct NoCommand {};

// A bad exec-stage command line.
class SandboxExecError {
public:
  using Variant = std::variant<MissingValue, UnknownFlag, MissingSeparator, NoCommand>;
  SandboxExecError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

// Reads the options strictly left to right; everything after "--" is the
// command.
std::expected<SandboxExecArgs, SandboxExecError> parse_args(const std::vector<std::string>& args);

// An inclusive range of descriptor numbers to close.
struct FdRange {
  unsigned first;
  unsigned last;
  friend bool operator==(const FdRange&, const FdRange&) = default;
};
// The ranges from 3 up to the largest descriptor number that leave exactly
// `keep` open, ascending.
std::vector<FdRange> close_ranges(std::span<const std::int32_t> keep);

// `args` are the process arguments after "__sandbox-exec". Never returns.
[[noreturn]] void main(const std::vector<std::string>& args);

// execvp of the command with the inherited environment, or exit
// kExitCannotStart.
[[noreturn]] void exec_command(const std::vector<std::string>& command);

}  // namespace vemo::launcher::sandbox_exec

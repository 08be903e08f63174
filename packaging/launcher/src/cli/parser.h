#pragma once
// The command-line parser: applies a definition (cli/command.h) to the raw
// process arguments. It decides only; printing the help or the usage error
// and ending the process is left to the caller, so every outcome can be
// checked as a value.
#include <expected>
#include <span>
#include <string>

#include "cli/cli.h"
#include "cli/command.h"

namespace vemo::launcher::cli {

enum class Stream { Stdout, Stderr };

// The parser's answer when it does not produce a Cli record: a help screen
// or a usage error, the stream it belongs on and the process exit status.
struct EarlyExit {
  enum class Kind { Help, UsageError };
  Kind kind;
  Stream stream;
  int status;
  std::string text;  // complete, ending in a newline

  friend bool operator==(const EarlyExit&, const EarlyExit&) = default;
};

// `args` are the process arguments as raw bytes, the program name first.
std::expected<Cli, EarlyExit> parse(const Command& cmd, std::span<const std::string> args);

}  // namespace vemo::launcher::cli

#pragma once
// The command-line definition: the program, its subcommands and every option
// with its value kind, help text and relations, as plain data. The parser
// (cli/parser.h) walks these tables; nothing about a particular option is
// written into the parser itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace vemo::launcher::cli {

enum class ValueKind {
  AnyBytes,  // a path: any byte string
  Utf8Text,  // text: must be valid UTF-8
  Flag,      // takes no value
};

struct Arg {
  std::string id;  // snake_case; the long option and value name derive from it
  ValueKind kind = ValueKind::Flag;
  bool required = false;
  std::optional<std::string_view> help;  // a string literal
  // Further long names (without "--") that help never shows.
  std::vector<std::string> hidden_aliases;
  // Writes the value (for a flag: an empty string, meaning "present") into
  // the subcommand's record.
  std::function<void(Commands&, std::string)> store;

  std::string long_name() const;   // "--payload-root"
  std::string value_name() const;  // "PAYLOAD_ROOT"
  // "--payload-root <PAYLOAD_ROOT>", or "--service" for a flag.
  std::string display() const;
};

// The trailing positional list.
struct Rest {
  std::string id;
  std::optional<std::string_view> help;  // a string literal
  std::function<void(Commands&, std::vector<std::string>)> store;

  std::string value_name() const;  // "REST"
};

// Two argument ids: for a conflict, not both may be given; for a
// requirement, `first` given needs `second` given.
struct Relation {
  std::string first;
  std::string second;
};

struct Subcommand {
  std::string name;
  std::string about;
  // Shown by --help instead of `about` when present.
  std::optional<std::string> long_about;
  // The record that the parsed values are stored into.
  Commands initial;
  std::vector<Arg> args;
  std::optional<Rest> rest;
  std::vector<Relation> conflicts;
  std::vector<Relation> requirements;

  const Arg* find_arg(std::string_view id) const;
};

struct Command {
  std::string name;
  std::string about;
  // A call without any argument prints the help (on standard error, as a
  // usage error) instead of complaining about the missing subcommand.
  bool help_without_args = false;
  std::vector<Subcommand> subcommands;

  const Subcommand* find_subcommand(std::string_view name) const;
};

// The complete definition of vemo-launcher's command line.
Command build_command();

// `cmd` with run, run-installed, exec, admit-share and run-host added, in
// that order.
Command define_subcommands(Command cmd);

}  // namespace vemo::launcher::cli

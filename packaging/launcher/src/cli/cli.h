/*
 * Holds the result of a successful parse. Cli wraps one Commands variant, and its alternative is
 * the record of the chosen subcommand. The parser starts from the subcommand's default-constructed
 * record and stores each given option into a field. A plain string field belongs to a required
 * option, an optional field may stay empty, and a bool becomes true only when its flag appears.
 * The defaulted equality operators let a whole parse result be compared as a value.
 */
#pragma once
// The parsed command line: one values record per subcommand. Paths are raw
// bytes (any byte string); text values are valid UTF-8 (the parser refuses
// anything else).
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vemo::launcher::cli {

using Path = std::string;
using Text = std::string;

// Values of the run subcommand. Only manifest and payload_root are plain strings, so only those
// two options are required.
struct Run {
  Path manifest;
  Path payload_root;
  std::optional<Path> runtime;
  bool no_services = false;
  bool minimal_libs = false;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
  std::optional<Text> require_runtime_publisher;
  std::optional<Path> wayland_socket;
  std::optional<Text> workspace_id;
  std::optional<Path> capabilities;
  std::optional<Path> trusted_identities;
  std::optional<Text> app_id;
  std::optional<Path> identity;
  std::optional<Path> render_node;
  std::optional<Path> open;
  std::optional<Text> open_uri;
  bool service = false;
  // Every argument after "--" or after the first plain value, in order, kept verbatim; it stays
  // empty when there are none.
  std::vector<std::string> rest;

  friend bool operator==(const Run&, const Run&) = default;
};

// The package can be given either as --package or as its hidden alias --pkg; both set this same
// field.
struct RunInstalled {
  Text package;
  Text command;
  bool no_services = false;
  bool minimal_libs = false;
  std::vector<std::string> rest;

  friend bool operator==(const RunInstalled&, const RunInstalled&) = default;
};

struct Exec {
  Text package;
  bool no_services = false;
  std::optional<Path> wayland_socket;
  std::optional<Text> workspace_id;
  std::optional<Path> open;
  std::optional<Text> open_uri;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;

  friend bool operator==(const Exec&, const Exec&) = default;
};

struct AdmitShare {
  std::optional<Path> wayland_socket;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;

  friend bool operator==(const AdmitShare&, const AdmitShare&) = default;
};

// The definition makes x11_display and x11_authority all-or-nothing: either both are set or
// neither is.
struct RunHostArgs {
  Text desktop_id;
  std::optional<Path> wayland_socket;
  std::optional<Text> x11_display;
  std::optional<Path> x11_authority;
  std::optional<Path> open;
  std::optional<Text> open_url;
  bool dry_run = false;

  friend bool operator==(const RunHostArgs&, const RunHostArgs&) = default;
};

using Commands = std::variant<Run, RunInstalled, Exec, AdmitShare, RunHostArgs>;

struct Cli {
  Commands command;

  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace vemo::launcher::cli

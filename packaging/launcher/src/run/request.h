#pragma once
// What a sandboxed launch is asked to do, besides the manifest and payload.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sandbox/bwrap_args.h"

namespace vemo::launcher::run {

struct LaunchMode {
  struct Gui {};
  struct Cli {
    std::string command;
    std::vector<std::string> args;
  };
  struct ManagedService {
    std::vector<std::string> args;
  };
  struct HostApplication {
    std::string desktop_id;
  };
  std::variant<Gui, Cli, ManagedService, HostApplication> v = Gui{};
};

struct LaunchRequest {
  std::optional<std::string> runtime;
  std::optional<std::string> bwrap_program;
  std::optional<std::string> launcher_exe;
  std::optional<std::string> require_runtime_publisher;
  std::optional<std::string> wayland_socket;
  std::optional<std::string> render_node;
  std::optional<std::string> identity;
  std::optional<std::string> trusted_identities;
  std::optional<std::string> workspace_id;
  std::optional<std::string> capabilities;
  std::optional<std::string> app_id;
  std::optional<std::string> open;
  std::optional<std::string> open_uri;
  LaunchMode mode;
  // Granted paths the caller opened and checked: bound from their
  // descriptors, not looked up again by name.
  std::vector<sandbox::HeldPath> held_paths;
  bool no_services = false;
  bool minimal_libs = false;
  bool landlock = false;
  bool allow_missing_runtime = false;
  bool allow_unsigned_runtime = false;
};

}  // namespace vemo::launcher::run

#pragma once
// The exec stage's parsed command line, and the descriptor it finds the
// launcher's lifeline on. They live here, in a header with no code behind
// it, because the Landlock module takes the arguments whole, and the exec
// stage (sandbox_exec/), which builds them, and the launcher's run step
// both depend on this module.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo::launcher::sandbox_exec {

// The read end of a pipe whose write end only the launcher holds, open in
// the stage exactly while the launcher lives. It is not the app's: the
// stage closes it with every other descriptor it was not told to keep.
inline constexpr int kLauncherFd = 14;

struct SandboxExecArgs {
  std::vector<std::string> ro;                 // each a read-only Landlock rule, in order
  std::vector<std::string> rw;                 // each a read-write Landlock rule, in order
  std::vector<std::int32_t> keep_fds;          // 3 to 1024, in the order given
  std::optional<std::string> net_gate;         // the gate socket inside the sandbox
  std::optional<std::uint16_t> net_gate_port;  // the relay's loopback port
  bool net_restricted = false;                 // handle TCP bind/connect even without a gate
  bool no_landlock = false;
  bool jit = false;  // the JIT profile: memory may become executable
  std::vector<std::string> command;  // never empty once parsed

  friend bool operator==(const SandboxExecArgs&, const SandboxExecArgs&) = default;
};

}  // namespace vemo::launcher::sandbox_exec

#pragma once
// The one description of a launch's sandbox: an ordered list of setup
// operations (namespaces, environment, mounts), each mount carrying the
// Landlock right the app keeps beneath it, the descriptors handed in, and
// the entrypoint held apart. Deciding builds the plan; the bubblewrap vector
// and the exec stage's rule list are both rendered from it, so nothing the
// app sees can lack its rule and no rule can outlive its mount.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.h"

namespace vemo::launcher::sandbox {

using Argv = std::vector<std::string>;

// Where the exec stage is bound in the sandbox, and the file name of its
// static program, which lies beside the launcher's executable.
inline constexpr const char* kExecStagePath = "/vemo-launcher";
inline constexpr const char* kExecStageProgram = "vemo-sandbox-exec";
inline constexpr const char* kExecStageMode = "__sandbox-exec";

// The descriptor numbers the app's side sees: the identity broker's end
// (named to the app in VEMO_IDENTITY_BROKER_FD), and the seccomp program,
// which bubblewrap alone reads.
inline constexpr int kBrokerFd = 15;
inline constexpr int kSeccompFd = 16;

// The system's own program directories, never the user's: where bubblewrap
// is looked up, its PATH, and the app's PATH inside the sandbox.
inline constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";

// The Landlock right the app keeps beneath a mount. None: the mount gets no
// rule of its own (what it shows is covered by another mount's rule, or is
// not the app's at all).
enum class Access { None, Read, ReadWrite };

// The exec stage lists its rules group by group, in this order, and within
// a group in the order of the mounts.
enum class RuleGroup {
  Payload,
  Runtime,
  MinimalLibs,
  System,
  GrantedRead,
  IdentityProjection,
  GrantedWrite,
  Portal,
  Compositor,
  GpuManifest,
  GpuNode,
  AppDir,
  DeviceNodes,
  Scratch,
  Gate,
};

// RoBindFd: bubblewrap's own bind of a descriptor it was handed (the
// source is the number), which it closes once bound.
enum class MountKind {
  RoBind,
  RoBindTry,
  RoBindFd,
  Bind,
  BindTry,
  DevBind,
  DevBindTry,
  Tmpfs,
  Proc,
  Dev,
  Symlink,
  RemountRo
};

// A host object opened and checked once, held open until the sandbox is
// spawned. Binding it by its path would bind whatever the path names when
// bubblewrap looks again; binding the descriptor binds what was checked.
using HeldFd = std::shared_ptr<const UniqueFd>;

// The numbers bubblewrap gets held objects on (bubblewrap's alone, below
// the exec stage's and the app's own descriptors).
inline constexpr int kHeldFdFirst = 3;
inline constexpr int kHeldFdLast = 13;

struct Mount {
  MountKind kind;
  std::string source;  // host path of a bind, target of a symbolic link; empty otherwise
  std::string dest;    // the path inside the sandbox
  Access access = Access::None;
  RuleGroup group = RuleGroup::System;
  // Where the launcher reads what a held bind shows, when the plan must
  // look into it (its own /proc/self/fd/N of the held directory); empty
  // otherwise.
  std::string seen_at = {};
  friend bool operator==(const Mount&, const Mount&) = default;
};

// A bubblewrap option without arguments ("--unshare-all", ...).
struct Flag {
  std::string name;
  friend bool operator==(const Flag&, const Flag&) = default;
};
struct SetEnv {
  std::string name;
  std::string value;  // text
  friend bool operator==(const SetEnv&, const SetEnv&) = default;
};
struct UnsetEnv {
  std::string name;
  friend bool operator==(const UnsetEnv&, const UnsetEnv&) = default;
};

using Op = std::variant<Flag, SetEnv, UnsetEnv, Mount>;

// A descriptor of the launcher placed on `target` in the sandbox. The app
// keeps it unless it is bubblewrap's alone (the seccomp program).
struct PassedFd {
  int source;
  int target;
  bool app_keeps;
  friend bool operator==(const PassedFd&, const PassedFd&) = default;
};

// The exec stage, when the entrypoint runs through it.
struct ExecStage {
  bool landlock = true;
  std::optional<std::string> gate_socket;  // in the sandbox
  std::optional<std::uint16_t> gate_port;
  bool net_restricted = false;
  bool jit = false;  // memory may become executable (the JIT profile)
};

// One Landlock rule as the exec stage receives it.
struct Rule {
  Access access;  // Read or ReadWrite
  std::string path;
  friend bool operator==(const Rule&, const Rule&) = default;
};

class LaunchPlan {
public:
  void flag(std::string name);
  void setenv(std::string name, std::string value);
  void unsetenv(std::string name);
  void mount(Mount m);
  void pass_fd(int source, int target, bool app_keeps);
  // Mounts the object `fd` holds at `dest`: the descriptor goes to
  // bubblewrap on the next held number N, not to the app. A read-only bind
  // is bubblewrap's bind of N, which closes N once bound; bubblewrap has no
  // such bind for the others, whose source is then /proc/self/fd/N (the
  // exec stage closes N before the app runs). The plan keeps the
  // descriptor open. `seen_at` is where the launcher itself reads the
  // object, for paths the plan resolves through it.
  void bind_held(HeldFd fd, MountKind kind, std::string dest, Access access, RuleGroup group, std::string seen_at = {});

  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<PassedFd>& fds() const { return fds_; }
  // The descriptor numbers the app keeps, in the order they were passed.
  std::vector<int> kept_fds() const;

  // The entrypoint token: the program inside the sandbox, as text.
  const std::optional<std::string>& entrypoint() const { return entrypoint_; }
  void set_entrypoint(std::string token) { entrypoint_ = std::move(token); }

  const std::optional<ExecStage>& exec_stage() const { return exec_stage_; }
  // Binds the stage program `exe` at kExecStagePath (the last bubblewrap
  // option) and runs the entrypoint through the stage.
  void run_through_exec_stage(const std::string& exe, ExecStage stage);

  // The exec stage's rules: every mount that has a right, by group.
  std::vector<Rule> rules() const;
  // The bubblewrap vector after "--seccomp" "16": the operations in order,
  // then the exec stage's command line or the entrypoint token. A plan
  // without an entrypoint is a broken invariant.
  Argv bwrap_args() const;

private:
  std::vector<Op> ops_;
  std::vector<PassedFd> fds_;
  std::vector<HeldFd> held_;
  std::optional<std::string> entrypoint_;
  std::optional<ExecStage> exec_stage_;
};

// Text form of a path: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::string& path);

// Appends the option, then both paths as text.
void push_triple(Argv& argv, const std::string& option, const std::string& a, const std::string& b);

}  // namespace vemo::launcher::sandbox

#pragma once
// Landlock confinement of the exec stage: the access sets, the rule list for
// an ABI level, and the one call that builds the ruleset and restricts the
// calling thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "landlock/abi.h"
#include "landlock/exec_args.h"

namespace vemo::launcher::landlock {

using AccessSet = std::uint64_t;

// Every filesystem right of ABI 5: what each ruleset handles.
inline constexpr AccessSet kHandledFs = abi::kFsExecute | abi::kFsWriteFile | abi::kFsReadFile | abi::kFsReadDir |
                                        abi::kFsRemoveDir | abi::kFsRemoveFile | abi::kFsMakeChar | abi::kFsMakeDir |
                                        abi::kFsMakeReg | abi::kFsMakeSock | abi::kFsMakeFifo | abi::kFsMakeBlock |
                                        abi::kFsMakeSym | abi::kFsRefer | abi::kFsTruncate | abi::kFsIoctlDev;
// What a read-only path keeps.
inline constexpr AccessSet kReadSet = abi::kFsExecute | abi::kFsReadFile | abi::kFsReadDir;
// The rights the kernel accepts on a rule whose path is not a directory.
inline constexpr AccessSet kFileRights =
    abi::kFsExecute | abi::kFsWriteFile | abi::kFsReadFile | abi::kFsTruncate | abi::kFsIoctlDev;
inline constexpr AccessSet kHandledNet = abi::kNetBindTcp | abi::kNetConnectTcp;
inline constexpr AccessSet kGatePortRight = abi::kNetConnectTcp;

// The exec stage always asks for this level.
inline constexpr int kPolicyAbi = 5;
// Where the kernel can scope a domain (from this ABI on), the domain is
// scoped to these: abstract Unix sockets and signals.
inline constexpr int kScopeAbi = 6;
inline constexpr AccessSet kScopes = abi::kScopeAbstractUnixSocket | abi::kScopeSignal;

// The read set at `abi` (empty below level 1).
AccessSet read_set(int abi);
// The read set plus the write rights that `abi` knows.
AccessSet read_write_set(int abi);
// The filesystem and network rights a kernel of `abi` can handle.
AccessSet fs_rights_of_abi(int abi);
AccessSet net_rights_of_abi(int abi);

// Landlock's names of the rights in a set, lowest bit first, joined by ", ".
std::string fs_right_names(AccessSet set);
std::string net_right_names(AccessSet set);

struct Rule {
  std::string path;
  AccessSet access;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// One rule per read-only path with the read set, then one per read-write
// path with the read-write set of `abi`, paths in the order given.
std::vector<Rule> rules_for_abi(const std::vector<std::string>& ro, const std::vector<std::string>& rw, int abi);
// The rule list of the exec stage's policy level.
std::vector<Rule> plan_rules(const std::vector<std::string>& ro, const std::vector<std::string>& rw);

enum class State { FullyEnforced, PartiallyEnforced, NotEnforced, ConstructionFailed };
// The status-line text of a state.
std::string_view state_text(State state);

// Why a ruleset could not be built or applied.
struct IncompatibleRights {
  // The ABI the kernel reported; 0 when the query failed (`query_error`).
  int abi;
  std::optional<IoError> query_error;
  AccessSet missing_fs;
  AccessSet missing_net;
};
struct CreateRulesetFailed {
  IoError error;
};
struct AddPathRuleFailed {
  std::string path;
  IoError error;
};
struct AddPortRuleFailed {
  std::uint16_t port;
  IoError error;
};
struct InspectFailed {
  IoError error;
};
struct NoNewPrivsFailed {
  IoError error;
};
struct RestrictSelfFailed {
  IoError error;
};

class LandlockError {
public:
  using Variant = std::variant<IncompatibleRights, CreateRulesetFailed, AddPathRuleFailed, AddPortRuleFailed,
                               InspectFailed, NoNewPrivsFailed, RestrictSelfFailed>;
  LandlockError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

// How the kernel reports its Landlock ABI; replaceable so that a test can
// play an older kernel.
using AbiQuery = std::expected<int, IoError> (*)();
// landlock_create_ruleset with the version flag.
std::expected<int, IoError> kernel_abi();

// Confines the calling thread as `args` asks, printing the stage's lines for
// skipped rules, the restriction status or the failure. Never exits.
State apply(const sandbox_exec::SandboxExecArgs& args, AbiQuery query = kernel_abi);

}  // namespace vemo::launcher::landlock

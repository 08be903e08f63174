/*
 * Builds the exec stage's Landlock policy and confines the calling thread with it. apply is the
 * entry point: unless the arguments switch Landlock off, restrict_thread asks the injected query
 * for the kernel's ABI and refuses the whole policy if that ABI lacks any handled right. It then
 * creates a ruleset, adds the gate's port rule and one path-beneath rule per ro and rw path from
 * rules_for_abi at the policy level, sets no_new_privs and restricts the thread. The ABI-level
 * helpers turn a level into access sets, and names_of turns a set into Landlock's right names for
 * error messages.
 */
#include "landlock/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "landlock/exec_report.h"

namespace vemo::launcher::landlock {

namespace {

// Indexed by bit position: name i belongs to the right 1 << i in abi.h, so the order must follow
// those bit values.
constexpr std::array<std::string_view, 16> kFsNames = {
    "execute",  "write_file", "read_file", "read_dir",   "remove_dir", "remove_file", "make_char", "make_dir",
    "make_reg", "make_sock",  "make_fifo", "make_block", "make_sym",   "refer",       "truncate",  "ioctl_dev",
};
// Same indexing as kFsNames: bind_tcp is bit 0, connect_tcp is bit 1.
constexpr std::array<std::string_view, 2> kNetNames = {"bind_tcp", "connect_tcp"};

// Walks bits 0 to N-1, lowest first, and joins the names of the set bits with ", "; bits at or
// above N are not named. For example, a set holding bits 13 and 15 gives "refer, ioctl_dev".
template <std::size_t N>
std::string names_of(AccessSet set, const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t bit = 0; bit < N; ++bit) {
    if ((set & (AccessSet{1} << bit)) == 0) continue;
    if (!out.empty()) out += ", ";
    out += names[bit];
  }
  return out;
}

// Paths come from the launcher's command line; escaping keeps each report
// one line even for a name with a newline in it.
std::string shown(std::string_view path) { return text::escape_control(path); }

// Moves any error alternative into the unexpected side, so that each failing step can simply
// return fail(SomeError{...}).
std::unexpected<LandlockError> fail(LandlockError::Variant v) { return std::unexpected(LandlockError(std::move(v))); }

// What a successful restriction hands back to apply for its status line: the ABI the kernel
// reported, and whether scoping was requested.
struct Restricted {
  int kernel_abi;
  bool scoped;
};

std::expected<Restricted, LandlockError> restrict_thread(const sandbox_exec::SandboxExecArgs& args, AbiQuery query) {
  const auto reported = query();
  // A failed query counts as ABI 0, where fs_rights_of_abi is empty. Every handled filesystem
  // right then shows as missing, and the query's error is carried into the message.
  const int kernel = reported ? *reported : 0;

  // A gate needs both the socket path and the port. Either one alone adds no port rule, and leaves
  // the network unhandled unless net_restricted is set.
  const bool gated = args.net_gate.has_value() && args.net_gate_port.has_value();
  const AccessSet handled_net = (args.net_restricted || gated) ? kHandledNet : 0;

  // Strict: a right the kernel cannot handle fails the whole policy rather
  // than being dropped, so success below always means full enforcement.
  const AccessSet missing_fs = kHandledFs & ~fs_rights_of_abi(kernel);
  // For example, kernel ABI 4 with a gate: missing_fs is ioctl_dev (bit 15) and missing_net is 0,
  // so the policy still fails.
  const AccessSet missing_net = handled_net & ~net_rights_of_abi(kernel);
  if (missing_fs != 0 || missing_net != 0) {
    // query_error is filled only when the query itself failed; a real but old ABI leaves it empty.
    std::optional<IoError> query_error;
    if (!reported) query_error = reported.error();
    return fail(IncompatibleRights{kernel, query_error, missing_fs, missing_net});
  }

  // Scoping keeps the app from the host's abstract Unix sockets (where X11
  // and some session buses listen, reachable under the host's network) and
  // from signalling what runs beside it outside the domain: the relay and
  // the sandbox's init. A kernel without it still gets the whole policy.
  const AccessSet scoped = kernel >= kScopeAbi ? kScopes : 0;
  const abi::RulesetAttr attr{kHandledFs, handled_net, scoped};
  // The attribute goes in at its full size, including scoped. With scoped at zero, an older kernel
  // accepts it as abi.h describes.
  const long created = ::syscall(abi::kSysCreateRuleset, &attr, sizeof attr, 0u);
  if (created < 0) return fail(CreateRulesetFailed{IoError::last()});
  const UniqueFd ruleset(static_cast<int>(created));

  if (gated) {
    // Only connecting to the relay's port is allowed. Binding stays handled with no rule granting
    // it, so binding is denied, and so is connecting to any other port.
    const abi::NetPortAttr port{kGatePortRight, *args.net_gate_port};
    if (::syscall(abi::kSysAddRule, ruleset.get(), abi::kRuleNetPort, &port, 0u) != 0) {
      return fail(AddPortRuleFailed{*args.net_gate_port, IoError::last()});
    }
  }

  // Rules are built at kPolicyAbi rather than at the kernel's level, because the check above has
  // already shown that the kernel handles every right of level 5.
  for (const Rule& rule : rules_for_abi(args.ro, args.rw, kPolicyAbi)) {
    // open() would silently cut the name at a NUL and confine some other path.
    auto opened = rule.path.find('\0') == std::string::npos ? open_fd(rule.path, O_PATH)
                                                            : std::unexpected(IoError::of(IoError::Kind::InvalidInput));
    // A path that cannot be opened (missing, or holding a NUL) is reported and skipped rather than
    // failing the policy; the remaining rules still apply.
    if (!opened) {
      sandbox_exec::report(
          fmt::format("skipping rule for {} (open failed: {})", shown(rule.path), opened.error().message()));
      continue;
    }
    struct stat st {};
    // A failed fstat fails the whole policy, since the rule's rights cannot be narrowed safely
    // without knowing the file's type.
    if (::fstat(opened->get(), &st) != 0) return fail(InspectFailed{IoError::last()});
    // The kernel refuses directory rights on anything that is not a directory.
    const AccessSet access = S_ISDIR(st.st_mode) ? rule.access : (rule.access & kFileRights);
    // parent_fd borrows the descriptor held by opened, which stays open until add_rule has
    // returned.
    const abi::PathBeneathAttr beneath{access, opened->get()};
    if (::syscall(abi::kSysAddRule, ruleset.get(), abi::kRulePathBeneath, &beneath, 0u) != 0) {
      return fail(AddPathRuleFailed{rule.path, IoError::last()});
    }
  }

  // no_new_privs must come before restrict_self: the kernel refuses restrict_self without it for a
  // caller lacking CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(NoNewPrivsFailed{IoError::last()});
  if (::syscall(abi::kSysRestrictSelf, ruleset.get(), 0u) != 0) {
    return fail(RestrictSelfFailed{IoError::last()});
  }
  return Restricted{kernel, scoped != 0};
}

}  // namespace

// Level 1 brings the thirteen original rights (bits 0 to 12). refer, truncate and ioctl_dev arrive
// at levels 2, 3 and 5, level 4 adds no file right, and any level above 5 equals 5.
AccessSet fs_rights_of_abi(int abi) {
  if (abi < 1) return 0;
  AccessSet set = abi::kFsExecute | abi::kFsWriteFile | abi::kFsReadFile | abi::kFsReadDir | abi::kFsRemoveDir |
                  abi::kFsRemoveFile | abi::kFsMakeChar | abi::kFsMakeDir | abi::kFsMakeReg | abi::kFsMakeSock |
                  abi::kFsMakeFifo | abi::kFsMakeBlock | abi::kFsMakeSym;
  if (abi >= 2) set |= abi::kFsRefer;
  if (abi >= 3) set |= abi::kFsTruncate;
  if (abi >= 5) set |= abi::kFsIoctlDev;
  return set;
}

// Both TCP rights arrive together at level 4; below that there are none.
AccessSet net_rights_of_abi(int abi) { return abi >= 4 ? kHandledNet : 0; }

AccessSet read_set(int abi) { return abi >= 1 ? kReadSet : 0; }

AccessSet read_write_set(int abi) {
  // Every right a level knows is either a read right or a write right.
  return read_set(abi) | (fs_rights_of_abi(abi) & ~kReadSet);
}

std::string fs_right_names(AccessSet set) { return names_of(set, kFsNames); }
std::string net_right_names(AccessSet set) { return names_of(set, kNetNames); }

// Read-only rules come first, then read-write ones, each group in input order. Duplicate paths
// become separate rules.
std::vector<Rule> rules_for_abi(const std::vector<std::string>& ro, const std::vector<std::string>& rw, int abi) {
  std::vector<Rule> rules;
  rules.reserve(ro.size() + rw.size());
  for (const auto& p : ro) rules.push_back({p, read_set(abi)});
  for (const auto& p : rw) rules.push_back({p, read_write_set(abi)});
  return rules;
}

std::vector<Rule> plan_rules(const std::vector<std::string>& ro, const std::vector<std::string>& rw) {
  return rules_for_abi(ro, rw, kPolicyAbi);
}

std::string_view state_text(State state) {
  switch (state) {
    case State::FullyEnforced: return "landlock: fully enforced";
    case State::PartiallyEnforced: return "landlock: partially enforced (kernel ABI dropped some rights)";
    case State::NotEnforced: return "landlock: NOT enforced (kernel lacks Landlock)";
    case State::ConstructionFailed: return "landlock: ruleset construction failed";
  }
  // Reached only for a value outside the enum's four members.
  std::abort();
}

// Each alternative becomes one sentence; paths go through shown so that the report stays on one
// line.
std::string LandlockError::message() const {
  struct Render {
    std::string operator()(const IncompatibleRights& e) const {
      std::string lacking;
      if (e.missing_fs != 0) lacking += "the filesystem rights " + fs_right_names(e.missing_fs);
      if (e.missing_net != 0) {
        if (!lacking.empty()) lacking += " and ";
        lacking += "the network rights " + net_right_names(e.missing_net);
      }
      // A failed query means the kernel offers no Landlock at all, so the message names the
      // query's error instead of an ABI of 0.
      if (e.query_error) {
        return fmt::format("the kernel offers no Landlock ({}), so it cannot handle {}", e.query_error->message(),
                           lacking);
      }
      return fmt::format("the kernel's Landlock ABI {} lacks {}", e.abi, lacking);
    }
    std::string operator()(const CreateRulesetFailed& e) const {
      return fmt::format("could not create the ruleset: {}", e.error.message());
    }
    std::string operator()(const AddPathRuleFailed& e) const {
      return fmt::format("could not add the rule for {}: {}", shown(e.path), e.error.message());
    }
    std::string operator()(const AddPortRuleFailed& e) const {
      return fmt::format("could not add the rule for TCP port {}: {}", e.port, e.error.message());
    }
    std::string operator()(const InspectFailed& e) const {
      return fmt::format("could not inspect an opened policy object: {}", e.error.message());
    }
    std::string operator()(const NoNewPrivsFailed& e) const {
      return fmt::format("could not set no_new_privs: {}", e.error.message());
    }
    std::string operator()(const RestrictSelfFailed& e) const {
      return fmt::format("could not restrict the thread: {}", e.error.message());
    }
  };
  return std::visit(Render{}, v_);
}

std::expected<int, IoError> kernel_abi() {
  // With a null attribute, size 0 and the version flag, the call creates nothing and returns the
  // highest ABI the kernel supports.
  const long version = ::syscall(abi::kSysCreateRuleset, nullptr, 0, abi::kCreateRulesetVersion);
  if (version < 0) return std::unexpected(IoError::last());
  return static_cast<int>(version);
}

State apply(const sandbox_exec::SandboxExecArgs& args, AbiQuery query) {
  // Returns before any query or report, so the stage prints nothing in this case.
  if (args.no_landlock) return State::NotEnforced;
  const auto restricted = restrict_thread(args, query);
  if (!restricted) {
    // The error is reported once, here; the caller sees only ConstructionFailed.
    sandbox_exec::report(fmt::format("failed to build/apply ruleset: {}", restricted.error().message()));
    return State::ConstructionFailed;
  }
  // The status line tells apart a kernel that scoped the domain from one whose ABI is below
  // kScopeAbi, naming that ABI.
  const std::string scoping = restricted->scoped
                                  ? std::string("scoping on (abstract Unix sockets, signals)")
                                  : fmt::format("scoping off (kernel ABI {} has no scoping)", restricted->kernel_abi);
  sandbox_exec::report(fmt::format(
      "Landlock restriction status: ruleset fully enforced (every right of ABI {}; kernel ABI {}), no_new_privs set, {}",
      kPolicyAbi, restricted->kernel_abi, scoping));
  return State::FullyEnforced;
}

}  // namespace vemo::launcher::landlock

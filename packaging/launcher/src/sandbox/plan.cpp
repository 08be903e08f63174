/*
 * Collects bubblewrap directives as an ordered list of ops, together with the descriptors to pass,
 * and renders them into an argument vector. Each mount carries an access and a rule group; rules()
 * reads them back in a fixed group order to build the exec stage's access list, whatever order the
 * mounts were added in. bind_held mounts from a held descriptor on a fixed fd number.
 * set_entrypoint must be called before bwrap_args. run_through_exec_stage puts the stage
 * executable and its options in front of the entrypoint.
 */
#include "sandbox/plan.h"

#include <cstdlib>
#include <string>

#include "base/text.h"

namespace vemo::launcher::sandbox {

namespace {

const char* option_of(MountKind kind) {
  switch (kind) {
    case MountKind::RoBind: return "--ro-bind";
    case MountKind::RoBindTry: return "--ro-bind-try";
    case MountKind::RoBindFd: return "--ro-bind-fd";
    case MountKind::Bind: return "--bind";
    case MountKind::BindTry: return "--bind-try";
    case MountKind::DevBind: return "--dev-bind";
    case MountKind::DevBindTry: return "--dev-bind-try";
    case MountKind::Tmpfs: return "--tmpfs";
    case MountKind::Proc: return "--proc";
    case MountKind::Dev: return "--dev";
    case MountKind::Symlink: return "--symlink";
    case MountKind::RemountRo: return "--remount-ro";
  }
  // Reached only for a value outside the enumerators; aborting keeps an unknown option out of the
  // arguments.
  std::abort();
}

// These kinds render as the option plus a destination only; every other kind renders with a source
// and then a destination.
bool has_source(MountKind kind) {
  switch (kind) {
    case MountKind::Tmpfs:
    case MountKind::Proc:
    case MountKind::Dev:
    case MountKind::RemountRo: return false;
    default: return true;
  }
}

void render(Argv& argv, const Op& op) {
  if (const auto* f = std::get_if<Flag>(&op)) {
    argv.push_back(f->name);
  } else if (const auto* s = std::get_if<SetEnv>(&op)) {
    argv.insert(argv.end(), {"--setenv", s->name, s->value});
  } else if (const auto* u = std::get_if<UnsetEnv>(&op)) {
    argv.insert(argv.end(), {"--unsetenv", u->name});
  } else {
    const Mount& m = std::get<Mount>(op);
    if (has_source(m.kind)) {
      // For RoBindFd the source is the descriptor number, which passes through path_text
      // unchanged.
      push_triple(argv, option_of(m.kind), m.source, m.dest);
    } else {
      argv.push_back(option_of(m.kind));
      argv.push_back(path_text(m.dest));
    }
  }
}

// Rules are emitted group by group in this order; a group left out of this list would lose all of
// its rules.
constexpr RuleGroup kGroups[] = {
    RuleGroup::Payload,      RuleGroup::Runtime,     RuleGroup::MinimalLibs,
    RuleGroup::System,       RuleGroup::GrantedRead, RuleGroup::IdentityProjection,
    RuleGroup::GrantedWrite, RuleGroup::Portal,      RuleGroup::Compositor,
    RuleGroup::GpuManifest,  RuleGroup::GpuNode,     RuleGroup::AppDir,
    RuleGroup::DeviceNodes,  RuleGroup::Scratch,     RuleGroup::Gate,
};

}  // namespace

// Bytes that are not valid UTF-8 come out as U+FFFD, so a path that is not UTF-8 can still be
// passed as text.
std::string path_text(const std::string& path) { return text::to_utf8_lossy(path); }

void push_triple(Argv& argv, const std::string& option, const std::string& a, const std::string& b) {
  argv.push_back(option);
  argv.push_back(path_text(a));
  argv.push_back(path_text(b));
}

void LaunchPlan::flag(std::string name) { ops_.emplace_back(Flag{std::move(name)}); }

void LaunchPlan::setenv(std::string name, std::string value) {
  ops_.emplace_back(SetEnv{std::move(name), std::move(value)});
}

void LaunchPlan::unsetenv(std::string name) { ops_.emplace_back(UnsetEnv{std::move(name)}); }

void LaunchPlan::mount(Mount m) { ops_.emplace_back(std::move(m)); }

void LaunchPlan::pass_fd(int source, int target, bool app_keeps) { fds_.push_back({source, target, app_keeps}); }

void LaunchPlan::bind_held(HeldFd fd, MountKind kind, std::string dest, Access access, RuleGroup group,
                           std::string seen_at) {
  // Targets run consecutively from kHeldFdFirst, one per earlier bind_held; for example, the third
  // held bind gets kHeldFdFirst + 2.
  const int target = kHeldFdFirst + static_cast<int>(held_.size());
  // Aborts on a null or empty handle, on a kind without a source, or when targets run past
  // kHeldFdLast.
  if (!fd || !*fd || !has_source(kind) || target > kHeldFdLast) std::abort();
  pass_fd(fd->get(), target, false);
  // RoBind has a descriptor form that takes the bare number; every other kind binds from
  // /proc/self/fd/N, for example "--dev-bind /proc/self/fd/3 dest".
  if (kind == MountKind::RoBind) {
    mount({MountKind::RoBindFd, std::to_string(target), std::move(dest), access, group, std::move(seen_at)});
  } else {
    mount({kind, "/proc/self/fd/" + std::to_string(target), std::move(dest), access, group, std::move(seen_at)});
  }
  // Keeping the handle keeps the descriptor open for the plan's lifetime, and held_'s size numbers
  // the next target.
  held_.push_back(std::move(fd));
}

// Only descriptors passed with app_keeps become --keep-fd; held binds pass false, so they are left
// out.
std::vector<int> LaunchPlan::kept_fds() const {
  std::vector<int> out;
  for (const PassedFd& f : fds_) {
    if (f.app_keeps) out.push_back(f.target);
  }
  return out;
}

void LaunchPlan::run_through_exec_stage(const std::string& exe, ExecStage stage) {
  // The app never needs the stage's executable once it runs: no rule.
  mount({MountKind::RoBind, exe, kExecStagePath, Access::None, RuleGroup::System});
  exec_stage_ = std::move(stage);
}

// Looping over groups on the outside sorts the rules by group while keeping insertion order within
// a group; mounts with Access::None produce no rule.
std::vector<Rule> LaunchPlan::rules() const {
  std::vector<Rule> out;
  for (const RuleGroup group : kGroups) {
    for (const Op& op : ops_) {
      const Mount* m = std::get_if<Mount>(&op);
      if (m != nullptr && m->access != Access::None && m->group == group) out.push_back({m->access, m->dest});
    }
  }
  return out;
}

Argv LaunchPlan::bwrap_args() const {
  // Aborts unless an entrypoint was set first.
  if (!entrypoint_) std::abort();
  Argv argv;
  for (const Op& op : ops_) render(argv, op);
  // Without an exec stage, bubblewrap runs the entrypoint directly.
  if (!exec_stage_) {
    argv.push_back(*entrypoint_);
    return argv;
  }
  const ExecStage& stage = *exec_stage_;
  argv.push_back(kExecStagePath);
  argv.push_back(kExecStageMode);
  if (!stage.landlock) argv.push_back("--no-landlock");
  for (const int fd : kept_fds()) argv.insert(argv.end(), {"--keep-fd", std::to_string(fd)});
  // The gate options are written only when both the socket and the port are set.
  if (stage.gate_socket && stage.gate_port) {
    argv.insert(argv.end(),
                {"--net-gate", path_text(*stage.gate_socket), "--net-gate-port", std::to_string(*stage.gate_port)});
  }
  for (const Rule& r : rules()) {
    argv.push_back(r.access == Access::ReadWrite ? "--rw" : "--ro");
    argv.push_back(path_text(r.path));
  }
  if (stage.net_restricted) argv.push_back("--net-restricted");
  if (stage.jit) argv.push_back("--jit");
  // "--" ends the stage's options, so the entrypoint is not read as one of them.
  argv.push_back("--");
  argv.push_back(*entrypoint_);
  return argv;
}

}  // namespace vemo::launcher::sandbox

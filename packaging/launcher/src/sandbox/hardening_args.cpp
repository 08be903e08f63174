#include "sandbox/hardening_args.h"

namespace vemo::launcher::sandbox {

void hardening_args(LaunchPlan& plan, const hardening::ParserHardening& answer) {
  if (answer.allocator) {
    const std::string path = answer.allocator->native();
    // The allocator is only ever found below /usr/lib or /usr/lib64, whose
    // system rules already let the app read it.
    plan.mount({MountKind::RoBind, path, path, Access::None, RuleGroup::System});
    plan.setenv("LD_PRELOAD", path_text(path));
  }
  if (answer.untrusted) plan.setenv("GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK");
}

}  // namespace vemo::launcher::sandbox

#pragma once
// For children of tests only (see run_in_child): makes a system call fail
// as a kernel without it, or a refusing one, would. Tests that include this
// link libseccomp.
#include <seccomp.h>

namespace vemo::testing {

// Makes every later call of system call `nr` in this process fail with
// `err`; false when the filter could not be installed.
inline bool fail_syscall(int nr, int err) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  const bool ok =
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(err)), nr, 0) == 0 && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

}  // namespace vemo::testing

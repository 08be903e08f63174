#pragma once
// The bubblewrap directives of the untrusted-parser hardening.
#include "hardening/hardening.h"
#include "sandbox/plan.h"

namespace vemo::launcher::sandbox {

// Appends, for an allocator P: "--ro-bind" P P and "--setenv" "LD_PRELOAD" P
// (the library is visible at the same path inside the sandbox); then, for
// an untrusted parser, the shadow-stack tunable, also when no allocator was
// found.
void hardening_args(LaunchPlan& plan, const hardening::ParserHardening& answer);

}  // namespace vemo::launcher::sandbox

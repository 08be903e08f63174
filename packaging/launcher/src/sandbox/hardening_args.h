#pragma once
// The bubblewrap directives of the untrusted-parser hardening.
#include <string>
#include <vector>

#include "hardening/hardening.h"

namespace vemo::launcher::sandbox {

// Appends, for an allocator P: "--ro-bind" P P and "--setenv" "LD_PRELOAD" P
// (the library is visible at the same path inside the sandbox); then, for
// an untrusted parser, the shadow-stack tunable, also when no allocator was
// found.
void hardening_args(std::vector<std::string>& argv, const hardening::ParserHardening& answer);

}  // namespace vemo::launcher::sandbox

#pragma once
// The in-sandbox exec stage: the launcher executable started again inside
// bubblewrap with "__sandbox-exec" as its first argument.
#include <string>
#include <vector>

namespace vemo::launcher::sandbox_exec {

// `args` are the process arguments after "__sandbox-exec". Never returns.
[[noreturn]] void main(const std::vector<std::string>& args);

}  // namespace vemo::launcher::sandbox_exec

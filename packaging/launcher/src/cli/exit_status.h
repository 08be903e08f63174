#pragma once
// Exit statuses and the error line that the launcher's paths share. The
// launch commands turn their child's wait status into the launcher's own
// with exit_code_of (base/process.h).
#include <string_view>

namespace vemo::launcher::cli {

inline constexpr int kExitLaunchError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServiceMissing = 70;
inline constexpr int kExitHandoffFailed = 126;

// Prints "vemo-launcher: <message>" as one line on standard error.
void print_error(std::string_view message);

}  // namespace vemo::launcher::cli

#pragma once
// Exit statuses and the error line that the launcher's paths share. The
// launch commands turn their child's wait status into the launcher's own
// with exit_code_of (base/process.h).
#include <signal.h>

#include <array>
#include <string_view>

namespace vemo::launcher::cli {

inline constexpr int kExitLaunchError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServiceMissing = 70;
inline constexpr int kExitHandoffFailed = 126;

// The signals that ask the launcher to end. A launch passes them on to its
// app; one that ends the launcher itself makes it exit with 128 + its
// number.
inline constexpr std::array kEndingSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int exit_status_for_signal(int sig) { return 128 + sig; }

// From here on, each ending signal that the launcher was not started with
// ignored ends it at once with exit_status_for_signal, wherever it is not
// held: for the moments when nothing of the launcher's needs undoing. A
// launch holds them from its first step and ends on them itself.
void end_on_ending_signals();

// Prints "vemo-launcher: <message>" as one line on standard error.
void print_error(std::string_view message);

}  // namespace vemo::launcher::cli

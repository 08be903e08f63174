#pragma once
// The exec stage has no logger: everything it reports is one line on
// standard error behind a fixed prefix. The Landlock module reports through
// the same function, so the two can never disagree on the form; it lives
// here because the exec stage (sandbox_exec/) depends on this module.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fd.h"

namespace vemo::launcher::sandbox_exec {

inline constexpr std::string_view kReportPrefix = "vemo-sandbox-exec: ";

// One write per line, so that lines of the stage and of its relay child do
// not interleave mid-line. A failure to write has nowhere to be reported.
inline void report(std::string_view message) {
  std::string line;
  line.reserve(kReportPrefix.size() + message.size() + 1);
  line.append(kReportPrefix).append(message).push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace vemo::launcher::sandbox_exec

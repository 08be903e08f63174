// The exec stage's command line. It runs inside the sandbox, where the app
// may start the launcher again with arguments of its choosing.
#include "sandbox_exec/sandbox_exec.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace se = launcher::sandbox_exec;
  auto parsed = se::parse_args(split_nul(as_text(data)));
  if (!parsed) {
    check(!parsed.error().message().empty(), "exec-stage error without text");
    return;
  }
  check(!parsed->command.empty(), "exec stage parsed without a command");
  // The stage closes these ranges before it runs the command: a kept
  // descriptor inside one would be lost, ranges out of order would be refused.
  const auto ranges = se::close_ranges(parsed->keep_fds);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    check(ranges[i].first >= 3 && ranges[i].first <= ranges[i].last, "bad close range");
    if (i > 0) check(ranges[i - 1].last < ranges[i].first, "close ranges not ascending");
    for (const auto fd : parsed->keep_fds) {
      const auto n = static_cast<unsigned>(fd);
      check(n < ranges[i].first || n > ranges[i].last, "kept descriptor inside a close range");
    }
  }
}

}  // namespace vemo::fuzz

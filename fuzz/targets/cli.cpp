// The launcher's command line, whole: the program name, a subcommand and
// its options, each word ended by a NUL.
#include "cli/command.h"
#include "cli/parser.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace cli = launcher::cli;
  static const cli::Command command = cli::build_command();
  std::vector<std::string> args = split_nul(as_text(data));
  args.insert(args.begin(), "vemo-launcher");
  auto parsed = cli::parse(command, args);
  if (!parsed) {
    check(!parsed.error().text.empty() && parsed.error().text.back() == '\n', "early exit text not a whole line");
  }
}

}  // namespace vemo::fuzz

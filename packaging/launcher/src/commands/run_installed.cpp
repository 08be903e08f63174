#include <cstdio>

#include "commands/commands.h"

namespace vemo::launcher::commands {

int run_installed(const cli::RunInstalled&) {
  std::fputs("vemo-launcher: run-installed is not built yet\n", stderr);
  return 2;
}

}  // namespace vemo::launcher::commands

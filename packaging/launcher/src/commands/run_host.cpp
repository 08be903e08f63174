#include <cstdio>

#include "commands/commands.h"

namespace vemo::launcher::commands {

int run_host(const cli::RunHostArgs&) {
  std::fputs("vemo-launcher: run-host is not built yet\n", stderr);
  return 2;
}

}  // namespace vemo::launcher::commands

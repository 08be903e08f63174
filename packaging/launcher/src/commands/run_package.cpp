#include <cstdio>

#include "commands/commands.h"

namespace vemo::launcher::commands {

int run_package(const cli::Run&) {
  std::fputs("vemo-launcher: run is not built yet\n", stderr);
  return 2;
}

}  // namespace vemo::launcher::commands

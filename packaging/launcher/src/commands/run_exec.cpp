#include <cstdio>

#include "commands/commands.h"

namespace vemo::launcher::commands {

int run_exec(const std::string&, ExecOptions) {
  std::fputs("vemo-launcher: exec is not built yet\n", stderr);
  return 2;
}

}  // namespace vemo::launcher::commands

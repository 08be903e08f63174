#include <cstdio>

#include "commands/commands.h"

namespace vemo::launcher::commands {

int admit_share(const cli::AdmitShare&) {
  std::fputs("vemo-launcher: admit-share is not built yet\n", stderr);
  return 2;
}

}  // namespace vemo::launcher::commands

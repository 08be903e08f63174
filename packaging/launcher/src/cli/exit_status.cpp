#include "cli/exit_status.h"

#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace vemo::launcher::cli {

void print_error(std::string_view message) {
  std::string line = "vemo-launcher: ";
  line += message;
  line += '\n';
  // Nothing better can be done when standard error itself is gone.
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace vemo::launcher::cli

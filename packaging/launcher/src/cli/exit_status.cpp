#include "cli/exit_status.h"

#include "base/process.h"

namespace vemo::launcher::cli {

int exit_status_of_wait(int wait_status) { return exit_code_of(wait_status); }

}  // namespace vemo::launcher::cli

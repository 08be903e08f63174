#include "sandbox_exec/sandbox_exec.h"

#include <unistd.h>

#include <cstdio>

namespace vemo::launcher::sandbox_exec {

void main(const std::vector<std::string>&) {
  std::fputs("vemo-sandbox-exec: the exec stage is not built yet\n", stderr);
  std::fflush(stderr);
  ::_exit(2);
}

}  // namespace vemo::launcher::sandbox_exec

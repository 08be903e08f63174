// The exec stage as a program of its own, the one bubblewrap starts inside
// every sandbox that has the stage. It is linked statically: a runtime
// bundle's loader and C library are bound over the host's in the sandbox and
// its lib/ is on the library path there, and the stage must not run a line
// of the bundle's code before the app's own exec, or the bundle could answer
// the Landlock calls itself. It takes the command line the launcher's hidden
// mode takes.
#include <string>
#include <string_view>
#include <vector>

#include "sandbox_exec/sandbox_exec.h"

int main(int argc, char** argv) {
  const int first = argc >= 2 && std::string_view(argv[1]) == "__sandbox-exec" ? 2 : 1;
  vemo::launcher::sandbox_exec::main(std::vector<std::string>(argv + first, argv + argc));
}

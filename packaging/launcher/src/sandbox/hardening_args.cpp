#include "sandbox/hardening_args.h"

#include "base/text.h"

namespace vemo::launcher::sandbox {

void hardening_args(std::vector<std::string>& argv, const hardening::ParserHardening& answer) {
  if (answer.allocator) {
    const std::string path = text::to_utf8_lossy(answer.allocator->native());
    argv.insert(argv.end(), {"--ro-bind", path, path, "--setenv", "LD_PRELOAD", path});
  }
  if (answer.untrusted) argv.insert(argv.end(), {"--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"});
}

}  // namespace vemo::launcher::sandbox

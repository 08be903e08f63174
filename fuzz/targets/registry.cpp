// Registry files, as the launcher reads them to find installed packages.
#include "registry/registry.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t>, const std::string& path) {
  auto r = launcher::registry::load_file(path);
  if (!r) check(!r.error().message().empty(), "registry error without text");
}

}  // namespace vemo::fuzz

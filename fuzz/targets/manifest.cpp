// App manifests: read, bound, normalised, then the checks and splits a
// launch applies to them.
#include "manifest/manifest.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t>, const std::string& path) {
  namespace manifest = launcher::manifest;
  auto m = manifest::load(path);
  if (!m) {
    check(!m.error().message().empty(), "manifest error without text");
    return;
  }
  if (auto fs = manifest::check_sandbox_fs(*m); !fs) (void)fs.error().message();
  (void)manifest::split_runtime(*m);
  for (const auto& [name, text] : m->sandbox.services) {
    if (auto r = manifest::parse_service_requirement(text); !r) (void)r.error().message();
  }
}

}  // namespace vemo::fuzz

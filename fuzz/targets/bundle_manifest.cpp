// bundle.toml of a runtime bundle: bound, then its signature fields read as
// the signature check reads them, against a required publisher and without.
#include "runtime_bundle/bundle.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace rb = launcher::bundle;
  auto manifest = rb::parse_manifest(as_text(data));
  if (!manifest) {
    check(!manifest.error().message().empty(), "bundle error without text");
    return;
  }
  rb::BundleVerifyOptions any;
  rb::BundleVerifyOptions pinned;
  pinned.required_publisher = std::string(64, 'a');
  pinned.host_arch = "x86_64";
  for (const auto* options : {&any, &pinned}) {
    if (auto ok = rb::verify_signature(*manifest, *options); !ok) (void)ok.error().message();
  }
}

}  // namespace vemo::fuzz

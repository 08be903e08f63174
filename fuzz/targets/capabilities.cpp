// Capability files: the user's override decisions. What parses must write
// back and parse to the same decisions, since the launcher rewrites the file
// when a decision changes.
#include "capabilities/capabilities.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace caps = launcher::capabilities;
  auto parsed = caps::parse_overrides(as_text(data));
  if (!parsed) {
    check(!parsed.error().message().empty(), "capability error without text");
    return;
  }
  std::string written;
  if (!caps::write_overrides_json(written, *parsed)) return;  // text that is not UTF-8 is refused
  auto again = caps::parse_overrides(written);
  check(again.has_value(), "written capability file does not parse");
  check(*again == *parsed, "capability file changes when written back");
}

}  // namespace vemo::fuzz

// Identity records (<id>.json in the identity root): decoded, turned into
// an identity as loading does (its inline secret included), and written
// back in the pretty form, which must decode to the same record.
#include "target.h"
#include "vemo/identity/identity.h"
#include "vemo/identity/record.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace id = vemo::identity;
  auto record = id::parse_identity_record(data);
  if (!record) {
    check(!record.error().message().empty(), "record error without text");
    return;
  }
  if (auto pretty = id::to_pretty_json(*record)) {
    auto again = id::parse_identity_record(id::as_span(*pretty));
    check(again.has_value(), "pretty record does not decode");
    check(*again == *record, "record changes when written back");
  }
  if (auto built = id::build_identity(*record, std::nullopt); !built) (void)built.error().message();
}

}  // namespace vemo::fuzz

// Device-share envelopes, as kept in key files and secret stores: the first
// two bytes (big-endian) are the share count the record claims, the rest is
// the envelope.
#include "target.h"
#include "vemo/identity/threshold.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace id = vemo::identity;
  if (data.size() < 2) return;
  const auto total = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  auto share = id::decode_device_share_envelope(data.subspan(2), total);
  if (!share) {
    check(!share.error().message().empty(), "envelope error without text");
    return;
  }
  check(share->share_index >= 1 && share->share_index <= share->total_shares, "share index outside the group");
  check(share->threshold >= 1 && share->threshold <= share->total_shares, "threshold outside the group");
}

}  // namespace vemo::fuzz

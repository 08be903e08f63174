// Replies of the received-file service, decoded as the admission reads
// them. A decoded reply, written back by the service's own encoder, must
// decode to the same reply.
#include "received_file/codec.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace rf = launcher::received_file;
  const std::string_view payload = as_text(data);
  if (auto entry = rf::decode_entry(payload); !entry) (void)entry.error().message();
  auto reply = rf::decode_response(payload);
  if (!reply) {
    check(!reply.error().message().empty(), "received-file error without text");
    return;
  }
  auto again = rf::decode_response(rf::encode_response(*reply));
  check(again.has_value(), "encoded reply does not decode");
  check(*again == *reply, "reply changes when encoded again");
}

}  // namespace vemo::fuzz

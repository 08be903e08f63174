// UUID text as capability files carry it.
#include "base/text.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::capabilities {

// Writes each byte as two hex digits, high nibble first, with a hyphen before bytes 4, 6, 8 and
// 10, so 16 bytes give the 8-4-4-4-12 form of 36 characters.
std::string format_uuid(const Uuid& id) {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += text::hex_digit(id[i] >> 4);
    s += text::hex_digit(id[i]);
  }
  return s;
}

namespace {

// 32 hex digits, or 36 characters with "-" exactly at 8, 13, 18 and 23.
std::optional<Uuid> parse_plain(std::string_view s) {
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  Uuid id{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = text::hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill one byte: digit / 2 picks the byte, and each new digit shifts the one before
    // it up four bits, so "67" gives 0x06 and then 0x67. The byte starts at zero because id was
    // value-initialized.
    id[digit / 2] = static_cast<std::uint8_t>(id[digit / 2] << 4 | v);
    ++digit;
  }
  return id;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The braced form (38 = 36 + 2) and the urn:uuid: form (45 = 9 + 36) only accept the hyphenated
  // body, so a 32-digit body inside either is refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_plain(text.substr(1, 36));
  }
  if (text.starts_with("urn:uuid:") && text.size() == 45) return parse_plain(text.substr(9));
  if (text.size() == 36 || text.size() == 32) return parse_plain(text);
  return std::nullopt;
}

}  // namespace vemo::launcher::capabilities

#pragma once
// Text helpers shared by every module: UTF-8 validation and lossy decoding,
// trimming on Unicode White_Space, ASCII case folding, the quoted debug
// forms used inside error messages, hexadecimal digits, JSON strings and
// decimal numbers.
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vemo::text {

// A hash map keyed by text that is looked up by string_view, without
// making a string of each key looked for.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes the code point at the start of `s`; nullopt when `s` does not
// start with a well-formed UTF-8 sequence (or is empty).
std::optional<Decoded> decode_one(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Replaces every maximal invalid subsequence with one U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Encodes one code point (must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trims Unicode White_Space from both ends / the start / the end of a valid
// UTF-8 string. Invalid bytes are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);

// The double-quoted debug form of a string: "\t", "\r", "\n", "\0", "\"" and
// "\\" are escaped, characters that are not printable as "\u{hex}", invalid
// UTF-8 bytes as "\x{HH}". Safe to put on a terminal.
std::string debug_quote(std::string_view s);

// ["a", "b"]: each element in debug_quote form.
std::string debug_list(std::span<const std::string> items);

// For log lines: every control character (C0, DEL, C1) and invalid byte is
// escaped, everything else is kept as it is.
std::string escape_control(std::string_view s);

// Splits on a single byte separator; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, char sep);

// The UTF-8 byte order mark, which readers of text files skip.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The lowercase hexadecimal digit of the low four bits of `v`.
constexpr char hex_digit(unsigned v) { return "0123456789abcdef"[v & 0x0F]; }
// The value of one hexadecimal digit of either case; -1 for anything else.
int hex_value(char c);
// Two lowercase hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A JSON string: quote and backslash escaped, \b \f \n \r \t, every other
// byte below 0x20 as \u00XX; everything else, UTF-8 included, as it is.
std::string json_string(std::string_view s);
void append_json_string(std::string& out, std::string_view s);

// The sign and magnitude of plain decimal digits behind an optional "+"
// (or "-" when `allow_minus`); nullopt for anything else, for no digits, or
// for a magnitude beyond 64 bits.
struct DecimalParts {
  bool negative;
  std::uint64_t magnitude;
};
std::optional<DecimalParts> parse_decimal_parts(std::string_view s, bool allow_minus);

// A decimal number as parse_decimal_parts reads it, with "-" only where T is
// signed; nullopt for a value T cannot hold.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view s) {
  const auto d = parse_decimal_parts(s, std::is_signed_v<T>);
  if (!d) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!d->negative) {
    if (d->magnitude > kMax) return std::nullopt;
    return static_cast<T>(d->magnitude);
  }
  if constexpr (std::is_signed_v<T>) {
    // The lowest value's magnitude is one more than the highest value's.
    if (d->magnitude > kMax + 1) return std::nullopt;
    if (d->magnitude == kMax + 1) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(d->magnitude));
  }
  return std::nullopt;
}

}  // namespace vemo::text

#pragma once
// Text helpers shared by every module: UTF-8 validation and lossy decoding,
// trimming on Unicode White_Space, ASCII case folding, and the quoted debug
// forms used inside error messages.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace vemo::text

/*
 * UTF-8 and ASCII text helpers. scan validates one UTF-8 sequence at a time, and decoding,
 * validation, lossy repair, trimming and both escapers advance through input by its len. This
 * holds on success and on failure, so a bad run is consumed exactly once. ICU decides whitespace
 * and printability. The remaining helpers are byte-level: ASCII case folding, splitting, hex, JSON
 * string escaping and decimal parsing.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace vemo::text {

namespace {

// Continuation bytes have the form 10xxxxxx.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The number of bytes of the longest prefix of `s` that starts a valid
// sequence (at least 1), and whether that prefix is a complete code point.
struct Scan {
  // On failure len counts the bytes before the offending one, so callers resume at that byte.
  // Given E2 41, len is 1, and 'A' is then read as its own character.
  std::size_t len;
  bool complete;
  char32_t cp;
};

// Reads s[0] unchecked, so s must not be empty.
Scan scan(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {1, true, b0};
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are excluded because they could only encode overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 needs a second byte of at least A0, which rules out overlong forms. ED is capped at 9F,
    // which keeps out the surrogates D800–DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // F0 needs at least 90, which rules out overlong forms, and F4 stops at 8F, which keeps code
    // points at or below 10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // For a truncated sequence, the bytes present are reported as one bad run; E2 82 at the end
    // gives {2, false}.
    if (i >= s.size()) return {i, false, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return {i, false, 0};
    // Six payload bits are shifted in per byte. For E2 82 AC: 0x2 becomes 0x82, which becomes
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {i, true, cp};
}

bool is_printable(char32_t cp) {
  // Plain space is the only separator shown literally. Other separators, controls, format
  // characters and grapheme extenders (combining marks) are escaped, so nothing invisible or
  // attaching appears raw.
  if (cp == U' ') return true;
  const auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
  switch (cat) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::optional<Decoded> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const Scan sc = scan(s);
  if (!sc.complete) return std::nullopt;
  return Decoded{sc.cp, sc.len};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Scan sc = scan(s.substr(i));
    if (!sc.complete) return false;
    i += sc.len;
  }
  return true;
}

// Picks the length by range; U+20AC (below 0x10000) becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each malformed run becomes a single U+FFFD: "\xE2\x82A" gives U+FFFD followed by 'A'.
std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan sc = scan(s.substr(i));
    if (sc.complete) {
      out.append(s.substr(i, sc.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += sc.len;
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto d = decode_one(s);
    // An invalid sequence also ends trimming, so it stays at the front.
    if (!d || !is_white_space(d->cp)) break;
    s.remove_prefix(d->len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = s.size() - 1;
    // Backs up over at most three continuation bytes, the most a sequence can hold.
    while (start > 0 && s.size() - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    const auto d = decode_one(s.substr(start));
    // If the sequence found does not end exactly at the end of s (stray continuation bytes),
    // trimming stops.
    if (!d || start + d->len != s.size() || !is_white_space(d->cp)) break;
    s.remove_suffix(d->len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Only A–Z are folded; other bytes, including non-ASCII, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan sc = scan(s.substr(i));
    if (!sc.complete) {
      for (std::size_t k = 0; k < sc.len; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
      }
      i += sc.len;
      continue;
    }
    const char32_t cp = sc.cp;
    switch (cp) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (is_printable(cp)) {
          out.append(s.substr(i, sc.len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    i += sc.len;
  }
  out += '"';
  return out;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

// Unlike debug_quote, this adds no surrounding quotes and leaves quotes and backslashes alone.
// Only C0/C1 controls and invalid bytes are escaped.
std::string escape_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Scan sc = scan(s.substr(i));
    if (!sc.complete) {
      for (std::size_t k = 0; k < sc.len; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
      }
    } else if (sc.cp == U'\n') {
      out += "\\n";
    } else if (sc.cp == U'\r') {
      out += "\\r";
    } else if (sc.cp == U'\t') {
      out += "\\t";
    } else if (sc.cp < 0x20 || (sc.cp >= 0x7F && sc.cp <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(sc.cp));
    } else {
      out.append(s.substr(i, sc.len));
    }
    i += sc.len;
  }
  return out;
}

// n separators always give n+1 pieces: "" gives one empty piece, and "a,,b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High nibble first, so byte 0x0F becomes "0f" if hex_digit yields lowercase digits.
    out.push_back(hex_digit(b >> 4));
    out.push_back(hex_digit(b));
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Works byte by byte: bytes at 0x80 and above are copied unchanged, so valid UTF-8 stays valid.
  // Only bytes below 0x20, the quote and the backslash are escaped.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::optional<DecimalParts> parse_decimal_parts(std::string_view s, bool allow_minus) {
  bool negative = false;
  // A lone sign leaves s empty and is rejected. "-0" yields negative with value 0.
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects input when value*10+digit would exceed the maximum, so "18446744073709551616" fails
    // while 18446744073709551615 parses.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return DecimalParts{negative, value};
}

}  // namespace vemo::text

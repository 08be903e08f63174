/*
 * Table-driven tests of the text helpers. Each table row carries a name, and SCOPED_TRACE adds
 * that name to any failure, so a single loop still reports which row broke. The rows fix the edges
 * the header promises: well-formed versus ill-formed UTF-8, one U+FFFD per maximal subpart, which
 * code points count as White_Space, which characters the quoted and log forms escape, and the sign
 * and range rules of decimal parsing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::text {
namespace {

using namespace std::string_literals;

// Lossy-conversion expectations are built by concatenating this constant once per subpart it
// replaces.
const std::string R = "\xef\xbf\xbd";  // U+FFFD

// Each invalid row breaks one rule: a stray continuation byte, an overlong form, a surrogate, a
// value past the largest code point, a sequence cut off by the end of input, or a byte that can
// never appear.
TEST(Utf8, Validation) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The "s suffix on the NUL row keeps the middle byte. Built from a plain literal, the string
  // would end at it.
  const Row rows[] = {
      {"empty", "", true},
      {"ASCII with NUL", "a\0b"s, true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at the end", "ok\xe2\x82", false},
      {"0xFF", "\xff", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
  }
}

// len is 2 for the two-byte letter and leaves the following "x" unread. A truncated sequence gives
// nullopt rather than a partial code point.
TEST(Utf8, DecodeOne) {
  auto d = decode_one("\xc3\xa9x");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->cp, U'\u00e9');
  EXPECT_EQ(d->len, 2u);
  EXPECT_FALSE(decode_one("").has_value());
  EXPECT_FALSE(decode_one("\xe2\x82").has_value());
}

// One U+FFFD per maximal subpart: the longest prefix of a well-formed
// sequence, or a single byte when no sequence starts there.
TEST(Utf8, LossyConversion) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Overlong, surrogate and out-of-range rows get one U+FFFD per byte, because no well-formed
  // sequence begins with their first two bytes. A sequence that begins well but is cut short
  // collapses into a single U+FFFD.
  const Row rows[] = {
      {"valid text is unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"one bad byte", "a\xffz", "a" + R + "z"},
      {"the standard example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"overlong: two subparts", "\xc0\xaf", R + R},
      {"surrogate: three subparts", "\xed\xa0\x80", R + R + R},
      {"above U+10FFFF: four subparts", "\xf4\x90\x80\x80", R + R + R + R},
      {"truncated four-byte sequence at the end", "x\xf0\x9f\x98", "x" + R},
      {"truncated three-byte sequence before ASCII", "\xe2\x82x", R + "x"},
      {"two continuation bytes", "\x80\x80", R + R},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_utf8_lossy(row.bytes), row.expected);
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Row {
    const char* name;
    std::string in;
    std::string both;
    std::string start;
    std::string end;
  };
  // The invalid row shows that trimming stops at bad bytes. trim_start drops the leading space and
  // halts at the bad byte, and trim_end removes nothing because the string ends in an incomplete
  // sequence.
  const Row rows[] = {
      {"ASCII white space", " \t\n\r\v\fx \t", "x", "x \t", " \t\n\r\v\fx"},
      {"IDEOGRAPHIC SPACE", "\xe3\x80\x80x\xe3\x80\x80", "x", "x\xe3\x80\x80", "\xe3\x80\x80x"},
      {"NEXT LINE", "\xc2\x85x\xc2\x85", "x", "x\xc2\x85", "\xc2\x85x"},
      {"NO-BREAK SPACE", "\xc2\xa0x\xc2\xa0", "x", "x\xc2\xa0", "\xc2\xa0x"},
      {"LINE and PARAGRAPH SEPARATOR", "\xe2\x80\xa8x\xe2\x80\xa9", "x", "x\xe2\x80\xa9", "\xe2\x80\xa8x"},
      {"ZERO WIDTH SPACE is not White_Space", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"BYTE ORDER MARK is not White_Space", "\xef\xbb\xbfx", "\xef\xbb\xbfx", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"inner white space stays", " a b ", "a b", "a b ", " a b"},
      {"only white space", " \xe3\x80\x80 ", "", "", ""},
      {"empty", "", "", "", ""},
      {"invalid bytes are not trimmed", " \xff \xe3\x80", "\xff \xe3\x80", "\xff \xe3\x80", " \xff \xe3\x80"},
  };
  // All three trims run on every row, so each row checks both ends independently.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim(row.in), row.both);
    EXPECT_EQ(trim_start(row.in), row.start);
    EXPECT_EQ(trim_end(row.in), row.end);
  }
}

TEST(DebugQuote, EscapesWhatIsNotPrintable) {
  struct Row {
    const char* name;
    std::string in;
    std::string expected;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"the named escapes", "\t\r\n\0\"\\"s, R"("\t\r\n\0\"\\")"},
      {"a single quote stays", "it's", R"("it's")"},
      {"ESC", "\x1b[31m", R"("\u{1b}[31m")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"a C1 control", "\xc2\x85", R"("\u{85}")"},
      {"NO-BREAK SPACE", "\xc2\xa0", R"("\u{a0}")"},
      {"ZERO WIDTH SPACE", "\xe2\x80\x8b", R"("\u{200b}")"},
      {"a private-use character", "\xee\x80\x80", R"("\u{e000}")"},
      {"printable non-ASCII stays", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"invalid bytes in hex", "a\xff\xc3", R"("a\xFF\xC3")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_quote(row.in), row.expected);
  }
}

// An empty span gives "[]". Elements are joined by a comma and a space, and each element is
// escaped as debug_quote does it.
TEST(DebugList, QuotesEachElement) {
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b\"c", "\n"}), R"(["a", "b\"c", "\n"])");
}

TEST(EscapeControl, OnlyControlsAndInvalidBytes) {
  struct Row {
    const char* name;
    std::string in;
    std::string expected;
  };
  const Row rows[] = {
      {"newline, return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"ESC cannot start a terminal sequence", "\x1b]0;title\x07", R"(\u{1b}]0;title\u{7})"},
      {"NUL", "\0"s, R"(\u{0})"},
      {"DEL and C1", "\x7f\xc2\x9b", R"(\u{7f}\u{9b})"},
      {"invalid bytes", "\xff\xfe", R"(\xFF\xFE)"},
      {"quotes, backslashes and non-ASCII stay", "\"\\' \xc3\xa9 \xe2\x80\x8b", "\"\\' \xc3\xa9 \xe2\x80\x8b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_control(row.in), row.expected);
  }
}

// Only A to Z fold, so two multibyte letters that differ only in case are unequal. A prefix or
// suffix longer than the string yields false.
TEST(Ascii, CaseHelpersLeaveNonAsciiAlone) {
  EXPECT_EQ(ascii_lowercase("\xc3\x80"
                            "BC-d"),
            "\xc3\x80"
            "bc-d");
  EXPECT_TRUE(ascii_iequals("Info", "INFO"));
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https:"));
  EXPECT_FALSE(starts_with_ascii_ci("http", "https:"));
  EXPECT_TRUE(ends_with_ascii_ci("a.DESKTOP", ".desktop"));
  EXPECT_FALSE(ends_with_ascii_ci("p", ".desktop"));
}

// With n separators there are n+1 pieces, so empty input gives one empty piece rather than none.
TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
}

// The writers of capability files, service handshakes and broker replies
// all rely on this one escaping; their readers accept exactly it.
TEST(JsonString, EscapesQuoteBackslashAndControlsOnly) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", "\"\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f \xc3\xa9", "\"\x7f \xc3\xa9\""},
      {"q\"\\\n\x01\xc3\xa9", "\"q\\\"\\\\\\n\\u0001\xc3\xa9\""},
  };
  for (const auto& r : rows) {
    // The input is traced through debug_quote so that control bytes in it read plainly in a
    // failure report.
    SCOPED_TRACE(debug_quote(r.in));
    EXPECT_EQ(json_string(r.in), r.out);
  }
  std::string out = "[";
  // The quoted string is appended after what out already holds; nothing is replaced.
  append_json_string(out, "a");
  EXPECT_EQ(out, "[\"a\"");
}

TEST(Hex, LowercaseDigitsAndEitherCaseValues) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xf0, 0xff};
  // Each byte takes exactly two digits, so 0x00 becomes "00" and 0x0a becomes "0a".
  EXPECT_EQ(to_hex(bytes), "000af0ff");
  EXPECT_EQ(to_hex({}), "");
  // '/' and ':' sit just below and above the ASCII digits, and 'g' just past 'f', so these rows
  // test the edges of each range.
  for (const auto& [c, v] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}}) {
    EXPECT_EQ(hex_value(c), v) << c;
  }
}

// Descriptor numbers, ports and the like: a sign only where the type has
// one, and nothing the type cannot hold.
TEST(ParseDecimal, SignsDigitsAndRange) {
  EXPECT_EQ(parse_decimal<std::int32_t>("2147483647"), 2147483647);
  // The magnitude 2147483648 equals kMax + 1, so parse_decimal returns min() directly instead of
  // negating a value that does not fit.
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_decimal<std::int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int32_t>("+7"), 7);
  // The negative flag with magnitude 0 takes the last signed branch, and negating 0 gives 0.
  EXPECT_EQ(parse_decimal<std::int32_t>("-0"), 0);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("0065535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  // A minus sign is refused outright for unsigned types, before any range check.
  EXPECT_EQ(parse_decimal<std::uint16_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // One past the 64-bit maximum fails inside parse_decimal_parts itself, because the magnitude
  // cannot be held.
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  // Only the ASCII digits 0 to 9 count. Surrounding spaces, prefixes, exponents, repeated signs
  // and non-ASCII bytes are all refused.
  for (const std::string_view bad : {"", "+", "-", " 1", "1 ", "0x10", "1e3", "++1", "\xd9\xa1"}) {
    EXPECT_EQ(parse_decimal<std::int64_t>(bad), std::nullopt) << debug_quote(bad);
  }
}

}  // namespace
}  // namespace vemo::text

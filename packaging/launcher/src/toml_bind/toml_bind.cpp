/*
 * Renders binding failures as terminal text and provides the binding pieces that need no template:
 * string values, enumerated variants and UTF-8 file reads. render and render_line turn a BindError
 * into text. To do that they find the source line by its 1-based number, convert character columns
 * to byte offsets for the caret run, and escape control characters through shown. describe and
 * invalid_type build the invalid-type message that string() and the header's templates return.
 * bind_variant resolves an enumeration name to its index.
 */
#include "toml_bind/toml_bind.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"

namespace vemo::launcher::toml_bind {
namespace {

using text::kUtf8Bom;

// Source lines and messages end up on a terminal: every control character
// is escaped except the tab, which only moves the cursor.
std::string shown(std::string_view s) {
  // Splitting on tabs and rejoining keeps each tab raw while escape_control handles every other
  // piece, so a tab in the source still shows as whitespace.
  const std::vector<std::string_view> pieces = text::split(s, '\t');
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += '\t';
    out += text::escape_control(pieces[i]);
  }
  return out;
}

// Line `n` (1-based) without its line break; empty past the end.
std::string_view line_at(std::string_view text, std::uint32_t n) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::string_view line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  // A CRLF file leaves the carriage return on the line; removing it keeps shown from printing it
  // as an escape.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Byte offset of the 1-based character column `column` in `line`, clamped
// to the line's end.
std::size_t byte_offset(std::string_view line, std::uint32_t column) {
  std::size_t off = 0;
  // Walks column-1 characters; a byte that decode_one rejects still counts as one character of one
  // byte, so the walk always advances.
  for (std::uint32_t c = 1; c < column && off < line.size(); ++c) {
    const auto d = text::decode_one(line.substr(off));
    off += d ? d->len : 1;
  }
  return std::min(off, line.size());
}

std::string float_text(double d) {
  // fmt's shortest form prints 1.0 as "1"; a text made only of digits and a minus sign gets ".0",
  // while any text with a point or other characters is left alone.
  std::string s = fmt::format("{}", d);
  // Keep a float recognisable as one: 1.0 reads "1.0", not "1".
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::DateTime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  // Every enumerator returns above, so the trap is reached only for a value outside the
  // enumeration.
  __builtin_trap();
}

std::string variant_list(const std::vector<std::string>& names) {
  auto tick = [](const std::string& n) { return "`" + n + "`"; };
  // Three or more names read "one of `red`, `green`, `blue`"; two read "`via-host` or `deny`".
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

// Errors start with an empty key path; callers such as Record and map prepend keys as the error
// leaves nested values.
BindError at(const Region& r, std::string message) { return BindError{std::move(message), r, {}}; }

}  // namespace

namespace {

// "a.b", as shown in an error.
std::string key_path(const BindError& error) {
  std::string path;
  for (const std::string& key : error.path) {
    if (!path.empty()) path += '.';
    path += key;
  }
  // Keys may hold control characters, so the joined path is escaped like source text.
  return shown(path);
}

}  // namespace

std::string render(std::string_view text, const BindError& error) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::string out;
  if (error.region.known()) {
    const Position b = error.region.begin;
    const std::string_view line = line_at(text, b.line);
    const std::size_t from = byte_offset(line, b.column);
    // A region ending on a later line, such as a multi-line string, is underlined to the end of
    // its first line: for `inner = """` at column 9 that is bytes 8 to 11, three carets.
    const std::size_t to = error.region.end.line == b.line ? byte_offset(line, error.region.end.column) : line.size();
    // At least one caret even for an empty span, e.g. a position past the text where line_at is
    // empty and both offsets are 0.
    const std::size_t carets = std::max<std::size_t>(1, to > from ? to - from : 0);
    const std::string number = std::to_string(b.line);
    const std::string gutter(number.size() + 1, ' ');
    out += fmt::format("TOML parse error at line {}, column {}\n", b.line, b.column);
    out += gutter + "|\n";
    out += number + " | " + shown(line) + "\n";
    // Padding counts characters while the caret run counts bytes: column 24 in a line with a
    // two-byte character gets 24 spaces, then four carets under a quoted two-byte character.
    out += gutter + "|" + std::string(b.column, ' ') + std::string(carets, '^') + "\n";
  }
  out += shown(error.message) + "\n";
  // The key path is printed only when there is no caret to point with.
  if (!error.region.known() && !error.path.empty()) out += "in `" + key_path(error) + "`\n";
  return out;
}

std::string render_line(const BindError& error) {
  std::string out;
  if (error.region.known()) {
    out = fmt::format("TOML parse error at line {}, column {}: ", error.region.begin.line, error.region.begin.column);
  }
  out += shown(error.message);
  if (!error.region.known() && !error.path.empty()) out += " in `" + key_path(error) + "`";
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::String: return "string " + text::debug_quote(v.string);
    case Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Kind::Float: return "floating point `" + float_text(v.floating) + "`";
    case Kind::Boolean: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Array: return "sequence";
    case Kind::Table:
    // Date-times are described as "map", the same as tables.
    case Kind::DateTime: return "map";
  }
  __builtin_trap();
}

BindError invalid_type(const Value& v, std::string_view expected) {
  return at(v.region, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Type<std::string> string(std::string expected) {
  // expected is captured by value, so the returned Type does not depend on the caller's string.
  return {[expected = std::move(expected)](const Value& v) -> Result<std::string> {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, expected));
    return v.string;
  }};
}

namespace detail {

Result<std::size_t> bind_variant(const Value& v, const std::vector<std::string>& names) {
  // Gives the name's index in the order of names, or an unknown-variant error at `where` that
  // lists every name.
  auto lookup = [&](const std::string& name, const Region& where) -> Result<std::size_t> {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      return std::unexpected(at(where, "unknown variant `" + name + "`, expected " + variant_list(names)));
    }
    return static_cast<std::size_t>(it - names.begin());
  };

  // Accepts a plain string name, or a table with exactly one entry such as `{ blue = {} }` or a
  // `[color.green]` header.
  if (v.kind == Kind::String) return lookup(v.string, v.region);
  if (v.kind != Kind::Table) return std::unexpected(at(v.region, "wanted string or table"));
  if (v.entries.empty()) return std::unexpected(at(v.region, "wanted exactly 1 element, found 0 elements"));
  if (v.entries.size() > 1) {
    return std::unexpected(at(v.region, "wanted exactly 1 element, more than 1 element"));
  }

  const Entry& e = v.entries.front();
  auto idx = lookup(e.key, e.key_region);
  if (!idx) return idx;
  // The variant carries no data: its value must be empty.
  const Value& content = e.value;
  std::optional<BindError> bad;
  switch (content.kind) {
    case Kind::Table:
      if (!content.entries.empty()) bad = at(content.region, "expected empty table");
      break;
    case Kind::Array:
      if (!content.items.empty()) {
        // An array built from [[name]] headers is reported as an array; an inline array such as
        // [1] or [{}] is reported as a table.
        bad = at(content.region, content.header_array ? "expected empty array" : "expected empty table");
      }
      break;
    default: bad = at(content.region, "expected table, found " + std::string(kind_name(content.kind))); break;
  }
  if (bad) {
    // The variant key is prepended so the path leads down to its content.
    bad->path.insert(bad->path.begin(), e.key);
    return std::unexpected(std::move(*bad));
  }
  return idx;
}

}  // namespace detail

std::expected<std::string, IoError> read_utf8_file(const std::string& path, std::size_t limit) {
  auto content = read_regular_file(path, limit);
  if (!content) return std::unexpected(content.error());
  // The whole content is checked after the read, so any invalid byte anywhere fails the read.
  if (!text::is_valid_utf8(*content)) return std::unexpected(IoError::of(IoError::Kind::InvalidUtf8));
  return std::move(*content);
}

}  // namespace vemo::launcher::toml_bind

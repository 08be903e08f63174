// The one translation unit that includes the TOML reader: it parses the text
// and copies the reader's tree into our own `Value`, putting each table's keys
// back into file order (the reader keeps them sorted by name).
#include <algorithm>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/text.h"
#include "toml_bind/toml_bind.h"

namespace vemo::launcher::toml_bind {
namespace {

using text::kUtf8Bom;

Position position_of(const toml::source_position& p) {
  return Position{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

Region region_of(const toml::source_region& r) {
  return Region{position_of(r.begin), position_of(r.end)};
}

// The reader builds, checks and frees its tree recursively, one stack frame
// per level, and bounds only the nesting of arrays and inline tables: a long
// enough dotted key ("a.a.a...") exhausts the stack. Before the text reaches
// the reader, this scan bounds the depth any statement can reach from above:
// the levels of the current table header (two per name, for [[arrays]]),
// every dot of the statement's keys, and two levels (key and value) per
// open bracket or brace. Strings and comments are skipped exactly as the
// reader reads them, so what they contain counts for nothing.
constexpr std::size_t kMaxDepth = 1024;

std::size_t skip_string(std::string_view s, std::size_t i) {
  const char q = s[i];
  const bool basic = q == '"';
  const std::string triple(3, q);
  if (s.substr(i, 3) == triple) {
    std::size_t j = i + 3;
    while (j < s.size()) {
      if (basic && s[j] == '\\') {
        j += 2;
      } else if (s.substr(j, 3) == triple) {
        return j + 3;
      } else {
        ++j;
      }
    }
    return s.size();
  }
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != '\n') {
    if (basic && s[j] == '\\') {
      j += 2;
    } else if (s[j] == q) {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::min(j, s.size());
}

// The byte offset at which the bound is first passed, if it is.
std::optional<std::size_t> nesting_overflow(std::string_view s) {
  std::size_t header_levels = 0;
  std::size_t dots = 0;
  std::vector<char> open;  // '[' and '{' of the statement, innermost last
  std::size_t max_open = 0;
  bool key = true;         // a dot here separates key names
  bool line_start = true;  // a '[' here begins a table header
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++i;
      if (open.empty()) {  // the statement is over
        dots = 0;
        max_open = 0;
        key = true;
        line_start = true;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(s, i);
      line_start = false;
      continue;
    }
    if (c == '[' && open.empty() && line_start) {
      std::size_t names = 1;
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '\n' && s[j] != ']' && s[j] != '#') {
        if (s[j] == '"' || s[j] == '\'') {
          j = skip_string(s, j);
          continue;
        }
        if (s[j] == '.') ++names;
        ++j;
      }
      header_levels = 2 * names;
      if (header_levels > kMaxDepth) return i;
      i = j;
      line_start = false;
      continue;
    }
    switch (c) {
      case '[':
        open.push_back('[');
        key = false;
        break;
      case '{':
        open.push_back('{');
        key = true;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        key = false;
        break;
      case '=':
        key = false;
        break;
      case ',':
        if (!open.empty() && open.back() == '{') key = true;
        break;
      case '.':
        if (key) ++dots;
        break;
      default:
        break;
    }
    line_start = false;
    max_open = std::max(max_open, open.size());
    if (header_levels + dots + 2 * (max_open + 1) > kMaxDepth) return i;
    ++i;
  }
  return std::nullopt;
}

// 1-based line and character column of a byte offset.
Position position_at(std::string_view s, std::size_t offset) {
  Position p{1, 1};
  for (std::size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  return p;
}

bool before(const Position& a, const Position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The reader bounds the nesting of the values it accepts, so this recursion
// is bounded too.
Value convert(const toml::node& node) {
  Value v;
  v.region = region_of(node.source());
  switch (node.type()) {
    case toml::node_type::string:
      v.kind = Kind::String;
      v.string = node.as_string()->get();
      break;
    case toml::node_type::integer:
      v.kind = Kind::Integer;
      v.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      v.kind = Kind::Float;
      v.floating = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      v.kind = Kind::Boolean;
      v.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      v.kind = Kind::DateTime;
      break;
    case toml::node_type::array: {
      v.kind = Kind::Array;
      const toml::array& arr = *node.as_array();
      v.items.reserve(arr.size());
      // Elements of a [[name]] array are tables that are not inline; an
      // inline array holds only inline tables.
      bool headers = !arr.empty();
      for (const toml::node& item : arr) {
        const toml::table* t = item.as_table();
        if (t == nullptr || t->is_inline()) headers = false;
        v.items.push_back(convert(item));
      }
      v.header_array = headers;
      break;
    }
    case toml::node_type::table: {
      v.kind = Kind::Table;
      const toml::table& tbl = *node.as_table();
      v.entries.reserve(tbl.size());
      for (const auto& [key, child] : tbl) {
        v.entries.push_back(Entry{std::string(key.str()), region_of(key.source()), convert(child)});
      }
      std::stable_sort(v.entries.begin(), v.entries.end(), [](const Entry& a, const Entry& b) {
        return before(a.key_region.begin, b.key_region.begin);
      });
      break;
    }
    case toml::node_type::none:
      // The reader produces no such node.
      __builtin_trap();
  }
  return v;
}

}  // namespace

std::expected<Value, BindError> parse(std::string_view text) {
  // The reader skips a byte order mark without counting it; dropping it here
  // keeps the reader's positions and the renderer's lines in step.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  if (const auto at = nesting_overflow(text)) {
    const Position p = position_at(text, *at);
    return std::unexpected(BindError{
        "keys and values nest more than " + std::to_string(kMaxDepth) + " levels deep", Region{p, p}, {}});
  }
  try {
    const toml::table root = toml::parse(text);
    Value v = convert(root);
    v.region = Region{};  // the document itself is not an offending key or value
    return v;
  } catch (const toml::parse_error& e) {
    const Position at = position_of(e.source().begin);
    return std::unexpected(BindError{std::string(e.description()), Region{at, at}, {}});
  }
}

}  // namespace vemo::launcher::toml_bind

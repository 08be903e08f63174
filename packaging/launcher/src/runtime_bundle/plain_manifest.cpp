// A direct reader for bundle.toml as bundle builders write it: top-level
// `key = value` lines, then one `[[files]]` table after another, with plain
// strings and decimal integers. A bundle of 10,000 files spends most of its
// verification reading this list, and the general TOML reader builds two
// trees of it first. Anything this reader does not know for certain how the
// general reader would take (escapes, other tables, dotted or quoted keys,
// non-ASCII text, an integer with a sign or underscores, a duplicate or a
// missing key, a type that does not fit) makes it give up, and the general
// reader then decides, with its own results and error texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_bundle/internal.h"

namespace vemo::launcher::bundle {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Printable ASCII or a tab: what strings and comments may hold here.
bool is_plain_char(char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

// One value of a line, as far as this reader takes values.
struct Scalar {
  enum class Kind { String, Integer } kind;
  std::string_view text;  // the string's contents, or the digits
  std::uint64_t integer = 0;
};

// Reads the value at the start of `rest` and checks that only blanks and a
// comment follow it; nullopt for anything else.
std::optional<Scalar> read_value(std::string_view rest) {
  Scalar v{Scalar::Kind::String, {}, 0};
  std::size_t end = 0;
  if (rest.starts_with('"') || rest.starts_with('\'')) {
    const char quote = rest[0];
    if (rest.starts_with(std::string_view(quote == '"' ? "\"\"\"" : "'''"))) return std::nullopt;
    const std::size_t close = rest.find(quote, 1);
    if (close == std::string_view::npos) return std::nullopt;
    v.text = rest.substr(1, close - 1);
    for (const char c : v.text) {
      if (!is_plain_char(c) || (quote == '"' && c == '\\')) return std::nullopt;
    }
    end = close + 1;
  } else {
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    // No leading zero, and few enough digits to stay inside a signed 64-bit
    // integer, which is what the general reader holds.
    if (end == 0 || end > 18 || (end > 1 && rest[0] == '0')) return std::nullopt;
    v.kind = Scalar::Kind::Integer;
    v.text = rest.substr(0, end);
    for (const char c : v.text) v.integer = v.integer * 10 + static_cast<std::uint64_t>(c - '0');
  }
  while (end < rest.size() && is_blank(rest[end])) ++end;
  if (end == rest.size()) return v;
  if (rest[end] != '#') return std::nullopt;
  for (const char c : rest.substr(end + 1)) {
    if (!is_plain_char(c)) return std::nullopt;
  }
  return v;
}

// The keys one table has had, to give up on a duplicate.
class SeenKeys {
public:
  bool add(std::string_view key) {
    for (const std::string_view k : keys_) {
      if (k == key) return false;
    }
    keys_.push_back(key);
    return true;
  }
  void clear() { keys_.clear(); }

private:
  std::vector<std::string_view> keys_;
};

// Which of the file table's three keys are set.
struct FileKeys {
  bool path = false, hash = false, size = false;
  bool all() const { return path && hash && size; }
};

}  // namespace

std::optional<BundleManifest> read_plain_manifest(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  BundleManifest m;
  // Room for every file at once: growing the list by doubling would hold
  // the old and the new list together, at the launch's peak of memory. A
  // document of nothing but headers gets no more room than its own size.
  std::size_t tables = 0;
  for (std::size_t at = text.find("[[files]]"); at != std::string_view::npos; at = text.find("[[files]]", at + 9)) {
    ++tables;
  }
  m.files.reserve(std::min(tables, text.size() / sizeof(BundleFile)));
  bool version = false, arch = false, root_hash = false;
  bool in_files = false;
  FileKeys file_keys;
  SeenKeys seen;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      for (const char c : line.substr(1)) {
        if (!is_plain_char(c)) return std::nullopt;
      }
      continue;
    }
    if (line.front() == '[') {
      if (!line.starts_with("[[files]]")) return std::nullopt;
      line.remove_prefix(9);
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      if (!line.empty() && line.front() != '#') return std::nullopt;
      for (const char c : line) {
        if (!is_plain_char(c)) return std::nullopt;
      }
      if (in_files && !file_keys.all()) return std::nullopt;
      in_files = true;
      file_keys = {};
      seen.clear();
      m.files.emplace_back();
      continue;
    }
    std::size_t k = 0;
    while (k < line.size() && is_bare_key_char(line[k])) ++k;
    const std::string_view key = line.substr(0, k);
    std::size_t at = k;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (key.empty() || at == line.size() || line[at] != '=') return std::nullopt;
    ++at;
    while (at < line.size() && is_blank(line[at])) ++at;
    const auto value = read_value(line.substr(at));
    if (!value || !seen.add(key)) return std::nullopt;
    const bool is_string = value->kind == Scalar::Kind::String;
    auto string_into = [&](std::string& to, bool& set) {
      if (!is_string) return false;
      to = value->text;
      set = true;
      return true;
    };
    bool fits = true;
    if (in_files) {
      BundleFile& f = m.files.back();
      if (key == "path") {
        fits = string_into(f.path, file_keys.path);
      } else if (key == "hash") {
        fits = string_into(f.hash, file_keys.hash);
      } else if (key == "size") {
        fits = !is_string;
        f.size = value->integer;
        file_keys.size = true;
      }
    } else if (key == "version") {
      fits = string_into(m.version, version);
    } else if (key == "arch") {
      fits = string_into(m.arch, arch);
    } else if (key == "root_hash") {
      fits = string_into(m.root_hash, root_hash);
    } else if (key == "publisher_hex" || key == "signature_hex") {
      fits = is_string;
      (key == "publisher_hex" ? m.publisher_hex : m.signature_hex) = std::string(value->text);
    } else if (key == "produced_at") {
      fits = !is_string;
      m.produced_at = value->integer;
    } else if (key == "files") {
      fits = false;  // the list written as a value
    }
    if (!fits) return std::nullopt;
  }
  if (in_files && !file_keys.all()) return std::nullopt;
  if (!version || !arch || !root_hash) return std::nullopt;
  return m;
}

}  // namespace vemo::launcher::bundle

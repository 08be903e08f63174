#pragma once
// Schema-driven binding of TOML documents to typed records.
//
// The text is parsed once into a `Value` tree that keeps each table's keys in
// the order they stand in the file and the source region of every key and
// value. A schema is a `Type<T>`: built from the primitives below (string,
// list, map, enumeration) and from `Record<R>` descriptions, it binds one
// value or fails with a `BindError` that knows its message, where in the
// source it points, and the keys leading to it. `bind` renders a failure into
// the error text callers show: the position, the source line with a caret
// under the offending text, and the message.
//
//   static const auto net = toml_bind::Record<Net>("Net")
//       .field("mode", &Net::mode, toml_bind::string())
//       .field("hosts", &Net::hosts, toml_bind::list(toml_bind::string()))
//       .type();
//
// Keys a record does not list are skipped, whatever their value; the first
// failure ends the binding.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"

namespace vemo::launcher::toml_bind {

// 1-based line and column; the column counts characters (code points).
// Line 0 means the position is not known.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// [begin, end) in the source.
struct Region {
  Position begin;
  Position end;
  bool known() const { return begin.line != 0; }
  friend bool operator==(const Region&, const Region&) = default;
};

enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };

struct Entry;

struct Value {
  Kind kind = Kind::Table;
  Region region;
  std::string string;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<Value> items;    // Array
  bool header_array = false;   // a non-empty array written as [[name]] tables
  std::vector<Entry> entries;  // Table, in file order
};

struct Entry {
  std::string key;
  Region key_region;
  Value value;
};

// One binding or syntax failure, before it is rendered against the source.
struct BindError {
  std::string message;            // the message line
  Region region;                  // the offending key or value, if known
  std::vector<std::string> path;  // keys from the document root
};

// Parses TOML 1.0 text. The root table's own region is unknown. A syntax
// error comes back as the reader's message at the reader's position. A
// leading UTF-8 byte order mark is ignored.
std::expected<Value, BindError> parse(std::string_view text);

// The full error text: "TOML parse error at line L, column C", the gutter,
// the source line and the carets when the position is known; the message
// line; "in `a.b`" when the position is not known but the failure lies
// below a key. Every line ends with a line feed. Control characters of the
// source never reach the text unescaped.
std::string render(std::string_view text, const BindError& error);
// The same on one line without a line feed, for a message that goes inside
// a sentence: "TOML parse error at line L, column C: " when the position is
// known, the message line, " in `a.b`" when only the keys are.
std::string render_line(const BindError& error);

template <class T>
using Result = std::expected<T, BindError>;

// How one value binds to a T.
template <class T>
struct Type {
  std::function<Result<T>(const Value&)> bind;
};

// "string \"x\"", "integer `1`", "floating point `1.5`", "boolean `true`",
// "sequence", "map" (tables and date-times).
std::string describe(const Value& v);
// "invalid type: {describe(v)}, expected {expected}" at v.
BindError invalid_type(const Value& v, std::string_view expected);

// Any TOML string; `expected` is what the invalid-type message names.
Type<std::string> string(std::string expected = "a string");

template <class T>
Type<std::vector<T>> list(Type<T> element) {
  return {[element = std::move(element)](const Value& v) -> Result<std::vector<T>> {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      auto r = element.bind(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }};
}

// A table whose every key is an entry; ordered by name in byte order.
template <class T>
Type<std::map<std::string, T>> map(Type<T> value) {
  return {[value = std::move(value)](const Value& v) -> Result<std::map<std::string, T>> {
    if (v.kind != Kind::Table) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const Entry& e : v.entries) {
      auto r = value.bind(e.value);
      if (!r) {
        r.error().path.insert(r.error().path.begin(), e.key);
        return std::unexpected(std::move(r.error()));
      }
      out.emplace(e.key, std::move(*r));
    }
    return out;
  }};
}

namespace detail {
// Binds an enumerated value to the index of its name in `names`: a string
// holding a name, or a one-entry table whose key is a name and whose value is
// empty.
Result<std::size_t> bind_variant(const Value& v, const std::vector<std::string>& names);
}  // namespace detail

template <class E>
Type<E> enumeration(std::vector<std::pair<std::string, E>> values) {
  std::vector<std::string> names;
  std::vector<E> items;
  for (auto& [name, e] : values) {
    names.push_back(std::move(name));
    items.push_back(e);
  }
  return {[names = std::move(names), items = std::move(items)](const Value& v) -> Result<E> {
    auto r = detail::bind_variant(v, names);
    if (!r) return std::unexpected(std::move(r.error()));
    return items[*r];
  }};
}

// A record R bound from a table (keys by name, in file order) or from an
// array of its values in declaration order. R's default member values are
// the defaults of absent keys.
template <class R>
class Record {
public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  // A key with a default (R's own initial value).
  template <class F>
  Record& field(std::string key, F R::*member, Type<F> type) {
    return add({std::move(key)}, false, member, std::move(type));
  }
  // A key also read under other names; the first name is the one messages
  // use. Two of the names in one table are a duplicate field.
  template <class F>
  Record& aliased(std::vector<std::string> names, F R::*member, Type<F> type) {
    return add(std::move(names), false, member, std::move(type));
  }
  // A key without which the record does not bind ("missing field").
  template <class F>
  Record& required(std::string key, F R::*member, Type<F> type) {
    return add({std::move(key)}, true, member, std::move(type));
  }
  // A key that is absent unless written.
  template <class F>
  Record& optional(std::string key, std::optional<F> R::*member, Type<F> type) {
    Field f;
    f.names = {std::move(key)};
    f.required = false;
    f.bind = [member, type = std::move(type)](R& out, const Value& v) -> Result<void> {
      auto r = type.bind(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out.*member = std::move(*r);
      return {};
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  Type<R> type() const {
    auto self = std::make_shared<const Record>(*this);
    return {[self](const Value& v) { return self->bind(v); }};
  }

private:
  struct Field {
    std::vector<std::string> names;
    bool required = false;
    std::function<Result<void>(R&, const Value&)> bind;
  };

  template <class F>
  Record& add(std::vector<std::string> names, bool required, F R::*member, Type<F> type) {
    Field f;
    f.names = std::move(names);
    f.required = required;
    f.bind = [member, type = std::move(type)](R& out, const Value& v) -> Result<void> {
      auto r = type.bind(v);
      if (!r) return std::unexpected(std::move(r.error()));
      out.*member = std::move(*r);
      return {};
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      for (const std::string& n : fields_[i].names) {
        if (n == key) return i;
      }
    }
    return std::nullopt;
  }

  static BindError below(BindError e, const std::string& key) {
    e.path.insert(e.path.begin(), key);
    return e;
  }

  Result<R> bind(const Value& v) const {
    if (v.kind == Kind::Table) return bind_table(v);
    if (v.kind == Kind::Array) return bind_array(v);
    return std::unexpected(invalid_type(v, "struct " + name_));
  }

  Result<R> bind_table(const Value& v) const {
    R out{};
    std::vector<bool> seen(fields_.size(), false);
    for (const Entry& e : v.entries) {
      const auto idx = find(e.key);
      if (!idx) continue;
      const Field& f = fields_[*idx];
      if (seen[*idx]) {
        return std::unexpected(BindError{"duplicate field `" + f.names.front() + "`", e.key_region, {}});
      }
      seen[*idx] = true;
      if (auto r = f.bind(out, e.value); !r) return std::unexpected(below(std::move(r.error()), e.key));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return std::unexpected(BindError{"missing field `" + fields_[i].names.front() + "`", v.region, {}});
      }
    }
    return out;
  }

  Result<R> bind_array(const Value& v) const {
    R out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (i < v.items.size()) {
        if (auto r = f.bind(out, v.items[i]); !r) {
          return std::unexpected(below(std::move(r.error()), f.names.front()));
        }
      } else if (f.required) {
        return std::unexpected(BindError{"invalid length " + std::to_string(v.items.size()) + ", expected struct " +
                                             name_ + " with " + std::to_string(fields_.size()) + " elements",
                                         v.region,
                                         {}});
      }
    }
    return out;
  }

  std::string name_;
  std::vector<Field> fields_;
};

// Parses `text` and binds its root table with `type`; a failure of either
// is returned as its rendered error text.
template <class T>
std::expected<T, std::string> bind_document(std::string_view text, const Type<T>& type) {
  auto root = parse(text);
  if (!root) return std::unexpected(render(text, root.error()));
  auto r = type.bind(*root);
  if (!r) return std::unexpected(render(text, r.error()));
  return std::move(*r);
}

// Reads a whole regular file of at most `limit` bytes as UTF-8 text (see
// read_regular_file). Content that is not UTF-8 fails with
// IoError::Kind::InvalidUtf8.
std::expected<std::string, IoError> read_utf8_file(const std::string& path, std::size_t limit);

}  // namespace vemo::launcher::toml_bind

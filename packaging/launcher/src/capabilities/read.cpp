// The capability-file reader. nlohmann-json does the lexing through its SAX
// interface; the events build a small tree that keeps what its DOM would
// lose: object members in document order (a duplicate key must be refused,
// not silently replaced) and the byte offset of every token, for the line and
// column of the fault. The vocabulary is then checked by hand against that
// tree, so every rule about names, forms and defaults is visible here.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "capabilities/detail.h"

namespace vemo::launcher::capabilities {

namespace {

using Offset = std::size_t;

struct Node {
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  Offset at = 0;   // last byte of a scalar token; a container's opening bracket
  Offset end = 0;  // a container's closing bracket
  bool boolean = false;
  std::int64_t integer = 0;  // only negative numbers arrive as Integer
  std::uint64_t unsigned_value = 0;
  std::string text;  // a string's value; a float's token as written
  std::string key;   // as an object member: its key
  Offset key_at = 0;
  std::vector<Node> items;  // elements or members, in document order
};

// The vocabulary nests four containers deep (file, override, subject or
// scope, their data), and the checks never look further than the type of a
// node one level below that. Deeper containers are kept as empty shells, which
// bounds both memory and the recursion of Node's destructor whatever the file
// holds.
constexpr std::size_t kKeptDepth = 6;

struct Fault {
  std::string what;
  Offset at;
};

template <typename T>
using Result = std::expected<T, Fault>;

// Hands bytes to the lexer and remembers the last one it took, which is where
// the token behind each SAX event ends.
struct TrackingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** last = nullptr;

  char operator*() const {
    *last = p;
    return *p;
  }
  TrackingIter& operator++() {
    ++p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++p;
    return old;
  }
  friend bool operator==(const TrackingIter& a, const TrackingIter& b) { return a.p == b.p; }
};

std::string library_text(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  // keeps only the description: the position is rendered like ours.
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

class TreeBuilder {
public:
  TreeBuilder(std::string_view bytes, const char** last) : bytes_(bytes), last_(last) {}

  bool null() {
    add_node(Node::Type::Null, at());
    return true;
  }
  bool boolean(bool v) {
    Node* n = add_node(Node::Type::Boolean, at());
    if (n != nullptr) n->boolean = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    Node* n = add_node(Node::Type::Integer, number_at());
    if (n != nullptr) n->integer = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Node* n = add_node(Node::Type::Unsigned, number_at());
    if (n != nullptr) n->unsigned_value = v;
    return true;
  }
  bool number_float(double, const std::string& token) {
    Node* n = add_node(Node::Type::Float, number_at());
    if (n != nullptr) n->text = token;
    return true;
  }
  bool string(std::string& v) {
    Node* n = add_node(Node::Type::String, at());
    if (n != nullptr) n->text = std::move(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skipping_ == 0) {
      key_ = std::move(k);
      key_at_ = at();
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // `position` counts the bytes read, the offending one included.
    fault_ = Fault{library_text(ex.what()), position > 0 ? position - 1 : 0};
    return false;
  }

  std::optional<Fault> fault() const { return fault_; }
  Node take_root() { return std::move(root_); }

private:
  Offset at() const { return *last_ == nullptr ? 0 : static_cast<Offset>(*last_ - bytes_.data()); }
  // The lexer reads one byte past a number unless the input ends; a number
  // always ends in a digit, so a byte that is not one was that look-ahead.
  Offset number_at() const {
    Offset off = at();
    if (off > 0 && off < bytes_.size() && std::isdigit(static_cast<unsigned char>(bytes_[off])) == 0) --off;
    return off;
  }

  // Appends a node where the document is; null inside a shell.
  Node* add_node(Node::Type type, Offset off) {
    if (skipping_ > 0) return nullptr;
    Node n;
    n.type = type;
    n.at = off;
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* parent = stack_.back();
    if (parent->type == Node::Type::Object) {
      n.key = std::move(key_);
      n.key_at = key_at_;
    }
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }

  bool open(Node::Type type) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    Node* n = add_node(type, at());
    if (stack_.size() + 1 > kKeptDepth) {
      skipping_ = 1;
    } else {
      // Only the last child of each open container is ever open itself, so
      // these pointers stay valid until they are popped.
      stack_.push_back(n);
    }
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.back()->end = at();
    stack_.pop_back();
    return true;
  }

  std::string_view bytes_;
  const char** last_;
  Node root_;
  std::vector<Node*> stack_;
  std::size_t skipping_ = 0;
  std::string key_;
  Offset key_at_ = 0;
  std::optional<Fault> fault_;
};

// ---------------------------------------------------------------------------
// Checking the tree against the vocabulary.

std::unexpected<Fault> fail(std::string what, Offset at) { return std::unexpected(Fault{std::move(what), at}); }

std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::Integer: return fmt::format("integer `{}`", n.integer);
    case Node::Type::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Type::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Type::String: return "string " + text::debug_quote(n.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  __builtin_trap();
}

std::unexpected<Fault> invalid_type(const Node& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(n), expected), n.at);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

Result<std::string> read_text(const Node& n) {
  if (n.type != Node::Type::String) return invalid_type(n, "a string");
  return n.text;
}

// What a variant carries: nothing, one value, or the fields of Scope::Action.
enum class Form { Unit, Newtype, Struct };

struct Tag {
  std::size_t index;
  const Node* data;  // null for a variant without data
};

// An externally tagged enumeration: a bare name for a variant without data,
// else an object with exactly one key, the variant's name, whose value is the
// data (null is accepted as the data of a variant that has none).
Result<Tag> read_tag(const Node& n, std::string_view enum_name, std::span<const std::string_view> names,
                     std::span<const Form> forms) {
  std::string_view name;
  Offset name_at = 0;
  const Node* data = nullptr;
  if (n.type == Node::Type::String) {
    name = n.text;
    name_at = n.at;
  } else if (n.type == Node::Type::Object) {
    if (n.items.empty()) return fail("invalid type: map with no key, expected variant identifier", n.end);
    name = n.items[0].key;
    name_at = n.items[0].key_at;
    data = &n.items[0];
  } else {
    return invalid_type(n, fmt::format("enum {}", enum_name));
  }
  const auto index = index_of(names, name);
  if (!index) return fail(fmt::format("unknown variant `{}`, expected one of {}", name, one_of(names)), name_at);
  if (n.type == Node::Type::Object && n.items.size() > 1) {
    return fail(fmt::format("invalid type: map with more than one key, expected enum {}", enum_name),
                n.items[1].key_at);
  }
  const Form form = forms[*index];
  if (form == Form::Unit) {
    if (data != nullptr && data->type != Node::Type::Null) return invalid_type(*data, "null");
    return Tag{*index, nullptr};
  }
  if (data == nullptr) {
    return fail(form == Form::Struct
                    ? fmt::format("invalid type: unit variant, expected struct variant {}::{}", enum_name, name)
                    : std::string("invalid type: unit variant, expected newtype variant"),
                name_at);
  }
  return Tag{*index, data};
}

template <std::size_t N>
constexpr std::array<Form, N> all(Form f) {
  std::array<Form, N> a{};
  a.fill(f);
  return a;
}

template <typename E, std::size_t N>
Result<E> read_unit_enum(const Node& n, std::string_view enum_name, const std::array<std::string_view, N>& names) {
  static constexpr auto kForms = all<N>(Form::Unit);
  auto tag = read_tag(n, enum_name, names, kForms);
  if (!tag) return std::unexpected(tag.error());
  return static_cast<E>(tag->index);
}

Result<CapPrincipal> read_principal(const Node& n) {
  static constexpr auto kForms = all<names::kCapPrincipal.size()>(Form::Newtype);
  auto tag = read_tag(n, "CapPrincipal", names::kCapPrincipal, kForms);
  if (!tag) return std::unexpected(tag.error());
  auto t = read_text(*tag->data);
  if (!t) return std::unexpected(t.error());
  return CapPrincipal{static_cast<CapPrincipal::Kind>(tag->index), std::move(*t)};
}

Result<UserKey> read_user_key(const Node& n) {
  constexpr std::string_view kExpected = "an array of 32 bytes";
  if (n.type != Node::Type::Array) return invalid_type(n, kExpected);
  UserKey key{};
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const Node& b = n.items[i];
    if (i >= key.size()) return fail(fmt::format("invalid length {}, expected {}", n.items.size(), kExpected), b.at);
    if (b.type != Node::Type::Unsigned) return invalid_type(b, "u8");
    if (b.unsigned_value > 255)
      return fail(fmt::format("invalid value: integer `{}`, expected u8", b.unsigned_value), b.at);
    key[i] = static_cast<std::uint8_t>(b.unsigned_value);
  }
  if (n.items.size() < key.size()) {
    return fail(fmt::format("invalid length {}, expected {}", n.items.size(), kExpected), n.end);
  }
  return key;
}

Result<CapSubject> read_subject(const Node& n) {
  static constexpr auto kForms = all<names::kCapSubject.size()>(Form::Newtype);
  auto tag = read_tag(n, "CapSubject", names::kCapSubject, kForms);
  if (!tag) return std::unexpected(tag.error());
  const Node& data = *tag->data;
  switch (tag->index) {
    case 0: {
      auto r = read_unit_enum<RoleKind>(data, "RoleKind", names::kRoleKind);
      if (!r) return std::unexpected(r.error());
      return CapSubject::role(*r);
    }
    case 1: {
      auto k = read_user_key(data);
      if (!k) return std::unexpected(k.error());
      return CapSubject::user(*k);
    }
    case 2: {
      auto p = read_principal(data);
      if (!p) return std::unexpected(p.error());
      return CapSubject::principal(std::move(*p));
    }
  }
  __builtin_trap();
}

Result<Uuid> read_uuid(const Node& n) {
  constexpr std::string_view kExpected = "a formatted UUID string";
  if (n.type != Node::Type::String) return invalid_type(n, kExpected);
  auto id = parse_uuid(n.text);
  if (!id)
    return fail(fmt::format("invalid value: string {}, expected {}", text::debug_quote(n.text), kExpected), n.at);
  return *id;
}

// The inner value of Scope::Action: {"app":…,"action":…} in any order, or
// [app, action].
Result<Scope> read_action(const Node& n) {
  constexpr std::string_view kStruct = "struct variant Scope::Action";
  static constexpr std::array<std::string_view, 2> kFields = {"app", "action"};
  std::array<std::optional<std::string>, 2> fields;
  if (n.type == Node::Type::Object) {
    for (const Node& m : n.items) {
      auto i = index_of(kFields, m.key);
      if (!i) return fail(fmt::format("unknown field `{}`, expected `app` or `action`", m.key), m.key_at);
      if (fields[*i]) return fail(fmt::format("duplicate field `{}`", m.key), m.key_at);
      auto t = read_text(m);
      if (!t) return std::unexpected(t.error());
      fields[*i] = std::move(*t);
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!fields[i]) return fail(fmt::format("missing field `{}`", kFields[i]), n.end);
    }
  } else if (n.type == Node::Type::Array) {
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (i >= fields.size()) {
        return fail(fmt::format("invalid length {}, expected {} with 2 elements", n.items.size(), kStruct),
                    n.items[i].at);
      }
      auto t = read_text(n.items[i]);
      if (!t) return std::unexpected(t.error());
      fields[i] = std::move(*t);
    }
    if (n.items.size() < fields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with 2 elements", n.items.size(), kStruct), n.end);
    }
  } else {
    return invalid_type(n, kStruct);
  }
  return Scope::action(std::move(*fields[0]), std::move(*fields[1]));
}

Result<Scope> read_scope(const Node& n) {
  static constexpr std::array<Form, names::kScope.size()> kForms = {
      Form::Unit,    Form::Newtype, Form::Newtype, Form::Newtype, Form::Newtype,
      Form::Newtype, Form::Newtype, Form::Struct,  Form::Newtype, Form::Newtype};
  auto tag = read_tag(n, "Scope", names::kScope, kForms);
  if (!tag) return std::unexpected(tag.error());
  if (tag->index == 0) return Scope::workspace();
  const Node& data = *tag->data;
  if (tag->index == 2) {
    auto k = read_unit_enum<ResourceKind>(data, "ResourceKind", names::kResourceKind);
    if (!k) return std::unexpected(k.error());
    return Scope::resource_type(*k);
  }
  if (tag->index == 3) {
    auto id = read_uuid(data);
    if (!id) return std::unexpected(id.error());
    return Scope::resource_instance(*id);
  }
  if (tag->index == 7) return read_action(data);
  auto t = read_text(data);
  if (!t) return std::unexpected(t.error());
  switch (tag->index) {
    case 1: return Scope::app(std::move(*t));
    case 4: return Scope::fs_path(std::move(*t));
    case 5: return Scope::device(std::move(*t));
    case 6: return Scope::net_host(std::move(*t));
    case 8: return Scope::room(std::move(*t));
    case 9: return Scope::fs_record(std::move(*t));
  }
  __builtin_trap();
}

// A decimal integer from 0 to 2^64 - 1: no sign, fraction or exponent.
Result<std::uint64_t> read_u64(const Node& n) {
  if (n.type == Node::Type::Unsigned) return n.unsigned_value;
  // The lexer turns an integer too large for 64 bits into a float.
  if (n.type == Node::Type::Float && !n.text.empty() &&
      std::all_of(n.text.begin(), n.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid value: integer `{}`, expected u64", n.text), n.at);
  }
  return invalid_type(n, "u64");
}

Result<CapExpiry> read_expiry(const Node& n) {
  static constexpr std::array<Form, names::kCapExpiry.size()> kForms = {Form::Unit, Form::Newtype, Form::Unit,
                                                                        Form::Unit};
  auto tag = read_tag(n, "CapExpiry", names::kCapExpiry, kForms);
  if (!tag) return std::unexpected(tag.error());
  switch (tag->index) {
    case 0: return CapExpiry::never();
    case 1: {
      auto s = read_u64(*tag->data);
      if (!s) return std::unexpected(s.error());
      return CapExpiry::at_unix(*s);
    }
    case 2: return CapExpiry::end_of_session();
    case 3: return CapExpiry::after_use();
  }
  __builtin_trap();
}

// Reads the field numbered `index` (in field order) from `n` into `o`.
Result<void> read_field(CapOverride& o, std::size_t index, const Node& n) {
  auto assign = [](auto& field, auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return assign(o.subject, read_subject(n));
    case 1: return assign(o.scope, read_scope(n));
    case 2: return assign(o.effect, read_unit_enum<CapEffect>(n, "CapEffect", names::kCapEffect));
    case 3: return assign(o.verb, read_unit_enum<CapVerb>(n, "CapVerb", names::kCapVerb));
    case 4: return assign(o.id, read_text(n));
    case 5: return assign(o.expiry, read_expiry(n));
    case 6:
      if (n.type == Node::Type::Null) {
        o.granted_by.reset();
        return {};
      }
      return assign(o.granted_by, read_principal(n));
  }
  __builtin_trap();
}

constexpr std::size_t kRequiredFields = 4;  // subject, scope, effect, verb

Result<CapOverride> read_override(const Node& n) {
  CapOverride o;
  if (n.type == Node::Type::Object) {
    std::array<bool, names::kOverrideKeys.size()> seen{};
    for (const Node& m : n.items) {
      auto i = index_of(names::kOverrideKeys, m.key);
      if (!i) {
        return fail(fmt::format("unknown field `{}`, expected one of {}", m.key, one_of(names::kOverrideKeys)),
                    m.key_at);
      }
      if (seen[*i]) return fail(fmt::format("duplicate field `{}`", m.key), m.key_at);
      seen[*i] = true;
      if (auto r = read_field(o, *i, m); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
      if (!seen[i]) return fail(fmt::format("missing field `{}`", names::kOverrideKeys[i]), n.end);
    }
    return o;
  }
  if (n.type == Node::Type::Array) {
    constexpr std::string_view kExpected = "struct CapOverride with 7 elements";
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (i >= names::kOverrideKeys.size()) {
        return fail(fmt::format("invalid length {}, expected {}", n.items.size(), kExpected), n.items[i].at);
      }
      if (auto r = read_field(o, i, n.items[i]); !r) return std::unexpected(r.error());
    }
    if (n.items.size() < kRequiredFields) {
      return fail(fmt::format("invalid length {}, expected {}", n.items.size(), kExpected), n.end);
    }
    return o;
  }
  return invalid_type(n, "struct CapOverride");
}

Result<std::vector<CapOverride>> read_document(std::string_view bytes) {
  // RFC 8259 text has no byte order mark, and the library would skip one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("expected value, found a byte order mark", 0);
  const char* last = nullptr;
  TreeBuilder builder(bytes, &last);
  const TrackingIter first{bytes.data(), &last};
  const TrackingIter stop{bytes.data() + bytes.size(), &last};
  const bool parsed = nlohmann::json::sax_parse(first, stop, &builder, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (auto f = builder.fault()) return std::unexpected(*f);
  if (!parsed) return fail("syntax error", last == nullptr ? 0 : static_cast<Offset>(last - bytes.data()));
  const Node root = builder.take_root();
  if (root.type != Node::Type::Array) return invalid_type(root, "a sequence");
  std::vector<CapOverride> list;
  list.reserve(root.items.size());
  for (const Node& element : root.items) {
    auto o = read_override(element);
    if (!o) return std::unexpected(o.error());
    list.push_back(std::move(*o));
  }
  return list;
}

// " at line L column C" of a byte offset; both count from 1, columns in bytes.
std::string position_text(std::string_view bytes, Offset at) {
  at = std::min(at, bytes.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, at - line_start + 1);
}

constexpr std::string_view kTarget = "launcher::capabilities";

}  // namespace

std::expected<std::vector<CapOverride>, CapabilityError> parse_overrides(std::string_view bytes) {
  Result<std::vector<CapOverride>> list;
  try {
    list = read_document(bytes);
  } catch (const nlohmann::json::exception& e) {
    list = std::unexpected(Fault{library_text(e.what()), 0});
  }
  if (!list) {
    return std::unexpected(
        CapabilityError{CapabilityError::Malformed{list.error().what + position_text(bytes, list.error().at)}});
  }
  return std::move(*list);
}

std::vector<CapOverride> load_overrides(const std::string& path) {
  auto unreadable = [&](const IoError& e) {
    log::warn(kTarget, "capability file unreadable; launching with manifest permissions only",
              {{"path", text::to_utf8_lossy(path)}, {"error", e.message()}});
    return std::vector<CapOverride>{};
  };
  auto bytes = read_regular_file(path, kMaxCapabilityFileSize);
  if (!bytes) return unreadable(bytes.error());
  auto list = parse_overrides(*bytes);
  if (!list) {
    log::warn(kTarget, "capability file malformed; launching with manifest permissions only",
              {{"path", text::to_utf8_lossy(path)}, {"error", list.error().message()}});
    return {};
  }
  return std::move(*list);
}

std::string CapabilityError::message() const {
  return std::visit(
      Overloaded{
          [](const Unreadable& e) { return e.error.message(); },
          [](const Malformed& e) { return e.description; },
          [](const NotUtf8& e) { return "capability override text is not valid UTF-8: " + text::debug_quote(e.text); },
      },
      value);
}

}  // namespace vemo::launcher::capabilities

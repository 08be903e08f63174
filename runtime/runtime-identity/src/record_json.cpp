// The record's JSON in both directions. Reading goes through the reader's
// event interface into the typed record directly: a document tree would keep
// the last of two equal keys, and would hold the inline secret in memory that
// cannot be wiped. Here secret_bytes go straight into wiped memory.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "vemo/identity/record.h"

namespace vemo::identity {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------- schema --

enum class Shape { Record, Identity, Reference };

// The type picks both the check assign applies and, together with the field's row, the member it
// writes.
enum class FieldType { String, Bool, U16, U32, Color, GroupKey, SecretVec, Identity, ReferenceOrNull };

// A row's position in its table is also its bit in Frame::seen and the index assign switches on.
// Reordering the rows changes which member each value lands in.
struct Field {
  const char* name;
  FieldType type;
  bool required;
};

// Row order is the order of values when a record arrives as an array, and the order to_pretty_json
// writes. string_target relies on display_name being row 0 and created_at row 3.
constexpr Field kRecordFields[] = {
    {"display_name", FieldType::String, true},         {"avatar_color", FieldType::Color, true},
    {"threshold_identity", FieldType::Identity, true}, {"created_at", FieldType::String, false},
    {"schema_version", FieldType::U32, true},          {"secret_ref", FieldType::ReferenceOrNull, false},
};
// Rows 2, 3 and 4 are threshold, total_shares and share_index, which the U16 branch in assign maps
// by index. secret_bytes, as the optional last row, may be left out of an array form.
constexpr Field kIdentityFields[] = {
    {"single_device", FieldType::Bool, true}, {"group_public_key", FieldType::GroupKey, true},
    {"threshold", FieldType::U16, true},      {"total_shares", FieldType::U16, true},
    {"share_index", FieldType::U16, true},    {"secret_bytes", FieldType::SecretVec, false},
};
// Both rows are strings, mapped by string_target: row 0 to backend and row 1 to locator.
constexpr Field kReferenceFields[] = {
    {"backend", FieldType::String, true},
    {"locator", FieldType::String, true},
};

std::span<const Field> fields_of(Shape s) {
  switch (s) {
    case Shape::Record: return kRecordFields;
    case Shape::Identity: return kIdentityFields;
    case Shape::Reference: return kReferenceFields;
  }
  // Reached only if an enum value outside its cases arrives. The trap ends the program rather than
  // returning nothing.
  __builtin_trap();
}

// Used in type and length errors, for example "invalid type: integer `5`, expected struct
// IdentityRecord".
const char* struct_name(Shape s) {
  switch (s) {
    case Shape::Record: return "struct IdentityRecord";
    case Shape::Identity: return "struct SerializableIdentity";
    case Shape::Reference: return "struct SecretReference";
  }
  __builtin_trap();
}

// The reader's own text without its "[json.exception.NAME.ID] " tag.
std::string reader_text(const json::exception& e) {
  std::string text = e.what();
  // Text is cut only when it starts with the tag and contains "] ". For example,
  // "[json.exception.NAME.ID] text" becomes "text". Any other text is kept whole.
  if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return text;
}

// ---------------------------------------------------------------- events --

// One value-starting event of the reader.
struct Event {
  // Only the member matching kind is filled. s borrows the reader's own string and is read within
  // the same callback, never stored.
  enum Kind { Null, Bool, Int, UInt, Float, String, Object, Array } kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  const std::string* s = nullptr;

  bool starts_container() const { return kind == Object || kind == Array; }
};

std::string render_float(double d) {
  std::string s = fmt::format("{}", d);
  // fmt gives "1" for 1.0, so ".0" is appended to show it as a float. Texts that already have a
  // point or exponent, and non-finite values, are left as formatted.
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What was found, for "invalid type" texts. Inside secret_bytes the value
// itself is left out: it may be the secret in some other encoding.
std::string unexpected_text(const Event& e, bool reveal) {
  // With reveal false, only the kind of value is named, so an error inside secret_bytes says
  // "integer" without the digits. Containers and null carry no value to hide either way.
  switch (e.kind) {
    case Event::Null: return "null";
    case Event::Bool: return reveal ? fmt::format("boolean `{}`", e.b) : "boolean";
    case Event::Int: return reveal ? fmt::format("integer `{}`", e.i) : "integer";
    case Event::UInt: return reveal ? fmt::format("integer `{}`", e.u) : "integer";
    case Event::Float: return reveal ? fmt::format("floating point `{}`", render_float(e.f)) : "floating point";
    case Event::String: return reveal ? fmt::format("string {}", text::debug_quote(*e.s)) : "string";
    case Event::Object: return "map";
    case Event::Array: return "sequence";
  }
  __builtin_trap();
}

// Where the first `count` bytes of `input` end, as the reader counts:
// lines from 1, the column being the bytes read since the last newline.
struct LineColumn {
  // Columns count bytes, not characters, so a two-byte UTF-8 character advances the column by 2.
  std::size_t line = 1;
  std::size_t column = 0;
};
LineColumn line_column(std::span<const std::uint8_t> input, std::size_t count) {
  LineColumn at;
  for (std::size_t i = 0; i < count && i < input.size(); ++i) {
    if (input[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

// ---------------------------------------------------------------- decoder --

constexpr int kNoField = -1;
// pending holds kNoField when no key is waiting and kIgnored after a key not in the table, whose
// whole value is then skipped.
constexpr int kIgnored = -2;

// One open container of the document. Struct frames fill a record, identity or reference through
// target, Bytes frames fill a fixed array or the secret vector, and Skip frames absorb an unknown
// value.
struct Frame {
  enum Kind { StructObject, StructArray, Bytes, Skip } kind;
  Shape shape = Shape::Record;
  void* target = nullptr;  // IdentityRecord*, SerializableIdentity* or SecretReference*
  // Bit i is set once row i's key appears. No table has more than six rows, so an unsigned holds
  // every bit.
  unsigned seen = 0;       // object form: the fields met so far
  int pending = kNoField;  // object form: the field whose value comes next
  std::size_t count = 0;   // array forms: the elements met so far
  // Bytes: a fixed-length array, or the secret vector.
  std::uint8_t* fixed = nullptr;
  std::size_t fixed_len = 0;
  SecretBytes* vec = nullptr;
  std::size_t depth = 0;  // Skip: open containers of an ignored value
};

// Receives the reader's callbacks and fills record_ as they arrive. A false return from any
// callback stops the parse, with error_ holding the reason, and the top of stack_ decides what
// each incoming value means.
class RecordDecoder {
public:
  explicit RecordDecoder(std::span<const std::uint8_t> input) : input_(input) {}

  // The reader's event interface.
  bool null() { return value(Event{Event::Null}); }
  bool boolean(bool v) {
    Event e{Event::Bool};
    e.b = v;
    return value(e);
  }
  bool number_integer(json::number_integer_t v) {
    Event e{Event::Int};
    e.i = v;
    return value(e);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Event e{Event::UInt};
    e.u = v;
    return value(e);
  }
  // The number's source text is ignored; only its value is used.
  bool number_float(json::number_float_t v, const json::string_t&) {
    Event e{Event::Float};
    e.f = v;
    return value(e);
  }
  bool string(json::string_t& v) {
    Event e{Event::String};
    e.s = &v;
    return value(e);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return value(Event{Event::Object}); }
  bool start_array(std::size_t) { return value(Event{Event::Array}); }
  bool key(json::string_t& name);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t position, const std::string& last_token, const json::exception& ex);

  IdentityRecord& record() { return record_; }
  const std::string& error() const { return error_; }

private:
  bool value(const Event& e);
  bool assign(Frame& frame, std::size_t index, const Event& e);
  bool begin_struct(Shape shape, void* target, const Event& e);
  bool skip(const Event& e);
  template <typename T>
  bool unsigned_value(T& out, const Event& e, const char* expected, bool reveal);

  // The first callback to fail stops the parse, so its text is the one reported.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // reveal is turned off only for values inside secret_bytes.
  bool type_error(const Event& e, const char* expected, bool reveal = true) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(e, reveal), expected));
  }

  std::span<const std::uint8_t> input_;
  IdentityRecord record_;
  std::vector<Frame> stack_;
  std::string error_;
};

// A struct may come as an object keyed by name or as an array in table order. The frame kind
// records which, and any scalar is a type error naming the struct.
bool RecordDecoder::begin_struct(Shape shape, void* target, const Event& e) {
  if (!e.starts_container()) return type_error(e, struct_name(shape));
  Frame f{e.kind == Event::Object ? Frame::StructObject : Frame::StructArray};
  f.shape = shape;
  f.target = target;
  stack_.push_back(f);
  return true;
}

// A scalar needs no further handling. A container opens a Skip frame at depth 1, which absorbs
// everything up to its matching end.
bool RecordDecoder::skip(const Event& e) {
  if (e.starts_container()) {
    Frame f{Frame::Skip};
    f.depth = 1;
    stack_.push_back(f);
  }
  return true;
}

template <typename T>
bool RecordDecoder::unsigned_value(T& out, const Event& e, const char* expected, bool reveal) {
  // Example: 70000 given for a u16 fails with "invalid value: integer `70000`, expected u16".
  // Floats, strings and containers are type errors instead.
  constexpr auto max = std::numeric_limits<T>::max();
  if (e.kind == Event::UInt) {
    if (e.u > max) {
      return fail(reveal ? fmt::format("invalid value: integer `{}`, expected {}", e.u, expected)
                         : fmt::format("invalid value: integer, expected {}", expected));
    }
    out = static_cast<T>(e.u);
    return true;
  }
  if (e.kind == Event::Int) {
    // The reader reports "-0" here as well.
    if (e.i < 0 || static_cast<std::uint64_t>(e.i) > max) {
      return fail(reveal ? fmt::format("invalid value: integer `{}`, expected {}", e.i, expected)
                         : fmt::format("invalid value: integer, expected {}", expected));
    }
    // e.i is known here to be between 0 and max, so the cast keeps its value.
    out = static_cast<T>(e.i);
    return true;
  }
  return type_error(e, expected, reveal);
}

// `index` is the field's row in its table above; the targets below follow
// those rows.
bool RecordDecoder::assign(Frame& frame, std::size_t index, const Event& e) {
  // All three casts are made, but each field type belongs to one table only, so each case uses
  // just the pointer that matches frame.shape. String is the exception and is resolved by shape in
  // string_target.
  const Field& field = fields_of(frame.shape)[index];
  auto* rec = static_cast<IdentityRecord*>(frame.target);
  auto* ident = static_cast<SerializableIdentity*>(frame.target);
  auto* ref = static_cast<SecretReference*>(frame.target);

  auto string_target = [&]() -> std::string& {
    if (frame.shape == Shape::Record) return index == 0 ? rec->display_name : rec->created_at;
    return index == 0 ? ref->backend : ref->locator;
  };
  // Pushing onto stack_ may reallocate it and invalidate the frame reference. The Bytes frame
  // itself holds raw pointers into the struct being filled.
  auto bytes_frame = [&](std::uint8_t* fixed, std::size_t len, SecretBytes* vec) {
    Frame f{Frame::Bytes};
    f.fixed = fixed;
    f.fixed_len = len;
    f.vec = vec;
    stack_.push_back(f);  // `frame` is not used after this
    return true;
  };

  switch (field.type) {
    case FieldType::String:
      if (e.kind != Event::String) return type_error(e, "a string");
      string_target() = *e.s;
      return true;
    case FieldType::Bool:
      if (e.kind != Event::Bool) return type_error(e, "a boolean");
      ident->single_device = e.b;
      return true;
    case FieldType::U16: {
      std::uint16_t& out = index == 2 ? ident->threshold : index == 3 ? ident->total_shares : ident->share_index;
      return unsigned_value(out, e, "u16", true);
    }
    case FieldType::U32: return unsigned_value(rec->schema_version, e, "u32", true);
    case FieldType::Color:
      if (e.kind != Event::Array) return type_error(e, "an array of length 3");
      return bytes_frame(rec->avatar_color.data(), rec->avatar_color.size(), nullptr);
    case FieldType::GroupKey:
      if (e.kind != Event::Array) return type_error(e, "an array of length 32");
      return bytes_frame(ident->group_public_key.data(), ident->group_public_key.size(), nullptr);
    case FieldType::SecretVec:
      if (e.kind != Event::Array) return type_error(e, "a sequence", false);
      // The secret vector grows one element at a time with no length rule, unlike the fixed arrays
      // that end_array checks.
      ident->secret_bytes.clear();
      return bytes_frame(nullptr, 0, &ident->secret_bytes);
    case FieldType::Identity: return begin_struct(Shape::Identity, &rec->threshold_identity, e);
    case FieldType::ReferenceOrNull:
      // null empties the optional. A container emplaces a fresh reference and decodes into it.
      if (e.kind == Event::Null) {
        rec->secret_ref.reset();
        return true;
      }
      if (!e.starts_container()) return type_error(e, "struct SecretReference");
      rec->secret_ref.emplace();
      return begin_struct(Shape::Reference, &*rec->secret_ref, e);
  }
  __builtin_trap();
}

bool RecordDecoder::value(const Event& e) {
  // An empty stack means the document's top value, which has to be the record.
  if (stack_.empty()) return begin_struct(Shape::Record, &record_, e);
  Frame& top = stack_.back();
  switch (top.kind) {
    case Frame::Skip:
      if (e.starts_container()) ++top.depth;
      return true;
    case Frame::StructObject: {
      // Clearing pending as it is read lets each key admit exactly one value.
      const int index = std::exchange(top.pending, kNoField);
      if (index == kIgnored) return skip(e);
      if (index < 0) __builtin_trap();  // the reader gives a key before every member value
      return assign(top, static_cast<std::size_t>(index), e);
    }
    case Frame::StructArray: {
      // In array form, an element's index is its table row. For example, element 4 of a record
      // array is schema_version.
      const std::size_t index = top.count++;
      // Surplus elements are counted and refused when the array ends.
      if (index >= fields_of(top.shape).size()) return skip(e);
      return assign(top, index, e);
    }
    case Frame::Bytes: {
      const std::size_t index = top.count++;
      // The secret vector accepts any count. Each element must fit in a u8, and its value never
      // appears in an error text.
      if (top.vec != nullptr) {
        std::uint8_t b = 0;
        if (!unsigned_value(b, e, "u8", false)) return false;
        top.vec->push_back(b);
        return true;
      }
      // Surplus elements of a fixed array are skipped but still counted, so end_array can report
      // the true length, such as 4 for the 3-byte colour.
      if (index >= top.fixed_len) return skip(e);
      return unsigned_value(top.fixed[index], e, "u8", true);
    }
  }
  __builtin_trap();
}

bool RecordDecoder::key(json::string_t& name) {
  Frame& top = stack_.back();
  if (top.kind == Frame::Skip) return true;
  if (top.kind != Frame::StructObject) __builtin_trap();
  const auto fields = fields_of(top.shape);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (name != fields[i].name) continue;
    // Example: a second "threshold" key finds bit 1u << 2 already set and fails with "duplicate
    // field `threshold`". Unknown keys are not tracked and may repeat.
    const unsigned bit = 1u << i;
    if ((top.seen & bit) != 0) return fail(fmt::format("duplicate field `{}`", fields[i].name));
    top.seen |= bit;
    top.pending = static_cast<int>(i);
    return true;
  }
  top.pending = kIgnored;
  return true;
}

bool RecordDecoder::end_object() {
  Frame& top = stack_.back();
  if (top.kind == Frame::Skip) {
    if (--top.depth == 0) stack_.pop_back();
    return true;
  }
  if (top.kind != Frame::StructObject) __builtin_trap();
  const auto fields = fields_of(top.shape);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Example: an identity object without share_index fails with "missing field `share_index`".
    // created_at, secret_ref and secret_bytes may be absent.
    if (fields[i].required && (top.seen & (1u << i)) == 0) {
      return fail(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  stack_.pop_back();
  return true;
}

bool RecordDecoder::end_array() {
  Frame& top = stack_.back();
  switch (top.kind) {
    case Frame::Skip:
      if (--top.depth == 0) stack_.pop_back();
      return true;
    case Frame::StructArray: {
      const auto fields = fields_of(top.shape);
      const std::size_t n = fields.size();
      // Only an optional last value may be left out.
      const bool complete = top.count == n || (top.count + 1 == n && !fields[n - 1].required);
      if (!complete) {
        return fail(
            fmt::format("invalid length {}, expected {} with {} elements", top.count, struct_name(top.shape), n));
      }
      stack_.pop_back();
      return true;
    }
    case Frame::Bytes:
      // Fixed arrays must hold exactly their length, for example 32 for the group key. The secret
      // vector has no length rule.
      if (top.vec == nullptr && top.count != top.fixed_len) {
        return fail(fmt::format("invalid length {}, expected an array of length {}", top.count, top.fixed_len));
      }
      stack_.pop_back();
      return true;
    case Frame::StructObject: break;
  }
  __builtin_trap();
}

// position counts bytes up to where the reader stopped.
bool RecordDecoder::parse_error(std::size_t position, const std::string& last_token, const json::exception& ex) {
  std::string text = reader_text(ex);
  // The token the reader stopped in may be part of the secret.
  const std::string last_read = fmt::format("; last read: '{}'", last_token);
  // Only that exact segment is removed, so the rest of the reader's text, including its position,
  // is kept.
  if (auto at = text.find(last_read); at != std::string::npos) text.erase(at, last_read.size());
  // For id 406, the reader's text is replaced entirely by a line and column computed from
  // position, which quotes no token.
  if (ex.id == 406) {
    const LineColumn at = line_column(input_, position);
    text = fmt::format("number out of range at line {}, column {}", at.line, at.column);
  }
  return fail(std::move(text));
}

// ---------------------------------------------------------------- writer --

class PrettyWriter {
public:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Each item starts on a new line, indented two spaces for each open container.
  void line() {
    raw("\n");
    for (int i = 0; i < depth_; ++i) raw("  ");
  }
  // first_ lets the container's first item skip the comma.
  void open(char c) {
    raw(std::string_view(&c, 1));
    ++depth_;
    first_ = true;
  }
  // A container closed with no items would print its brackets on separate lines. byte_array avoids
  // that by writing "[]".
  void close(char c) {
    --depth_;
    line();
    raw(std::string_view(&c, 1));
    first_ = false;
  }
  void next() {
    if (!first_) raw(",");
    first_ = false;
    line();
  }
  void key(std::string_view k) {
    next();
    raw("\"");
    raw(k);
    raw("\": ");
  }
  // Strings are escaped by the JSON writer; it refuses text that is not UTF-8.
  void string(const std::string& s) {
    // dump throws json::exception on text that is not UTF-8, and to_pretty_json turns that into an
    // InvalidData failure.
    const std::string quoted = json(s).dump();
    raw(quoted);
  }
  template <typename Bytes>
  void byte_array(const Bytes& bytes) {
    if (bytes.empty()) {
      raw("[]");
      return;
    }
    open('[');
    for (const std::uint8_t b : bytes) {
      next();
      // Digits go straight into the wiped buffer: these may be secret bytes.
      if (b >= 100) out_.push_back(static_cast<std::uint8_t>('0' + b / 100));
      if (b >= 10) out_.push_back(static_cast<std::uint8_t>('0' + b / 10 % 10));
      out_.push_back(static_cast<std::uint8_t>('0' + b % 10));
    }
    close(']');
  }
  // Goes through a temporary fmt string and is used only for counts and the schema version.
  void number(std::uint64_t v) { raw(fmt::format("{}", v)); }
  void boolean(bool v) { raw(v ? "true" : "false"); }

  SecretBytes take() { return std::move(out_); }

private:
  // All output accumulates here and leaves only through take.
  SecretBytes out_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

// Decodes in three stages: the event reader driving the decoder, a scan for a NUL the reader
// stopped at, then the schema_version check, which accepts only 1 and 2.
std::expected<IdentityRecord, IdentityError> decode_identity_record(std::span<const std::uint8_t> bytes) {
  // The reader would skip a byte-order mark; a record never starts with one.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return std::unexpected(identity_error::Json{"expected value at line 1, column 1"});
  }
  RecordDecoder decoder(bytes);
  const char* begin = reinterpret_cast<const char*>(bytes.data());
  bool ok = false;
  try {
    // A callback that refuses a value, or parse_error, leaves its text in the decoder. A
    // json::exception escaping the reader is reported with its own text, minus the tag.
    ok = json::sax_parse(begin, begin + bytes.size(), &decoder);
  } catch (const json::exception& e) {
    return std::unexpected(identity_error::Json{reader_text(e)});
  }
  if (!ok) return std::unexpected(identity_error::Json{decoder.error()});
  // The reader ends its input at a NUL byte. Anywhere else in a document
  // one is a syntax error, so after a successful parse the first NUL is
  // where the reader stopped, and what follows it was never looked at.
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (nul != bytes.end()) {
    // The column includes the NUL itself. A NUL at byte index 10 of the first line gives count 11
    // and column 11.
    const LineColumn at = line_column(bytes, static_cast<std::size_t>(nul - bytes.begin()) + 1);
    return std::unexpected(identity_error::Json{fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - invalid literal; expected end of input",
        at.line, at.column)});
  }
  IdentityRecord& record = decoder.record();
  // The version is checked only after a complete decode, so syntax and field errors take
  // precedence over an unknown version.
  if (record.schema_version != 1 && record.schema_version != 2) {
    return std::unexpected(identity_error::UnknownSchema{record.schema_version});
  }
  return std::move(record);
}

std::expected<IdentityRecord, ServiceClientError> parse_identity_record(std::span<const std::uint8_t> bytes) {
  auto record = decode_identity_record(bytes);
  // Same decode, with its error converted for callers that expect a ServiceClientError.
  if (!record) return std::unexpected(ServiceClientError::from_identity_error(record.error()));
  return std::move(*record);
}

// Writes fields in table order. created_at is always written, while secret_bytes is left out when
// empty and secret_ref when absent, both of which the decoder accepts as missing.
std::expected<SecretBytes, IoFailure> to_pretty_json(const IdentityRecord& r) {
  PrettyWriter w;
  try {
    w.open('{');
    w.key("display_name");
    w.string(r.display_name);
    w.key("avatar_color");
    w.byte_array(r.avatar_color);
    w.key("threshold_identity");
    {
      const SerializableIdentity& t = r.threshold_identity;
      w.open('{');
      w.key("single_device");
      w.boolean(t.single_device);
      w.key("group_public_key");
      w.byte_array(t.group_public_key);
      w.key("threshold");
      w.number(t.threshold);
      w.key("total_shares");
      w.number(t.total_shares);
      w.key("share_index");
      w.number(t.share_index);
      if (!t.secret_bytes.empty()) {
        w.key("secret_bytes");
        w.byte_array(t.secret_bytes);
      }
      w.close('}');
    }
    w.key("created_at");
    w.string(r.created_at);
    w.key("schema_version");
    w.number(r.schema_version);
    if (r.secret_ref) {
      w.key("secret_ref");
      w.open('{');
      w.key("backend");
      w.string(r.secret_ref->backend);
      w.key("locator");
      w.string(r.secret_ref->locator);
      w.close('}');
    }
    w.close('}');
  } catch (const json::exception& e) {
    // The only json::exception source here is string on non-UTF-8 text. The partly built buffer
    // goes away with w.
    return std::unexpected(IoFailure(ErrorKind::InvalidData, reader_text(e)));
  }
  return w.take();
}

}  // namespace vemo::identity

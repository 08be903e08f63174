/*
 * Encodes the received-file service's request and reply payloads, and decodes replies and bare
 * entries, in a compact binary form: little-endian base-128 varints, 0/1 bool and option bytes,
 * bounded enum indices, length-prefixed UTF-8 text and length-prefixed 16-byte ids. Decoding goes
 * through a Reader that walks a borrowed byte view with one cursor. Each read either advances the
 * cursor or returns a Malformed error holding the offset where that value began. read_entry and
 * decode_response call the Reader in wire order, and put_entry and the encode functions write
 * fields in that same order. Both decode entry points reject a payload with bytes left over.
 */
#include "received_file/codec.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vemo::launcher::received_file {

namespace {

using Error = ReceivedFileError;

template <typename T>
using Result = std::expected<T, Error>;

// Varint widths: at most `max_bytes` bytes, and the last allowed byte may
// hold only the bits that still fit the type.
struct Width {
  unsigned max_bytes;
  std::uint8_t last_byte_max;
};
// Each bound follows from bits per byte: a u16 gets 14 bits from two bytes, leaving 2 bits (max 3)
// for the third. A u32 gets 28 bits from four, leaving 4 bits (max 15). A u64 gets 63 bits from
// nine, leaving 1 bit (max 1).
constexpr Width kU16{3, 3};
constexpr Width kU32{5, 15};
constexpr Width kU64{10, 1};

// Holds no copy of the bytes, so the viewed buffer must outlive the Reader and any views it
// returns.
class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Accepts overlong forms such as 81 00 for 1. Example: c8 01 gives 0x48 | (1 << 7) = 200.
  Result<std::uint64_t> varint(Width w) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < w.max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return fail(start, "varint runs past the end");
      const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
      // Every last_byte_max is below 0x80, so this check also rejects a continuation bit on the
      // final allowed byte.
      if (i + 1 == w.max_bytes && b > w.last_byte_max) return fail(start, "varint overflows its type");
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    // Unreachable: the last byte's bound leaves no continuation bit.
    return fail(start, "varint does not end");
  }
  Result<std::uint16_t> u16() {
    auto v = varint(kU16);
    if (!v) return std::unexpected(v.error());
    // The Width bound keeps the value within 16 bits, so the cast drops nothing.
    return static_cast<std::uint16_t>(*v);
  }
  Result<std::uint32_t> u32() {
    auto v = varint(kU32);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::uint64_t> u64() { return varint(kU64); }

  // An enumeration index below `count`.
  Result<std::uint32_t> index(std::uint32_t count) {
    const std::size_t start = pos_;
    auto v = u32();
    if (!v) return v;
    if (*v >= count) return fail(start, fmt::format("variant index {} out of range", *v));
    return v;
  }
  Result<bool> boolean() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return fail(pos_ - 1, fmt::format("bool byte {:#04x}", *b));
    return *b == 1;
  }
  // The option byte: true when a value follows.
  Result<bool> present() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return fail(pos_ - 1, fmt::format("option byte {:#04x}", *b));
    return *b == 1;
  }
  Result<std::string_view> bytes_of_length() {
    const std::size_t start = pos_;
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // Compares against the bytes remaining rather than adding to pos_, so a length near 2^64
    // cannot wrap the sum.
    if (*n > bytes_.size() - pos_) return fail(start, "length runs past the end");
    std::string_view out = bytes_.substr(pos_, *n);
    pos_ += *n;
    return out;
  }
  Result<std::string> text() {
    const std::size_t start = pos_;
    auto b = bytes_of_length();
    if (!b) return std::unexpected(b.error());
    if (!vemo::text::is_valid_utf8(*b)) return fail(start, "text is not UTF-8");
    return std::string(*b);
  }
  Result<Id> id() {
    const std::size_t start = pos_;
    auto b = bytes_of_length();
    if (!b) return std::unexpected(b.error());
    // The length prefix must be exactly 16. Any other size is Malformed, even if enough bytes
    // follow.
    if (b->size() != 16) return fail(start, fmt::format("id of {} bytes", b->size()));
    Id out;
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>((*b)[i]);
    return out;
  }
  // Succeeds only when every byte has been consumed.
  Result<void> end() const {
    if (pos_ != bytes_.size()) return fail(pos_, fmt::format("{} trailing bytes", bytes_.size() - pos_));
    return {};
  }

private:
  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail(pos_, "value runs past the end");
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  static std::unexpected<Error> fail(std::size_t offset, std::string what) {
    return std::unexpected(Error(error::Malformed{offset, std::move(what)}));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Declares both var##_r and var in the enclosing scope, so one scope cannot use the same name
// twice. Reusing n in read_entry works only because each use sits in its own if-block.
#define VEMO_TRY(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// Wire order is two ids, choice (below 2), optional u64 number, optional tagged number (tag below
// 6, then u64), and optional mount (text, then bool). Each optional is preceded by its option
// byte.
Result<ReceivedFileEntry> read_entry(Reader& r) {
  ReceivedFileEntry e;
  VEMO_TRY(first, r.id());
  VEMO_TRY(second, r.id());
  VEMO_TRY(choice, r.index(2));
  e.first_id = first;
  e.second_id = second;
  e.choice = choice;
  VEMO_TRY(has_number, r.present());
  if (has_number) {
    VEMO_TRY(n, r.u64());
    e.number = n;
  }
  VEMO_TRY(has_tagged, r.present());
  if (has_tagged) {
    VEMO_TRY(tag, r.index(6));
    VEMO_TRY(n, r.u64());
    e.tagged_number = ReceivedFileEntry::TaggedNumber{tag, n};
  }
  VEMO_TRY(has_mount, r.present());
  if (has_mount) {
    VEMO_TRY(path, r.text());
    VEMO_TRY(flag, r.boolean());
    e.mount = ReceivedFileEntry::Mount{std::move(path), flag};
  }
  return e;
}

#undef VEMO_TRY

// Writes the byte length as a varint, then the raw bytes.
void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out += s;
}

void put_id(std::string& out, const Id& id) {
  // 0x10 is the one-byte varint for 16, the id length prefix that Reader::id requires.
  out += '\x10';
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
}

// Mirrors read_entry field for field. Each optional writes a 0/1 option byte and writes its body
// only when present.
void put_entry(std::string& out, const ReceivedFileEntry& e) {
  put_id(out, e.first_id);
  put_id(out, e.second_id);
  put_varint(out, e.choice);
  out += e.number ? '\x01' : '\x00';
  if (e.number) put_varint(out, *e.number);
  out += e.tagged_number ? '\x01' : '\x00';
  if (e.tagged_number) {
    put_varint(out, e.tagged_number->tag);
    put_varint(out, e.tagged_number->value);
  }
  out += e.mount ? '\x01' : '\x00';
  if (e.mount) {
    put_text(out, e.mount->path);
    out += e.mount->flag ? '\x01' : '\x00';
  }
}

}  // namespace

// Returns a static string naming the enumerator.
const char* refusal_name(RefusalCode code) {
  switch (code) {
    case RefusalCode::UnsupportedVersion: return "UnsupportedVersion";
    case RefusalCode::InvalidRequest: return "InvalidRequest";
    case RefusalCode::InvalidLink: return "InvalidLink";
    case RefusalCode::Collision: return "Collision";
    case RefusalCode::NotFound: return "NotFound";
    case RefusalCode::LimitReached: return "LimitReached";
    case RefusalCode::FrameTooLarge: return "FrameTooLarge";
    case RefusalCode::Internal: return "Internal";
  }
  // A code outside the table cannot be decoded, so it cannot get here.
  __builtin_trap();
}

// Writes the shortest form, low 7 bits first, setting 0x80 on every byte but the last. Example:
// 300 becomes ac 02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::expected<std::string, ReceivedFileError> encode_request(const ReceivedFileRequest& request) {
  std::string out;
  put_varint(out, request.version);
  // The variant's index is the operation's tag on the wire.
  put_varint(out, request.op.index());
  if (const auto* admit = std::get_if<ReceivedFileRequest::Admit>(&request.op)) {
    // Only the Admit link is checked before writing, and a failure returns Unencodable instead of
    // producing bytes.
    if (!vemo::text::is_valid_utf8(admit->link)) {
      return std::unexpected(ReceivedFileError(error::Unencodable{"link is not UTF-8"}));
    }
    put_text(out, admit->link);
  } else if (const auto* a = std::get_if<ReceivedFileRequest::IdPair1>(&request.op)) {
    put_id(out, a->first);
    put_id(out, a->second);
  } else {
    // With three alternatives, anything that is neither Admit nor IdPair1 is IdPair2.
    const auto& b = std::get<ReceivedFileRequest::IdPair2>(request.op);
    put_id(out, b.first);
    put_id(out, b.second);
  }
  return out;
}

std::string encode_response(const ReceivedFileResponse& response) {
  std::string out;
  put_varint(out, response.version);
  put_varint(out, response.reply.index());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ReceivedFileResponse::Admitted>) {
          out += v.admitted_flag ? '\x01' : '\x00';
          put_entry(out, v.entry);
        } else if constexpr (std::is_same_v<T, ReceivedFileResponse::EntryOnly>) {
          put_entry(out, v.entry);
        } else {
          // Written as an unbounded varint. decode_response accepts only codes below 8.
          put_varint(out, static_cast<std::uint32_t>(v.code));
        }
      },
      response.reply);
  return out;
}

// Reads only an entry, with no version, reply index or flag before it.
std::expected<ReceivedFileEntry, ReceivedFileError> decode_entry(std::string_view payload) {
  Reader r(payload);
  auto e = read_entry(r);
  if (!e) return e;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return e;
}

std::expected<ReceivedFileResponse, ReceivedFileError> decode_response(std::string_view payload) {
  Reader r(payload);
  auto version = r.u16();
  if (!version) return std::unexpected(version.error());
  auto tag = r.index(3);
  if (!tag) return std::unexpected(tag.error());
  using Reply = decltype(ReceivedFileResponse::reply);
  // Left empty until one branch below fills it, so every path that reaches the return has set it.
  std::optional<Reply> reply;
  if (*tag == 0) {
    auto flag = r.boolean();
    if (!flag) return std::unexpected(flag.error());
    auto entry = read_entry(r);
    if (!entry) return std::unexpected(entry.error());
    reply.emplace(ReceivedFileResponse::Admitted{*flag, std::move(*entry)});
  } else if (*tag == 1) {
    auto entry = read_entry(r);
    if (!entry) return std::unexpected(entry.error());
    reply.emplace(ReceivedFileResponse::EntryOnly{std::move(*entry)});
  } else {
    // The bound of 8 matches RefusalCode's enumerator count, so the cast below always names one of
    // them.
    auto code = r.index(8);
    if (!code) return std::unexpected(code.error());
    reply.emplace(ReceivedFileResponse::Refused{static_cast<RefusalCode>(*code)});
  }
  // Checked after the whole reply is read, so trailing bytes fail even when every field was valid.
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return ReceivedFileResponse{*version, std::move(*reply)};
}

}  // namespace vemo::launcher::received_file

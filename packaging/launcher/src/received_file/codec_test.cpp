/*
 * Tests the codec through its public functions. These checks cover byte-exact request encodings
 * and a table of reply payloads accepted or rejected near each bound. They also check field values
 * after decoding, and round trips through encode_response, decode_response and decode_entry. Byte
 * strings are assembled from small helpers that build ids, bare entries and entries carrying a
 * mount.
 */
#include "received_file/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo::launcher::received_file {
namespace {

using Response = ReceivedFileResponse;

// A one-byte length prefix, valid only for len below 128, followed by len copies of fill.
std::string id_bytes(char fill, std::size_t len = 16) {
  return std::string(1, static_cast<char>(len)) + std::string(len, fill);
}

// An entry with both ids, choice 0, and no optional field: the smallest
// well-formed entry, which rows extend or break.
const std::string kIds = id_bytes('A') + id_bytes('B');
// The four zero bytes are choice 0 followed by three absent-option bytes.
const std::string kBareEntry = kIds + std::string("\x00\x00\x00\x00", 4);

// Version 1, reply index 0 (Admitted), and admitted flag 1, followed by the entry.
std::string admitted_with(const std::string& entry) { return std::string("\x01\x00\x01", 3) + entry; }
std::string mount_entry(const std::string& path_field) {
  // Choice 0, no number, no tagged number, and mount present, then the caller's length-prefixed
  // path, then mount flag 0.
  return kIds + std::string("\x00\x00\x00\x01", 4) + path_field + std::string("\x00", 1);
}

TEST(ReceivedFileCodec, AdmitRequestBytes) {
  ReceivedFileRequest r;
  r.op = ReceivedFileRequest::Admit{"abc"};
  auto bytes = encode_request(r);
  ASSERT_TRUE(bytes);
  // Version 1, operation index 0 (Admit), and length 3, followed by the text.
  EXPECT_EQ(*bytes, std::string("\x01\x00\x03"
                                "abc",
                                6));

  // Lengths take the shortest form: 200 is two bytes, 16384 three.
  r.op = ReceivedFileRequest::Admit{std::string(200, 'x')};
  // 200 is 0xc8: the low 7 bits 0x48 with the continuation bit set, then 1.
  EXPECT_EQ(encode_request(r)->substr(0, 4), std::string("\x01\x00\xc8\x01", 4));
  r.op = ReceivedFileRequest::Admit{std::string(16384, 'x')};
  // 16384 is 2^14, so two zero groups carry continuation bits and 01 ends it. The total is 5
  // header bytes plus 16384.
  EXPECT_EQ(encode_request(r)->substr(0, 5), std::string("\x01\x00\x80\x80\x01", 5));
  EXPECT_EQ(encode_request(r)->size(), 16389u);

  r.op = ReceivedFileRequest::Admit{"\xff"};
  // A lone 0xff byte is not valid UTF-8.
  EXPECT_TRUE(encode_request(r).error().is<error::Unencodable>());
}

TEST(ReceivedFileCodec, OtherOperationsCarryTwoIds) {
  Id a{}, b{};
  a.fill(1);
  b.fill(2);
  ReceivedFileRequest r;
  r.version = 300;
  r.op = ReceivedFileRequest::IdPair2{a, b};
  // 300 encodes as ac 02. IdPair2 is operation index 2.
  EXPECT_EQ(*encode_request(r), std::string("\xac\x02\x02", 3) + id_bytes('\x01') + id_bytes('\x02'));
}

TEST(ReceivedFileCodec, DecodeTable) {
  struct Row {
    const char* name;
    std::string bytes;
    bool ok;
    std::uint16_t version = 1;
  };
  // Reply index 2 (Refused) with code 4 (NotFound).
  const std::string refused_not_found("\x02\x04", 2);
  // Version is checked only for ok rows. 7f | 7f<<7 | 3<<14 is 65535, the largest u16. In the
  // fifth-byte-15 row, the varint itself fits but the code exceeds 7, so the range check rejects
  // it. Nine ff bytes then 01 give 2^64-1. Ten 0x80 bytes fail because the tenth exceeds 1.
  const Row rows[] = {
      {"refused", "\x01" + refused_not_found, true},
      {"empty payload", "", false},
      {"u16 of three bytes, last 3", "\xff\xff\x03" + refused_not_found, true, 0xffff},
      {"u16 of three bytes, last 4", "\xff\xff\x04" + refused_not_found, false},
      {"u16 that does not end in three", std::string("\x80\x80\x80\x00", 4) + refused_not_found, false},
      {"u16 overlong is accepted", std::string("\x81\x00", 2) + refused_not_found, true},
      {"u16 cut short", "\x81", false},
      {"u32 index overlong to five bytes", std::string("\x01\x82\x80\x80\x80\x00\x04", 7), true},
      {"u32 code with fifth byte 15 is a code beyond the table", std::string("\x01\x02\x84\x80\x80\x80\x0f", 7), false},
      {"u32 index with fifth byte 16", std::string("\x01\x82\x80\x80\x80\x10\x04", 7), false},
      {"u32 code of five bytes, value 4", std::string("\x01\x02\x84\x80\x80\x80\x00", 7), true},
      {"u32 code with fifth byte 16", std::string("\x01\x02\x84\x80\x80\x80\x10", 7), false},
      {"u64 of ten bytes, last 1",
       admitted_with(kIds + std::string("\x00\x01", 2) + std::string(9, '\xff') + std::string("\x01\x00\x00", 3)),
       true},
      {"u64 of ten bytes, last 2",
       admitted_with(kIds + std::string("\x00\x01", 2) + std::string(9, '\xff') + std::string("\x02\x00\x00", 3)),
       false},
      {"u64 that does not end in ten",
       admitted_with(kIds + std::string("\x00\x01", 2) + std::string(10, '\x80') + std::string("\x00\x00\x00", 3)),
       false},
      {"bare admitted entry", admitted_with(kBareEntry), true},
      {"bool byte 2", std::string("\x01\x00\x02", 3) + kBareEntry, false},
      {"option byte 2", admitted_with(kIds + std::string("\x00\x02", 2)), false},
      {"mount flag byte 2", admitted_with(kIds + std::string("\x00\x00\x00\x01\x01/\x02", 7)), false},
      {"trailing byte", "\x01" + refused_not_found + std::string(1, '\0'), false},
      {"trailing byte after an entry", admitted_with(kBareEntry + "x"), false},
      {"reply index 3", std::string("\x01\x03\x00", 3), false},
      {"refusal code 8", std::string("\x01\x02\x08", 3), false},
      {"refusal code 7", std::string("\x01\x02\x07", 3), true},
      {"choice 1", admitted_with(kIds + std::string("\x01\x00\x00\x00", 4)), true},
      {"choice 2", admitted_with(kIds + std::string("\x02\x00\x00\x00", 4)), false},
      {"tag 5", admitted_with(kIds + std::string("\x00\x00\x01\x05\x07\x00", 6)), true},
      {"tag 6", admitted_with(kIds + std::string("\x00\x00\x01\x06\x07\x00", 6)), false},
      {"id of 15 bytes", admitted_with(id_bytes('A', 15) + id_bytes('B') + std::string(4, '\0')), false},
      {"id of 17 bytes", admitted_with(id_bytes('A', 17) + id_bytes('B') + std::string(4, '\0')), false},
      {"text longer than what remains", admitted_with(mount_entry("\x05/ab")), false},
      {"text length of 2^64-1", admitted_with(mount_entry(std::string(9, '\xff') + "\x01")), false},
      {"text not UTF-8", admitted_with(mount_entry("\x03/\xc3(")), false},
      {"mount text", admitted_with(mount_entry("\x03/ab")), true},
      {"entry alone", "\x01\x01" + kBareEntry, true},
  };
  // Every rejected row must fail as Malformed, not as any other error kind.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = decode_response(r.bytes);
    EXPECT_EQ(got.has_value(), r.ok) << (got ? "decoded" : got.error().message());
    if (got && r.ok) {
      EXPECT_EQ(got->version, r.version);
    }
    if (!got) {
      EXPECT_TRUE(got.error().is<error::Malformed>()) << got.error().message();
    }
  }
}

TEST(ReceivedFileCodec, DecodedValues) {
  // Version 1, reply index 2 (Refused), and code 4.
  auto refused = decode_response(std::string("\x01\x02\x04", 3));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<Response::Refused>(refused->reply).code, RefusalCode::NotFound);
  EXPECT_STREQ(refusal_name(RefusalCode::NotFound), "NotFound");

  auto admitted = decode_response(admitted_with(mount_entry("\x03/ab")));
  ASSERT_TRUE(admitted);
  const auto& entry = std::get<Response::Admitted>(admitted->reply).entry;
  ASSERT_TRUE(entry.mount);
  EXPECT_EQ(entry.mount->path, "/ab");
  EXPECT_EQ(entry.first_id[0], 'A');
  EXPECT_EQ(entry.second_id[15], 'B');

  auto ten = decode_response(
      admitted_with(kIds + std::string("\x00\x01", 2) + std::string(9, '\xff') + std::string("\x01\x00\x00", 3)));
  ASSERT_TRUE(ten);
  // Nine 0xff bytes plus a final 01 cover all 64 bits.
  EXPECT_EQ(std::get<Response::Admitted>(ten->reply).entry.number, UINT64_MAX);
}

TEST(ReceivedFileCodec, RoundTrip) {
  // Sets every optional field, the largest tag (5), a non-ASCII UTF-8 path, and 2^63, which needs
  // a full ten-byte varint.
  ReceivedFileEntry full;
  full.first_id.fill(0xfe);
  full.second_id[3] = 0x80;
  full.choice = 1;
  full.number = 1ull << 63;
  full.tagged_number = ReceivedFileEntry::TaggedNumber{5, 16384};
  full.mount = ReceivedFileEntry::Mount{"/run/user/1000/vemo/fs/\xc3\xa9t\xc3\xa9", true};
  const Response responses[] = {
      {1, Response::Admitted{true, full}},
      {65535, Response::Admitted{false, ReceivedFileEntry{}}},
      {2, Response::EntryOnly{full}},
      {1, Response::Refused{RefusalCode::Internal}},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(r.reply.index());
    const std::string bytes = encode_response(r);
    auto back = decode_response(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  const std::string admitted = encode_response({1, Response::Admitted{true, full}});
  // version, reply index and flag are one byte each.
  auto entry = decode_entry(admitted.substr(3));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(*entry, full);
  // One trailing byte must make decode_entry fail.
  EXPECT_FALSE(decode_entry(admitted.substr(3) + std::string(1, '\0')));
}

}  // namespace
}  // namespace vemo::launcher::received_file

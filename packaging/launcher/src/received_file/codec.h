#pragma once
// The received-file service protocol, client side: one request, one reply,
// each a length-prefixed frame of the compact binary encoding (varints,
// strict bool and option bytes, enum indices, UTF-8 text, 16-byte ids).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "received_file/error.h"

namespace vemo::launcher::received_file {

// The bound on a frame's payload, both ways.
inline constexpr std::size_t kMaxFrame = 131072;

using Id = std::array<std::uint8_t, 16>;

struct ReceivedFileRequest {
  struct Admit {
    std::string link;
    friend bool operator==(const Admit&, const Admit&) = default;
  };
  // The service's other operations: this client never sends them, but can
  // encode them so the whole enumeration stays in step with the service.
  struct IdPair1 {
    Id first;
    Id second;
    friend bool operator==(const IdPair1&, const IdPair1&) = default;
  };
  struct IdPair2 {
    Id first;
    Id second;
    friend bool operator==(const IdPair2&, const IdPair2&) = default;
  };
  std::uint16_t version = 1;
  std::variant<Admit, IdPair1, IdPair2> op;
  friend bool operator==(const ReceivedFileRequest&, const ReceivedFileRequest&) = default;
};

enum class RefusalCode : std::uint32_t {
  UnsupportedVersion,
  InvalidRequest,
  InvalidLink,
  Collision,
  NotFound,
  LimitReached,
  FrameTooLarge,
  Internal,
};
const char* refusal_name(RefusalCode code);

struct ReceivedFileEntry {
  struct TaggedNumber {
    std::uint32_t tag;  // 0 to 5
    std::uint64_t value;
    friend bool operator==(const TaggedNumber&, const TaggedNumber&) = default;
  };
  struct Mount {
    std::string path;
    bool flag = false;
    friend bool operator==(const Mount&, const Mount&) = default;
  };
  Id first_id{};
  Id second_id{};
  std::uint32_t choice = 0;  // 0 or 1
  std::optional<std::uint64_t> number;
  std::optional<TaggedNumber> tagged_number;
  std::optional<Mount> mount;
  friend bool operator==(const ReceivedFileEntry&, const ReceivedFileEntry&) = default;
};

struct ReceivedFileResponse {
  struct Admitted {
    bool admitted_flag = false;
    ReceivedFileEntry entry;
    friend bool operator==(const Admitted&, const Admitted&) = default;
  };
  // An entry alone: a reply to some other request, never to an admission.
  struct EntryOnly {
    ReceivedFileEntry entry;
    friend bool operator==(const EntryOnly&, const EntryOnly&) = default;
  };
  struct Refused {
    RefusalCode code;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::uint16_t version = 1;
  std::variant<Admitted, EntryOnly, Refused> reply;
  friend bool operator==(const ReceivedFileResponse&, const ReceivedFileResponse&) = default;
};

std::expected<std::string, ReceivedFileError> encode_request(const ReceivedFileRequest& request);
std::expected<ReceivedFileResponse, ReceivedFileError> decode_response(std::string_view payload);
// One entry, which must take up the whole of `payload`.
std::expected<ReceivedFileEntry, ReceivedFileError> decode_entry(std::string_view payload);

// The encoder's own pieces, so a test (or a fake service) can write replies
// in exactly the form the service does.
void put_varint(std::string& out, std::uint64_t value);
std::string encode_response(const ReceivedFileResponse& response);

}  // namespace vemo::launcher::received_file

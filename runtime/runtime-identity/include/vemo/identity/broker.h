#pragma once
// The identity broker: answers describe and sign requests for one identity
// on a connected stream socket, so the peer can sign without the key.
#include <cstddef>
#include <expected>
#include <string>

#include "base/fd.h"
#include "vemo/identity/identity.h"
#include "vemo/identity/io_failure.h"

namespace vemo::identity {

// The largest request payload and reply body.
inline constexpr std::size_t kBrokerFrameLimit = 4'194'304;

inline constexpr std::uint8_t kBrokerDescribe = 1;
inline constexpr std::uint8_t kBrokerSign = 2;

// The identity's public side as compact JSON, keys in protocol order.
std::string describe_identity(const Identity& identity);

// Serves requests until the peer ends the stream (success) or a receive,
// send or size error ends the connection. Closes `fd` and drops (wipes)
// `identity` on every return.
std::expected<void, IoFailure> serve_identity_broker(UniqueFd fd, Identity identity);

}  // namespace vemo::identity

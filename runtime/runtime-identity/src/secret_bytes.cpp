/*
 * Zeroes and compares secret buffers through libsodium; wipe skips null or empty buffers, and
 * same_secret compares equal-length contents in constant time.
 */
#include "vemo/identity/secret_bytes.h"

#include <sodium.h>

namespace vemo::identity {

void wipe(void* p, std::size_t len) {
  if (p != nullptr && len > 0) sodium_memzero(p, len);
}

bool same_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vemo::identity

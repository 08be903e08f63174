#pragma once
// Memory for secret material. Every allocation is overwritten with zeros over
// its whole capacity before it goes back to the heap, so a vector that grows,
// is copied or is destroyed leaves no copy of a seed, an envelope or their
// hexadecimal text behind.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace vemo::identity {

// Zeroes `len` bytes at `p` in a way the compiler may not elide.
void wipe(void* p, std::size_t len);

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

// Bytes that may hold a secret: key files, Secret Service values, record
// files (which may carry an inline secret) and the records written back.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline std::span<const std::uint8_t> as_span(const SecretBytes& b) { return {b.data(), b.size()}; }

inline std::string_view as_text(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Length and content equal, compared without an early exit.
bool same_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vemo::identity

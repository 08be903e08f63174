/*
 * Gives the test process a fresh session keyring holding one "user" key, and reads back the key's
 * payload and the keyring's contents through keyctl, reporting failures as gtest failures rather
 * than aborting.
 */
#include "keyring.h"

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vemo::testing {

namespace {

// KEYCTL_READ into a buffer of the size the kernel reports.
std::string read_key(long serial) {
  // A first KEYCTL_READ with no buffer only reports the payload's length.
  const long size = ::syscall(SYS_keyctl, KEYCTL_READ, serial, nullptr, 0L);
  if (size < 0) return "(unreadable: " + std::string(std::strerror(errno)) + ")";
  std::string out(static_cast<std::size_t>(size), '\0');
  const long got = ::syscall(SYS_keyctl, KEYCTL_READ, serial, out.data(), size);
  if (got < 0) return "(unreadable: " + std::string(std::strerror(errno)) + ")";
  // The second read returns the payload's current length, which can exceed the buffer if the key
  // grew in between, so the copy is cut to what was allocated.
  out.resize(static_cast<std::size_t>(std::min(got, size)));
  return out;
}

}  // namespace

SessionKey::SessionKey(const std::string& description, const std::string& payload) {
  keyring_ = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
  if (keyring_ < 0) {
    ADD_FAILURE() << "joining a new session keyring: " << std::strerror(errno);
    return;
  }
  key_ = ::syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(), keyring_);
  if (key_ < 0) ADD_FAILURE() << "adding key " << description << ": " << std::strerror(errno);
}

std::string SessionKey::payload() const { return read_key(key_); }

std::size_t SessionKey::keyring_size() const {
  // A keyring reads as the serial numbers of the keys it holds.
  return read_key(keyring_).size() / sizeof(std::int32_t);
}

}  // namespace vemo::testing

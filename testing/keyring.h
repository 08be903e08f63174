#pragma once
// A key in a session keyring of the test's own, as a user's login session
// holds one: the test process joins a new session keyring, which every
// process it starts from then on inherits, and adds a "user" key to it.
#include <cstddef>
#include <string>

namespace vemo::testing {

class SessionKey {
public:
  SessionKey(const std::string& description, const std::string& payload);
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  // The key's payload as it is now.
  std::string payload() const;
  // How many keys the session keyring holds.
  std::size_t keyring_size() const;

private:
  long keyring_ = -1;
  long key_ = -1;
};

}  // namespace vemo::testing

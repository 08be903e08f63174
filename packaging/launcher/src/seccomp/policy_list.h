#pragma once
// The policy lists of package ids that the image ships (the JIT entitlement
// list, the untrusted-parsers list): one entry per line, "#" starts a
// comment, white space around an entry is trimmed, empty lines are ignored,
// and an entry ending in "*" matches every id that begins with the text
// before it. Every other entry must equal the id byte for byte.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace vemo::launcher::seccomp {

class PolicyList {
public:
  // Never fails: every line is either an entry or nothing. `text` must be
  // valid UTF-8 (white space is trimmed in the Unicode sense).
  static PolicyList parse(std::string_view text);

  bool matches(std::string_view package_id) const;

  struct Entry {
    std::string text;  // without the trailing "*" of a prefix entry
    bool prefix = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  const std::vector<Entry>& entries() const { return entries_; }

private:
  std::vector<Entry> entries_;
};

// A list of package ids: far below this.
inline constexpr std::size_t kMaxPolicyListSize = std::size_t{1} << 20;

// The list in the file at `path`; nothing when the file cannot be read, is
// not a regular file of at most kMaxPolicyListSize bytes or is not UTF-8.
std::optional<PolicyList> read_policy_list(const std::string& path);

// Where one policy list comes from.
struct PolicySource {
  std::string_view env_var;       // names the file instead, when set (to anything)
  std::string_view default_path;  // read otherwise
  std::string_view builtin;       // list text used when the file cannot be read
};

// The list the launcher applies: the file named by the environment or the
// default file, or the built-in list when that file cannot be read.
PolicyList load_policy_list(const PolicySource& source, const env::Env& env);

}  // namespace vemo::launcher::seccomp

#pragma once
// The seccomp baseline every sandboxed app runs under: a table of rules,
// each a system call, an optional argument condition and the errno the call
// then fails with; every call that no rule matches is allowed. bubblewrap
// installs the compiled program; the launcher never installs it itself.
#include <linux/filter.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seccomp/error.h"

namespace vemo::launcher::seccomp {

// The condition "(argument `arg` & mask) == value". A mask confined to the
// low 32 bits compares an argument that the kernel reads as a 32-bit value,
// whatever the caller put in the upper half of the register.
struct ArgMatch {
  unsigned arg = 0;
  std::uint64_t mask = 0;
  std::uint64_t value = 0;
  friend bool operator==(const ArgMatch&, const ArgMatch&) = default;
};

struct Rule {
  std::string_view syscall;
  std::optional<ArgMatch> when;  // none: the call always fails
  int error = 0;                 // the errno the call fails with
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The namespace flags that `clone` may not carry, in rule order.
extern const std::array<std::uint64_t, 8> kNamespaceFlags;

// One `clone` rule per flag: the flags argument masked with the flag equals
// the flag. Rules for one call are alternatives, so any one flag denies.
std::vector<Rule> clone_rules(std::span<const std::uint64_t> flags);

// The compiled baseline, as classic BPF instructions of 8 bytes each (code
// u16, jt u8, jf u8, k u32, little-endian) with no header: the layout
// bubblewrap reads from its --seccomp descriptor. With `allow_jit` the
// write-xor-execute rules are left out. Calls of a foreign architecture (and
// the x32 numbering on x86-64) kill the caller: no rule could apply to them.
std::expected<std::string, SeccompError> build_baseline(bool allow_jit);

// A program, in the host's own layout for seccomp(2), that hands every
// window-size change of a terminal (ioctl TIOCSWINSZ) to a supervisor
// through the kernel's notification listener and lets every other call
// through: the launcher carries those changes out for the sandbox, so that
// it knows which changes of the user's terminal were the app's. A kernel
// without notifications makes it fail.
std::expected<std::vector<sock_filter>, SeccompError> build_resize_notifier();

}  // namespace vemo::launcher::seccomp

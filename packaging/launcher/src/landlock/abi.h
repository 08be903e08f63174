#pragma once
// The Landlock kernel interface, written out under our own names. The
// distribution's kernel headers stop at ABI 3; the exec stage needs ABI 5
// (truncate, ioctl on devices, TCP ports) and ABI 6 (scoping), so the layout
// lives here.
#include <cstdint>

namespace vemo::launcher::landlock::abi {

// System call numbers: the same on x86-64 and aarch64 (the unified table).
inline constexpr long kSysCreateRuleset = 444;
inline constexpr long kSysAddRule = 445;
inline constexpr long kSysRestrictSelf = 446;

// landlock_create_ruleset(NULL, 0, kCreateRulesetVersion) returns the ABI.
inline constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;

inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;  // ABI 4

// Filesystem rights.
inline constexpr std::uint64_t kFsExecute = 1ull << 0;
inline constexpr std::uint64_t kFsWriteFile = 1ull << 1;
inline constexpr std::uint64_t kFsReadFile = 1ull << 2;
inline constexpr std::uint64_t kFsReadDir = 1ull << 3;
inline constexpr std::uint64_t kFsRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kFsRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kFsMakeChar = 1ull << 6;
inline constexpr std::uint64_t kFsMakeDir = 1ull << 7;
inline constexpr std::uint64_t kFsMakeReg = 1ull << 8;
inline constexpr std::uint64_t kFsMakeSock = 1ull << 9;
inline constexpr std::uint64_t kFsMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kFsMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kFsMakeSym = 1ull << 12;
inline constexpr std::uint64_t kFsRefer = 1ull << 13;     // ABI 2
inline constexpr std::uint64_t kFsTruncate = 1ull << 14;  // ABI 3
inline constexpr std::uint64_t kFsIoctlDev = 1ull << 15;  // ABI 5

// Network rights (ABI 4).
inline constexpr std::uint64_t kNetBindTcp = 1ull << 0;
inline constexpr std::uint64_t kNetConnectTcp = 1ull << 1;

// What a domain can be scoped to (ABI 6): connecting to abstract Unix
// sockets, and sending signals, only within the domain.
inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;

// struct landlock_ruleset_attr up to ABI 6. A kernel of an older ABI takes
// the longer struct as long as the fields it does not know are zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;  // ABI 6
};

// struct landlock_path_beneath_attr: packed in the kernel's ABI.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
static_assert(sizeof(PathBeneathAttr) == 12);

// struct landlock_net_port_attr.
struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};
static_assert(sizeof(NetPortAttr) == 16);

}  // namespace vemo::launcher::landlock::abi

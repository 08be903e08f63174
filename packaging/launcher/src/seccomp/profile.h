#pragma once
// Which seccomp profile a package gets. A manifest may ask for the JIT
// profile, but only the image's entitlement list can grant it: the package
// does not decide its own write-xor-execute exemption.
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace vemo::launcher::seccomp {

inline constexpr std::string_view kDefaultProfile = "vemo-default";
inline constexpr std::string_view kJitProfile = "vemo-jit";
inline constexpr std::string_view kJitEntitledFile = "/usr/lib/vemo/jit-entitled.conf";
inline constexpr std::string_view kJitEntitledFileVar = "VEMO_JIT_ENTITLED_FILE";

struct ResolvedProfile {
  std::string requested;
  bool jit_allowed = false;  // asked for the JIT profile and entitled to it
  bool jit_refused = false;  // asked for the JIT profile without the entitlement

  std::string_view applied() const { return jit_allowed ? kJitProfile : kDefaultProfile; }
  friend bool operator==(const ResolvedProfile&, const ResolvedProfile&) = default;
};

// Whether the JIT entitlement list (the file named by VEMO_JIT_ENTITLED_FILE,
// else the image's file, else the built-in list) names the package.
bool jit_entitled(std::string_view package_id, const env::Env& env);

// Only the exact name "vemo-jit" consults the entitlement list.
ResolvedProfile resolve_profile(std::string_view requested, std::string_view package_id, const env::Env& env);

// The line to print on standard error (without its newline) when the profile
// applied is not the one asked for, or nothing. The manifest's texts are
// shown with their control characters escaped, so that a manifest cannot
// write terminal control sequences through this line.
std::optional<std::string> profile_notice(const ResolvedProfile& profile, std::string_view package_id);

}  // namespace vemo::launcher::seccomp

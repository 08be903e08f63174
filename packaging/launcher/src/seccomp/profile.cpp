/*
 * Decides which seccomp profile a package gets, and the notice printed when that differs from its
 * request. resolve_profile consults the JIT entitlement list only for the exact JIT name.
 * profile_notice then reads the resulting flags to choose between the refusal message, the
 * unknown-name message and silence.
 */
#include "seccomp/profile.h"

#include <fmt/format.h>

#include "base/text.h"
#include "seccomp/policy_list.h"

namespace vemo::launcher::seccomp {

bool jit_entitled(std::string_view package_id, const env::Env& env) {
  // The built-in list names only dev.vemo.browser and applies only when the chosen file cannot be
  // read. The list is loaded again on every call.
  const PolicySource source{kJitEntitledFileVar, kJitEntitledFile, "dev.vemo.browser"};
  return load_policy_list(source, env).matches(package_id);
}

ResolvedProfile resolve_profile(std::string_view requested, std::string_view package_id, const env::Env& env) {
  ResolvedProfile p{std::string(requested)};
  if (requested == kJitProfile) {
    p.jit_allowed = jit_entitled(package_id, env);
    // Both flags are set only for a JIT request, so a default or unknown request leaves both
    // false.
    p.jit_refused = !p.jit_allowed;
  }
  return p;
}

std::optional<std::string> profile_notice(const ResolvedProfile& profile, std::string_view package_id) {
  const std::string requested = text::escape_control(profile.requested);
  // Checked first because a refused JIT request also differs from the applied default and would
  // otherwise get the unknown-name message.
  if (profile.jit_refused) {
    // The default path is named even when the environment points elsewhere:
    // the message tells the user where the image decides entitlement.
    return fmt::format(
        "vemo-launcher: {} asked for seccomp profile {}, which the image does not entitle it to; applying {} "
        "(write-xor-execute enforced). Entitlement is decided by {}, not by the package.",
        text::escape_control(package_id), requested, kDefaultProfile, kJitEntitledFile);
  }
  // Reached for any name but the two known ones, such as "strict" or "VEMO-JIT", which resolve to
  // vemo-default. A "vemo-default" request gives no notice.
  if (profile.requested != profile.applied()) {
    return fmt::format(
        "vemo-launcher: manifest asked for seccomp profile {}, which is not one we know; applying {} "
        "(write-xor-execute enforced)",
        requested, profile.applied());
  }
  return std::nullopt;
}

}  // namespace vemo::launcher::seccomp

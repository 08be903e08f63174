#pragma once
// Shared by this module's tests: readable failure output for overrides, and
// short builders for the overrides the tables are made of.
#include <ostream>
#include <string>
#include <vector>

#include "capabilities/capabilities.h"

namespace vemo::launcher::capabilities {

inline void PrintTo(const CapOverride& o, std::ostream* os) {
  std::string s;
  if (write_override_json(s, o)) {
    *os << s;
  } else {
    *os << "<override with a non-UTF-8 text>";
  }
}

namespace test {

inline CapOverride grant(std::string app, Scope scope, CapVerb verb) {
  return CapOverride{.subject = CapSubject::principal(CapPrincipal::app(std::move(app))),
                     .scope = std::move(scope),
                     .effect = CapEffect::Grant,
                     .verb = verb,
                     .id = "",
                     .expiry = CapExpiry::never(),
                     .granted_by = std::nullopt};
}

inline CapOverride restrict(std::string app, Scope scope, CapVerb verb) {
  CapOverride o = grant(std::move(app), std::move(scope), verb);
  o.effect = CapEffect::Restrict;
  return o;
}

inline CapOverride with_expiry(CapOverride o, CapExpiry e) {
  o.expiry = e;
  return o;
}

}  // namespace test

}  // namespace vemo::launcher::capabilities

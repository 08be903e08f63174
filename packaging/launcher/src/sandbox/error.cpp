/*
 * Turns a PlanError into one line of text by visiting its variant with a local overload set, one
 * operator per error kind, with every path converted lossily to UTF-8 before formatting.
 */
#include "sandbox/error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vemo::launcher::sandbox {

std::string PlanError::message() const {
  struct Render {
    std::string operator()(const plan_error::NoHostFile& e) const {
      // The extra clause appears only when the path resolves somewhere else; for example, a target
      // of "/etc/a" that resolves to "/usr/etc/a" adds it, while equal paths add nothing.
      const std::string via = e.resolved == e.target
                                  ? std::string()
                                  : fmt::format(", which inside the sandbox is {}", text::to_utf8_lossy(e.resolved));
      return fmt::format("its {} replaces {}{}, and this host has no such file to bind it over",
                         text::to_utf8_lossy(e.file), text::to_utf8_lossy(e.target), via);
    }
    std::string operator()(const plan_error::HostDirUnreadable& e) const {
      return fmt::format("listing {} to show the bundle in it: {}", text::to_utf8_lossy(e.dir), e.error.message());
    }
  };
  return std::visit(Render{}, v_);
}

}  // namespace vemo::launcher::sandbox

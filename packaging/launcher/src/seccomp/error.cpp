/*
 * Turns a SeccompError into the one line shown to the user: std::visit calls the Render overload
 * for whichever alternative v_ holds, Compile or UnsupportedArch, and wraps its text in a fixed
 * prefix.
 */
#include "seccomp/error.h"

#include <fmt/format.h>

namespace vemo::launcher::seccomp {

std::string SeccompError::message() const {
  struct Render {
    std::string operator()(const Compile& e) const {
      return fmt::format("could not compile the seccomp baseline: {}", e.detail);
    }
    std::string operator()(const UnsupportedArch& e) const {
      return fmt::format("unsupported host architecture for seccomp baseline: {}", e.arch);
    }
  };
  return std::visit(Render{}, v_);
}

}  // namespace vemo::launcher::seccomp

#pragma once
// The error of building the seccomp baseline.
#include <string>
#include <utility>
#include <variant>

namespace vemo::launcher::seccomp {

class SeccompError {
public:
  // The rules or the filter could not be compiled; `detail` is the
  // compiler's own account of it.
  struct Compile {
    std::string detail;
  };
  // The launcher is built for an architecture the filter compiler cannot
  // target.
  struct UnsupportedArch {
    std::string arch;
  };
  using Variant = std::variant<Compile, UnsupportedArch>;

  // Implicit by design, so that a variant converts where an error is returned.
  SeccompError(Compile e) : v_(std::move(e)) {}          // NOLINT
  SeccompError(UnsupportedArch e) : v_(std::move(e)) {}  // NOLINT
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

}  // namespace vemo::launcher::seccomp

#pragma once
// Why a launch plan cannot be built: a runtime bundle that cannot be shown
// to the app as it was verified.
#include <string>
#include <variant>

#include "base/io_error.h"

namespace vemo::launcher::sandbox {

namespace plan_error {
// A bundle file that replaces a host file the host does not have: there is
// nothing to bind it over (`resolved` is where the path leads inside the
// sandbox).
struct NoHostFile {
  std::string file;  // relative to the bundle directory
  std::string target;
  std::string resolved;
};
// A host directory the bundle is shown in could not be listed.
struct HostDirUnreadable {
  std::string dir;
  IoError error;
};
}  // namespace plan_error

class PlanError {
public:
  using Variant = std::variant<plan_error::NoHostFile, plan_error::HostDirUnreadable>;
  PlanError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

}  // namespace vemo::launcher::sandbox

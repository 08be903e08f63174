#pragma once
// The launch driver's error: every way a launch is refused or fails.
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "manifest/manifest.h"
#include "netgate/gate.h"
#include "sandbox/error.h"
#include "seccomp/error.h"
#include "services/services.h"

namespace vemo::launcher::run {

namespace launch_error {
struct Manifest {
  manifest::ManifestError error;
};
struct FsDeclared {
  manifest::SandboxFsError error;
};
struct AppDirCreate {
  std::string package;
  std::string path;
  IoError error;
};
struct NoDataHome {
  std::string package;
};
struct Service {
  services::ServiceError error;
};
struct Seccomp {
  seccomp::SeccompError error;
};
struct Spawn {
  IoError error;
};
struct Io {
  std::string context;
  IoError error;
};  // context: "" or e.g. "current_exe"
struct RuntimeNotFound {
  std::string runtime;
  std::vector<std::string> searched;
};
struct RuntimeSpec {
  std::string runtime;
};
struct RuntimeUnsigned {
  std::string path;
};
struct RuntimeSignature {
  std::string path;
  std::string error;
};
struct HostApplication {
  std::string desktop_id;
};
struct EgressGate {
  std::vector<std::string> hosts;
  netgate::EgressGateError error;
};
struct UriRefused {
  std::string reason;
};
struct ServiceRefused {
  std::string reason;
};
struct IdentityBroker {
  std::string reason;
};
struct ArgvLostEntrypoint {};
// A manifest id that is not one plain path component would move the
// payload's place in the sandbox (an absolute id replaces the base, ".."
// leaves it).
struct InvalidManifestId {
  std::string id;
};
// A verified bundle that cannot be shown to the app as it is: launching
// would run the app on the host's libraries instead.
struct RuntimeMount {
  std::string path;
  sandbox::PlanError error;
};
// bubblewrap would refuse its command line, after starting, in words that
// do not say why it got so long.
struct TooManyGrants {
  std::size_t grants;
  std::size_t arguments;
  std::size_t limit;
};
// The exec stage is bound into the sandbox and started there by bubblewrap,
// which says only that a source path is missing, and only once the
// services have been told of the launch and its directory made.
struct ExecStageMissing {
  std::string path;
  IoError error;
};
// bubblewrap's guard ended without saying how bubblewrap ended (it was
// killed): the launch has nothing left to wait for, and what the guard
// left has been ended. The guard's raw wait status.
struct GuardEnded {
  int wait_status;
};
}  // namespace launch_error

class LaunchError {
public:
  using Variant =
      std::variant<launch_error::Manifest, launch_error::FsDeclared, launch_error::AppDirCreate,
                   launch_error::NoDataHome, launch_error::Service, launch_error::Seccomp, launch_error::Spawn,
                   launch_error::Io, launch_error::RuntimeNotFound, launch_error::RuntimeSpec,
                   launch_error::RuntimeUnsigned, launch_error::RuntimeSignature, launch_error::HostApplication,
                   launch_error::EgressGate, launch_error::UriRefused, launch_error::ServiceRefused,
                   launch_error::IdentityBroker, launch_error::ArgvLostEntrypoint, launch_error::InvalidManifestId,
                   launch_error::RuntimeMount, launch_error::TooManyGrants, launch_error::ExecStageMissing,
                   launch_error::GuardEnded>;
  template <typename T>
  LaunchError(T v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;
  // 70 for a missing required managed service, 1 for everything else.
  int exit_status() const;

private:
  Variant v_;
};

}  // namespace vemo::launcher::run

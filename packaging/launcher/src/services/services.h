#pragma once
// Managed-service handoffs: the launcher connects each service a package
// declares on the app's behalf, sends the services that need it one handoff
// frame naming the app, and passes the connected sockets into the sandbox.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/io_error.h"
#include "base/user_dir.h"
#include "manifest/manifest.h"

namespace vemo::launcher::services {

struct ServiceConnection {
  std::string name;
  UniqueFd fd;    // the connected socket in the launcher (close-on-exec)
  int target_fd;  // its number inside the sandbox
};

namespace service_error {
struct RequiredMissing {
  std::uint32_t version;
  std::string name;
  std::string path;
};
struct MalformedRequirement {
  std::string requirement;
  manifest::ServiceRequirementError error;
};
struct Socket {
  IoError error;
  std::string path;
};
struct CompatNoContext {};
struct CompatAuth {
  IoError error;
  std::string path;
};
struct CollabNoContext {};
struct CollabAuth {
  IoError error;
  std::string path;
};
struct AppHostRestricted {};
// The identity service takes the first frame on a connection as the
// launcher's word for the app and its workspace; the launcher alone
// connects it.
struct IdentityDeclared {};
// A declared name that could leave the services directory when joined into
// "{name}.sock", or that is no valid part of VEMO_SVC_{NAME}_FD.
struct InvalidName {
  std::string name;
};
// A required service whose directory another user can stand in: what is
// there may be theirs, and the handoff names the app.
struct UnsafeDir {
  std::string name;
  UserDirError error;
};
}  // namespace service_error

class ServiceError {
public:
  using Variant =
      std::variant<service_error::RequiredMissing, service_error::MalformedRequirement, service_error::Socket,
                   service_error::CompatNoContext, service_error::CompatAuth, service_error::CollabNoContext,
                   service_error::CollabAuth, service_error::AppHostRestricted, service_error::InvalidName,
                   service_error::IdentityDeclared, service_error::UnsafeDir>;
  template <typename T>
  ServiceError(T v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

private:
  Variant v_;
};

// The services listen in "vemo/services" of the user's runtime directory
// (runtime_dir_path), which is used only as it was checked: every socket
// is looked for and connected through the one descriptor of that
// directory, opened when the launch first needs it.
std::string services_dir(const RuntimeDir& runtime);
std::string socket_path(const RuntimeDir& runtime, const std::string& name);
// The path by which this process reaches the socket of service `name`
// through the checked services directory; nullopt when there is nothing
// there, or nothing to reach safely. For clients outside the launch
// (admit-share).
std::optional<std::string> socket_through(RuntimeDir& runtime, const std::string& name);

bool valid_service_name(const std::string& name);

std::expected<std::vector<ServiceConnection>, ServiceError> connect_declared(
    RuntimeDir& runtime, const std::map<std::string, std::string>& declared, bool no_services,
    const std::string& app_id, const std::optional<std::string>& workspace_id);

std::expected<void, ServiceError> shell_ui_handoff(const RuntimeDir& runtime,
                                                   const std::vector<ServiceConnection>& connections,
                                                   const std::string& app_id);

std::expected<std::optional<ServiceConnection>, ServiceError> connect_identity(
    RuntimeDir& runtime, const std::string& app_id, const std::optional<std::string>& workspace_id, bool no_services);

// Required: the error comes back. Optional: a warning with `warning` as its
// message and the error's text as `error`, and the service is skipped.
std::expected<void, ServiceError> skip_optional(bool required, ServiceError error, const std::string& warning);

// The frames, exactly as sent; nullopt for a body of 2^32 bytes or more.
std::optional<std::string> model_gateway_frame(const std::string& app_id);
std::optional<std::string> compat_frame(const std::string& app_id, const std::string& workspace_id);
std::optional<std::string> collab_frame(const std::string& app_id, const std::string& workspace_id);
std::optional<std::string> app_host_frame(const std::string& app_id);
std::optional<std::string> identity_frame(const std::string& app_id, const std::string& workspace_id);
std::string shell_ui_line(const std::string& app_id);

}  // namespace vemo::launcher::services

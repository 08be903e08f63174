/*
 * Connects a launch to the host services its manifest declares and to the identity service, and
 * renders the errors of doing so. connect_declared first validates every declared name. Then,
 * service by service in name order, it parses the requirement, finds the socket through reach,
 * connects, sends that service's handoff frame and assigns the connection a descriptor number.
 * Most failures end the launch for a required service and are only logged for an optional one.
 * connect_identity separately connects identity on 31 for a workspace launch, and shell_ui_handoff
 * writes one line to the shell-ui connection among those connect_declared returned.
 */
#include "services/services.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unix_socket.h"

namespace vemo::launcher::services {

namespace {

// The log target passed to every log::warn in this file.
constexpr const char* kTarget = "launcher::services";

using text::json_string;

// One overload per ServiceError alternative, chosen by std::visit in ServiceError::message. Paths
// and requirement texts are shown with their control characters escaped.
struct Visitor {
  std::string operator()(const service_error::RequiredMissing& e) const {
    return fmt::format("required service `{}` (protocol vemo.svc.{}@{}) was not found at `{}`", e.name, e.name,
                       e.version, text::escape_control(e.path));
  }
  std::string operator()(const service_error::MalformedRequirement& e) const {
    return fmt::format("malformed service requirement `{}`: {}", text::escape_control(e.requirement),
                       e.error.message());
  }
  std::string operator()(const service_error::Socket& e) const {
    return fmt::format("failed to open service socket `{}`: {}", text::escape_control(e.path), e.error.message());
  }
  std::string operator()(const service_error::CompatNoContext&) const {
    return "required compatibility service has no authenticated workspace launch context";
  }
  std::string operator()(const service_error::CompatAuth& e) const {
    return fmt::format("failed to authenticate the launch to compatibility service `{}`: {}",
                       text::escape_control(e.path), e.error.message());
  }
  std::string operator()(const service_error::CollabNoContext&) const {
    return "required collaboration service has no authenticated workspace launch context";
  }
  std::string operator()(const service_error::CollabAuth& e) const {
    return fmt::format("failed to authenticate the launch to collaboration service `{}`: {}",
                       text::escape_control(e.path), e.error.message());
  }
  std::string operator()(const service_error::AppHostRestricted&) const {
    return "service `app-host` is restricted to the signed Vemo Store package";
  }
  std::string operator()(const service_error::IdentityDeclared&) const {
    return "service `identity` cannot be declared: the launcher connects it itself, with its own handoff, when a "
           "workspace is given";
  }
  std::string operator()(const service_error::UnsafeDir& e) const {
    return fmt::format("refusing to connect required service `{}`: {}", e.name, e.error.message());
  }
  std::string operator()(const service_error::InvalidName& e) const {
    return fmt::format(
        "refusing service name {}: a service name starts with an ASCII letter or digit, continues with letters, "
        "digits, '.', '_' or '-', and holds no \"..\"",
        text::debug_quote(e.name));
  }
};

// Appends n least significant byte first, so 0x0000001E gives the bytes 1E 00 00 00.
void put_le32(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Appends n most significant byte first, so 0x0000001E gives 00 00 00 1E. Only the app-host frame
// uses this order.
void put_be32(std::string& out, std::uint32_t n) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// preamble + length + body; nullopt when the body does not fit a u32.
std::optional<std::string> framed(std::string_view preamble, const std::string& body, bool big_endian) {
  // The length field is four bytes, so a larger body has no frame. send_frame turns that nullopt
  // into an IoError.
  if (body.size() > 0xFFFFFFFFull) return std::nullopt;
  std::string out(preamble);
  const auto len = static_cast<std::uint32_t>(body.size());
  big_endian ? put_be32(out, len) : put_le32(out, len);
  out += body;
  return out;
}

// The JSON body shared by the model gateway, the app host and the shell-ui line: app_id plus
// protocol 1, with the id quoted by json_string.
std::string body_app(const std::string& app_id) { return "{\"app_id\":" + json_string(app_id) + ",\"protocol\":1}"; }

std::string body_app_workspace(const std::string& app_id, const std::string& workspace_id) {
  return "{\"app_id\":" + json_string(app_id) + ",\"protocol\":1,\"workspace_id\":" + json_string(workspace_id) + "}";
}

// A missing frame means its body was too long, and too_large becomes the error text. Otherwise the
// whole frame is written with send_all.
std::expected<void, IoError> send_frame(int fd, const std::optional<std::string>& frame, const char* too_large) {
  if (!frame) return std::unexpected(IoError::other(too_large));
  return send_all(fd, *frame);
}

// Where a service's socket is looked for, as checked.
struct Reach {
  // Missing: no directory or no socket file. Unsafe: the directory check failed with an unsafe
  // error, described by why. There: through is set.
  enum { Missing, Unsafe, There } state;
  const UserDirError* why = nullptr;  // Unsafe
  std::string through;                // There: the path that reaches it through the checked directory
};

// Looks for name.sock in the launcher's services directory with Create::No, so the directory is
// never created here.
Reach reach(RuntimeDir& runtime, const std::string& name) {
  const auto& dir = runtime.launcher_dir("services", UserDir::Create::No);
  if (!dir) {
    // A directory that is not there, or cannot be looked into, leaves
    // nothing at the socket's path either.
    if (dir.error().unsafe()) return {Reach::Unsafe, &dir.error(), {}};
    return {Reach::Missing, nullptr, {}};
  }
  const std::string file = name + ".sock";
  struct stat st {};
  // Flags 0 makes fstatat follow a symlink, so a link to a missing target counts as Missing, as
  // does any other stat failure.
  if (::fstatat(dir->fd(), file.c_str(), &st, 0) != 0) return {Reach::Missing, nullptr, {}};
  // Connections go through this path. socket_path only names the socket in messages.
  return {Reach::There, nullptr, dir->through(file)};
}

}  // namespace

std::string ServiceError::message() const { return std::visit(Visitor{}, v_); }

// Built by joining strings, with no check of the file system. Callers use it for the path named in
// errors and warnings.
std::string services_dir(const RuntimeDir& runtime) { return join_path(runtime.path(), "vemo/services"); }

std::string socket_path(const RuntimeDir& runtime, const std::string& name) {
  return services_dir(runtime) + "/" + name + ".sock";
}

// nullopt unless the socket is there; an unsafe directory and a missing socket both give nothing.
std::optional<std::string> socket_through(RuntimeDir& runtime, const std::string& name) {
  Reach at = reach(runtime, name);
  if (at.state != Reach::There) return std::nullopt;
  return std::move(at.through);
}

// For example, "a.b-c_1" passes. ".a", "-a", "a/b" and "a..b" fail, and the last is rejected only
// by the final check.
bool valid_service_name(const std::string& name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return name.find("..") == std::string::npos;
}

// No preamble and a little-endian length. compat_frame uses the same layout with workspace_id
// added to the body.
std::optional<std::string> model_gateway_frame(const std::string& app_id) {
  return framed("", body_app(app_id), false);
}
std::optional<std::string> compat_frame(const std::string& app_id, const std::string& workspace_id) {
  return framed("", body_app_workspace(app_id, workspace_id), false);
}
std::optional<std::string> collab_frame(const std::string& app_id, const std::string& workspace_id) {
  // The magic VCL1 comes before the little-endian length.
  return framed("VCL1", body_app_workspace(app_id, workspace_id), false);
}
// The only frame with a big-endian length, after the magic VAH1: a 30-byte body gives VAH1 00 00
// 00 1E and then the body.
std::optional<std::string> app_host_frame(const std::string& app_id) { return framed("VAH1", body_app(app_id), true); }
// Unlike the other bodies, this one carries no protocol field.
std::optional<std::string> identity_frame(const std::string& app_id, const std::string& workspace_id) {
  return framed("", "{\"app_id\":" + json_string(app_id) + ",\"workspace_id\":" + json_string(workspace_id) + "}",
                false);
}
// Not length-framed: one JSON line ended by a newline.
std::string shell_ui_line(const std::string& app_id) { return body_app(app_id) + "\n"; }

// A required service's error is returned. An optional one is logged with the warning and the error
// text, and the caller moves on to the next service.
std::expected<void, ServiceError> skip_optional(bool required, ServiceError error, const std::string& warning) {
  if (required) return std::unexpected(std::move(error));
  log::warn(kTarget, warning, {{"error", error.message()}});
  return {};
}

std::expected<std::vector<ServiceConnection>, ServiceError> connect_declared(
    RuntimeDir& runtime, const std::map<std::string, std::string>& declared, bool no_services,
    const std::string& app_id, const std::optional<std::string>& workspace_id) {
  // Names are checked before anything is contacted, so one bad name cannot
  // leave earlier services with a handoff for a launch that never happens.
  for (const auto& [name, _] : declared) {
    if (!valid_service_name(name)) return std::unexpected(ServiceError(service_error::InvalidName{name}));
    // A connection of the package's own would reach the identity service
    // before any handoff of the launcher, and its first frame would name
    // whatever app and workspace the package chose. With a workspace the
    // app gets the launcher's connection, its handoff written, on 31.
    if (name == "identity") return std::unexpected(ServiceError(service_error::IdentityDeclared{}));
  }
  std::vector<ServiceConnection> out;  // dropping it closes what is connected
  // Numbers are handed out in connection order starting at 17, and 31 is skipped because
  // connect_identity uses it. With fifteen connections, the last gets 32.
  int next_target = 17;
  // std::map iterates in sorted name order, so numbers follow sorted names, counting only services
  // actually connected.
  for (const auto& [name, requirement_text] : declared) {
    auto requirement = manifest::parse_service_requirement(requirement_text);
    if (!requirement) {
      return std::unexpected(ServiceError(service_error::MalformedRequirement{requirement_text, requirement.error()}));
    }
    const bool required = requirement->kind == manifest::ServiceRequirementKind::Required;
    const std::string path = socket_path(runtime, name);
    // Checked before --no-services, so a package other than the store that declares app-host fails
    // even when no service would be contacted.
    if (name == "app-host" && app_id != "dev.vemo.store") {
      return std::unexpected(ServiceError(service_error::AppHostRestricted{}));
    }
    if (no_services) {
      log::warn(kTarget, fmt::format("service `{}` skipped: --no-services in effect (required={})", name,
                                     required ? "true" : "false"));
      continue;
    }
    // An unsafe directory, a missing socket and a refused connection each end the launch when the
    // service is required, and only warn when it is optional.
    const Reach at = reach(runtime, name);
    if (at.state == Reach::Unsafe) {
      if (required) return std::unexpected(ServiceError(service_error::UnsafeDir{name, *at.why}));
      log::warn(kTarget, fmt::format("optional service `{}` not connected: {} — continuing without it", name,
                                     at.why->message()));
      continue;
    }
    if (at.state == Reach::Missing) {
      if (required) {
        return std::unexpected(ServiceError(service_error::RequiredMissing{requirement->version, name, path}));
      }
      log::warn(kTarget, fmt::format("optional service `{}` not available at {} — continuing without it", name, path));
      continue;
    }
    auto fd = connect_unix(at.through);
    if (!fd) {
      if (required) return std::unexpected(ServiceError(service_error::Socket{fd.error(), path}));
      log::warn(kTarget,
                fmt::format("optional service `{}` has a socket at {} that refuses connections ({}) — continuing "
                            "without it",
                            name, path, fd.error().message()));
      continue;
    }
    // If the handoff cannot be sent, a required service ends the launch. An optional one is
    // skipped and never added to out.
    if (name == "model-gateway") {
      auto sent = send_frame(fd->get(), model_gateway_frame(app_id), "model gateway handoff is too large");
      if (!sent) {
        auto r = skip_optional(required, service_error::Socket{sent.error(), path},
                               "optional model gateway rejected launch handoff");
        if (!r) return std::unexpected(r.error());
        continue;
      }
    } else if (name == "compat" || name == "collab") {
      const bool compat = name == "compat";
      // compat and collab both need a workspace. Without one, skip_optional decides between an
      // error and a warning.
      if (!workspace_id) {
        ServiceError e =
            compat ? ServiceError(service_error::CompatNoContext{}) : ServiceError(service_error::CollabNoContext{});
        auto r = skip_optional(required, std::move(e), "optional workspace service skipped");
        if (!r) return std::unexpected(r.error());
        continue;
      }
      auto frame = compat ? compat_frame(app_id, *workspace_id) : collab_frame(app_id, *workspace_id);
      auto sent = send_frame(fd->get(), frame,
                             compat ? "compatibility handoff is too large" : "collaboration handoff is too large");
      if (!sent) {
        ServiceError e = compat ? ServiceError(service_error::CompatAuth{sent.error(), path})
                                : ServiceError(service_error::CollabAuth{sent.error(), path});
        auto r = skip_optional(required, std::move(e), "optional workspace handoff rejected");
        if (!r) return std::unexpected(r.error());
        continue;
      }
    } else if (name == "app-host") {
      auto sent = send_frame(fd->get(), app_host_frame(app_id), "app-host handoff too large");
      if (!sent) return std::unexpected(ServiceError(service_error::Socket{sent.error(), path}));
    }
    // Keeps number 31 free for the identity connection.
    if (next_target == 31) next_target = 32;
    out.push_back(ServiceConnection{name, std::move(*fd), next_target});
    ++next_target;
  }
  return out;
}

std::expected<void, ServiceError> shell_ui_handoff(const RuntimeDir& runtime,
                                                   const std::vector<ServiceConnection>& connections,
                                                   const std::string& app_id) {
  // Only the first shell-ui connection gets the line. The names come from a map, so there is at
  // most one.
  for (const auto& c : connections) {
    if (c.name != "shell-ui") continue;
    const std::string path = socket_path(runtime, "shell-ui");
    // Writes through a duplicate of c.fd, since c is held only by const reference. A failed dup is
    // reported as a Socket error.
    auto dup = c.fd.duplicate();
    if (!dup) return std::unexpected(ServiceError(service_error::Socket{dup.error(), path}));
    if (auto sent = send_all(dup->get(), shell_ui_line(app_id)); !sent) {
      return std::unexpected(ServiceError(service_error::Socket{sent.error(), path}));
    }
    return {};
  }
  return {};
}

std::expected<std::optional<ServiceConnection>, ServiceError> connect_identity(
    RuntimeDir& runtime, const std::string& app_id, const std::optional<std::string>& workspace_id, bool no_services) {
  // Identity is connected only for a workspace launch and not under --no-services. Otherwise the
  // result is an empty optional, not an error.
  if (!workspace_id || no_services) return std::optional<ServiceConnection>{};
  const std::string path = socket_path(runtime, "identity");
  const Reach at = reach(runtime, "identity");
  // An unsafe directory, a missing socket or a refused connection only warns: the app then runs
  // without identity.
  if (at.state == Reach::Unsafe) {
    log::warn(kTarget, "identity service is unavailable; app receives public metadata only",
              {{"error", at.why->message()}});
    return std::optional<ServiceConnection>{};
  }
  if (at.state == Reach::Missing) {
    log::warn(kTarget, "identity service is unavailable; app receives public metadata only");
    return std::optional<ServiceConnection>{};
  }
  auto fd = connect_unix(at.through);
  if (!fd) {
    log::warn(kTarget, "identity service refused connection", {{"error", fd.error().message()}, {"path", path}});
    return std::optional<ServiceConnection>{};
  }
  // Once the connection is made, a failed handshake is an error, unlike an unavailable service.
  if (auto sent = send_frame(fd->get(), identity_frame(app_id, *workspace_id), "handshake too large"); !sent) {
    return std::unexpected(ServiceError(service_error::Socket{sent.error(), path}));
  }
  // Takes number 31, the number connect_declared skips.
  return std::optional<ServiceConnection>{ServiceConnection{"identity", std::move(*fd), 31}};
}

}  // namespace vemo::launcher::services

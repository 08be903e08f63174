#pragma once
// Running a host application: a desktop entry the system did not package,
// started unconfined with an environment built from an allowlist of the
// launcher's variables and this desktop's session values. The plan is
// decided first (and printed by a dry run); running it is one spawn.
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"
#include "base/process.h"
#include "host/desktop_entry.h"
#include "host/index.h"

namespace vemo::launcher::host {

struct HostLaunchRequest {
  std::vector<std::string> files;
  std::vector<std::string> urls;
  std::optional<std::string> wayland_socket;
  std::optional<std::string> x11_display;
  std::optional<std::string> x11_authority;
  std::optional<std::string> activation_token;
};

struct HostLaunchPlan {
  std::string desktop_id;
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> windows;
  std::optional<std::string> flatpak;
  std::map<std::string, std::string> env;  // the application's whole environment
};

class HostAppError {
public:
  struct NotApplication {
    std::string id;
    std::string kind;  // the entry type's display name
  };
  struct NoExec {
    std::string id;
  };
  struct BadExec {
    std::string id;
    ExecError error;
  };
  struct NeedsTerminal {
    std::string id;
  };
  struct UnknownDesktopId {
    std::string id;
  };
  // A URL of the launch without a scheme, which the program could take for
  // an option or a file.
  struct UrlWithoutScheme {
    std::string id;
    std::string url;
  };
  using Variant = std::variant<NotApplication, NoExec, BadExec, NeedsTerminal, UnknownDesktopId, UrlWithoutScheme>;

  // Any variant converts to the error.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, HostAppError>)HostAppError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;

private:
  Variant v_;
};

class HostRunError {
public:
  struct Plan {
    HostAppError error;
  };
  struct Spawn {
    std::string program;
    IoError error;
  };
  using Variant = std::variant<Plan, Spawn>;

  // Any variant converts to the error.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, HostRunError>)HostRunError(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;

private:
  Variant v_;
};

// The variables a host application may inherit from the launcher, in order.
inline constexpr std::array<std::string_view, 26> kHostEnvAllowlist = {
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "PATH",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_CTYPE",
    "LC_MESSAGES",
    "LC_NUMERIC",
    "LC_TIME",
    "TZ",
    "TERM",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "DBUS_SESSION_BUS_ADDRESS",
    "XMODIFIERS",
    "GTK_IM_MODULE",
    "QT_IM_MODULE",
    "QT_IM_MODULES",
    "SDL_IM_MODULE",
};

std::expected<HostLaunchPlan, HostAppError> launch_plan(const DesktopEntry& entry, const HostLaunchRequest& request,
                                                        const env::Env& env);
std::expected<HostLaunchPlan, HostAppError> launch_plan(const DesktopEntry& entry, const HostLaunchRequest& request);

// Looks the id up in `index` (exact bytes).
std::expected<HostLaunchPlan, HostAppError> plan_for_desktop_id(const DesktopIndex& index, std::string_view id,
                                                                const HostLaunchRequest& request, const env::Env& env);
// Looks the id up in the process-wide index.
std::expected<HostLaunchPlan, HostAppError> plan_for_desktop_id(std::string_view id, const HostLaunchRequest& request);

// What the dry run prints; the activation token is never in it.
std::string dry_run_text(const HostLaunchPlan& plan);
// The line written before the application starts, newline included.
std::string unconfined_notice(const HostLaunchPlan& plan);

// The process command: the environment is exactly the plan's, a bare
// program name is searched in the PATH the application receives, standard
// input is the null device and the application gets its own session.
SpawnOptions command(const HostLaunchPlan& plan);

// Prints the notice, starts the application and waits: its wait status.
std::expected<int, HostRunError> run_application(const HostLaunchPlan& plan);
std::expected<int, HostRunError> run_desktop_id(std::string_view id, const HostLaunchRequest& request);

}  // namespace vemo::launcher::host

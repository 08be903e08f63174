/*
 * Turns each LaunchError alternative into the text shown to the user, and maps an error to the
 * launcher's exit status. Render is a visitor with one overload per alternative, and message()
 * hands it to std::visit, so an alternative added to the variant with no overload that accepts it
 * does not compile. Text from outside the launcher (package and desktop ids, runtime names, paths)
 * goes through text::escape_control, and paths go through text::to_utf8_lossy first. Errors that
 * wrap another error show that error's message, either unchanged or after a short prefix.
 */
#include "run/error.h"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/exit_status.h"

namespace vemo::launcher::run {

namespace {
// Each operator() builds its message only from its alternative's own fields, so a message depends
// on nothing but the error value.
struct Render {
  // Manifest, Service and Seccomp errors show the nested error's own message unchanged, so any
  // escaping of outside text is that error's job.
  std::string operator()(const launch_error::Manifest& e) const { return e.error.message(); }
  std::string operator()(const launch_error::FsDeclared& e) const { return "refusing to launch: " + e.error.message(); }
  std::string operator()(const launch_error::AppDirCreate& e) const {
    return fmt::format(
        "refusing to launch `{}`: could not create its directory at {} ({}). An app with nowhere to write loses the "
        "user's work on exit, so this is a refusal rather than a launch into a read-only sandbox.",
        text::escape_control(e.package), text::escape_control(text::to_utf8_lossy(e.path)), e.error.message());
  }
  std::string operator()(const launch_error::NoDataHome& e) const {
    return fmt::format(
        "refusing to launch `{}`: neither XDG_DATA_HOME nor HOME is set, so there is no user data directory to put "
        "this app's per-room state in.",
        text::escape_control(e.package));
  }
  std::string operator()(const launch_error::Service& e) const { return e.error.message(); }
  std::string operator()(const launch_error::Seccomp& e) const { return e.error.message(); }
  std::string operator()(const launch_error::Spawn& e) const { return "spawning bwrap: " + e.error.message(); }
  // An empty context gives "io error: <message>"; a context such as "current_exe" gives "io error:
  // current_exe: <message>".
  std::string operator()(const launch_error::Io& e) const {
    return e.context.empty() ? "io error: " + e.error.message() : "io error: " + e.context + ": " + e.error.message();
  }
  // The searched locations are rendered with debug_list, and the message is still complete when
  // that list is empty.
  std::string operator()(const launch_error::RuntimeNotFound& e) const {
    return fmt::format(
        "manifest declares runtime `{}` but no bundle was found at any of: {}. Install it with `vemo-install runtime "
        "install --version <v> --from-host`, or pass --allow-missing-runtime to fall back to --minimal-libs / no "
        "runtime binds.",
        text::escape_control(e.runtime), text::debug_list(e.searched));
  }
  std::string operator()(const launch_error::RuntimeSpec& e) const {
    return fmt::format("manifest declares runtime `{}` but the value is not in `<name>/<version>` form",
                       text::escape_control(e.runtime));
  }
  std::string operator()(const launch_error::RuntimeUnsigned& e) const {
    return fmt::format(
        "runtime bundle at {} is unsigned — refuse to launch. Pass --allow-unsigned-runtime for bring-up / "
        "debugging.",
        text::escape_control(text::to_utf8_lossy(e.path)));
  }
  std::string operator()(const launch_error::RuntimeSignature& e) const {
    // The signature failure is a plain string and goes in unescaped, unlike the path before it.
    return fmt::format(
        "runtime bundle at {} failed signature check: {}. Rebuild the bundle with a trusted publisher or pass "
        "--allow-unsigned-runtime.",
        text::escape_control(text::to_utf8_lossy(e.path)), e.error);
  }
  std::string operator()(const launch_error::HostApplication& e) const {
    return fmt::format(
        "`{}` is a host application, not a Vemo package: it has no manifest, so there is no sandbox to build for "
        "it. Launch it with `vemo-launcher run-host --desktop-id {}`, which runs it unconfined and says so.",
        text::escape_control(e.desktop_id), text::escape_control(e.desktop_id));
  }
  std::string operator()(const launch_error::EgressGate& e) const {
    return fmt::format(
        "refusing to launch: this app was granted access to {} and that can only be enforced by brokering its "
        "traffic, but the egress gate could not start ({}). Launching anyway would mean giving it unrestricted "
        "outbound access, which is not what was granted. Set VEMO_LAUNCHER_NET_GATE=off to do that deliberately.",
        text::debug_list(e.hosts), e.error.message());
  }
  std::string operator()(const launch_error::UriRefused& e) const { return "refusing URI open: " + e.reason; }
  std::string operator()(const launch_error::ServiceRefused& e) const {
    return "refusing managed-service launch: " + e.reason;
  }
  std::string operator()(const launch_error::IdentityBroker& e) const {
    return fmt::format("refusing authored launch: identity signing broker could not start ({})", e.reason);
  }
  // The alternative has no fields, so the message is fixed text.
  std::string operator()(const launch_error::ArgvLostEntrypoint&) const {
    return "internal error: the sandbox argv lost its trailing entrypoint token before a splice step could run. This "
           "should never happen — refusing to launch rather than risk a command line silently missing one of its "
           "sandboxing directives.";
  }
  // The id is shown with debug_quote, so an id holding "/", "..", or an embedded NUL is shown
  // quoted and visible, and the driver test compares it exactly.
  std::string operator()(const launch_error::InvalidManifestId& e) const {
    return fmt::format(
        "refusing to launch: the manifest's id {} is not a single plain name (it is \".\" or \"..\", or holds \"/\" "
        "or NUL), so it cannot name the payload's place in the sandbox",
        text::debug_quote(e.id));
  }
  // Shows only the three counts; no granted path appears in the message.
  std::string operator()(const launch_error::TooManyGrants& e) const {
    return fmt::format(
        "refusing to launch: the {} granted filesystem paths make {} bubblewrap arguments, more than its limit of {}",
        e.grants, e.arguments, e.limit);
  }
  std::string operator()(const launch_error::ExecStageMissing& e) const {
    return fmt::format(
        "refusing to launch: the exec stage {} is missing or cannot be run ({}). vemo-launcher starts sandboxed apps "
        "through vemo-sandbox-exec, and the two programs are installed together, in one directory.",
        text::escape_control(text::to_utf8_lossy(e.path)), e.error.message());
  }
  std::string operator()(const launch_error::RuntimeMount& e) const {
    return fmt::format(
        "runtime bundle at {} cannot be mounted as it was verified: {}. Refusing to launch rather than run the app on "
        "the host's libraries.",
        text::to_utf8_lossy(e.path), e.error.message());
  }
  // The exit status text is the default. If the guard was killed by a signal, it is replaced by
  // the signal's abbreviation, for example "killed by SIGKILL". If sigabbrev_np has no name for
  // the number, it falls back to "killed by signal N".
  std::string operator()(const launch_error::GuardEnded& e) const {
    std::string how = fmt::format("exit status {}", WEXITSTATUS(e.wait_status));
    if (WIFSIGNALED(e.wait_status)) {
      const char* name = sigabbrev_np(WTERMSIG(e.wait_status));
      how = name != nullptr ? fmt::format("killed by SIG{}", name)
                            : fmt::format("killed by signal {}", WTERMSIG(e.wait_status));
    }
    return fmt::format("the sandbox's guard ended unexpectedly ({}); the sandbox was ended with everything in it", how);
  }
};
}  // namespace

std::string LaunchError::message() const { return std::visit(Render{}, v_); }

// Only a Service error whose nested error is RequiredMissing gets kExitServiceMissing, which the
// driver test sees as 70. Every other alternative, including other Service errors, gets
// kExitLaunchError.
int LaunchError::exit_status() const {
  if (const auto* s = get<launch_error::Service>(); s && s->error.is<services::service_error::RequiredMissing>()) {
    return cli::kExitServiceMissing;
  }
  return cli::kExitLaunchError;
}

}  // namespace vemo::launcher::run

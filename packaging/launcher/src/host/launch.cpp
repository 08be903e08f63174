/*
 * Turns a desktop entry and a launch request into a plan for running a host application outside
 * the Vemo sandbox, then either shows that plan or runs it. launch_plan rejects entries it cannot
 * run, makes relative files absolute, builds the environment from an allowlist plus values the
 * request supplies, and expands the Exec line's field codes into the program and its arguments.
 * dry_run_text and unconfined_notice render a plan with control characters escaped. command turns
 * a plan into SpawnOptions, and run_application prints the notice, spawns the program and waits
 * for its exit status. The id-based overloads first look the entry up in the desktop index and use
 * the current process environment.
 */
#include "host/launch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "host/paths.h"
#include "host/programs.h"

namespace vemo::launcher::host {

namespace {

// Never passed on, whatever the earlier steps set: the sandbox's variables,
// the launcher's own token variable, and an X11 display the compositor did
// not hand over for this launch.
constexpr std::string_view kRemoved[] = {
    "DISPLAY",          "XAUTHORITY",         "VEMO_WORKSPACE_ID",
    "VEMO_APP_DIR",     "VEMO_USER_IDENTITY", "VEMO_IDENTITY_BROKER_FD",
    "VEMO_CLI_COMMAND", "VEMO_NET_GATE",      "VEMO_HOST_ACTIVATION_TOKEN",
};

// The tokens identify one activation; a dry run is often pasted into bug
// reports, so they never show in it.
bool is_token_variable(std::string_view name) { return name == "DESKTOP_STARTUP_ID" || name == "XDG_ACTIVATION_TOKEN"; }

// Both the dry run and the unconfined notice use this label, so they always agree on where the
// entry came from.
std::string_view source_of(const HostLaunchPlan& plan) { return plan.flatpak ? "Flatpak" : "System"; }

// The search path of execvp when the environment has none.
std::string default_search_path() {
  // Called with a null buffer, confstr returns the size needed including the terminating NUL. A
  // result of 0 means there is no value, so a fixed fallback is used instead.
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  // Drops the NUL that confstr wrote: for "/bin:/usr/bin", n is 14 and the string keeps its 13
  // characters.
  out.resize(n - 1);
  return out;
}

// The order of steps matters here. Allowlisted and fixed values go in first, then everything in
// kRemoved is erased. Only after that are the token and the X11 values added back from the
// request, so DISPLAY and XAUTHORITY can come from the request alone.
std::map<std::string, std::string> host_environment(const HostLaunchRequest& request, const env::Env& env) {
  std::map<std::string, std::string> out;
  for (const std::string_view name : kHostEnvAllowlist) {
    const auto v = env::get(env, name);
    // Allowlisted variables that are unset or empty are left out entirely rather than passed on as
    // empty.
    if (v && !v->empty()) out[std::string(name)] = text::to_utf8_lossy(*v);
  }
  // The socket path is split in two: for /run/user/1000/wayland-1, WAYLAND_DISPLAY becomes
  // wayland-1 and XDG_RUNTIME_DIR becomes /run/user/1000. The environment's XDG_RUNTIME_DIR is
  // used only when no socket is given.
  if (request.wayland_socket) {
    if (auto name = file_name(*request.wayland_socket)) out["WAYLAND_DISPLAY"] = text::to_utf8_lossy(*name);
    if (auto dir = parent_path(*request.wayland_socket)) out["XDG_RUNTIME_DIR"] = text::to_utf8_lossy(*dir);
  } else if (auto dir = env::get(env, "XDG_RUNTIME_DIR")) {
    out["XDG_RUNTIME_DIR"] = text::to_utf8_lossy(*dir);
  }
  out["XDG_CURRENT_DESKTOP"] = "vemo";
  out["XDG_SESSION_DESKTOP"] = "vemo";
  out["XDG_SESSION_TYPE"] = "wayland";
  out["ELECTRON_OZONE_PLATFORM_HINT"] = "auto";
  out["VEMO_HOST_APP"] = "1";
  for (const std::string_view name : kRemoved) out.erase(std::string(name));

  // An empty token counts as no token at all.
  const bool token = request.activation_token && !request.activation_token->empty();
  if (token) out["XDG_ACTIVATION_TOKEN"] = *request.activation_token;
  // X11 variables are set only when the request carries both a display and an authority.
  // DESKTOP_STARTUP_ID is set only in that case as well.
  if (request.x11_display && request.x11_authority) {
    out["DISPLAY"] = *request.x11_display;
    out["XAUTHORITY"] = text::to_utf8_lossy(*request.x11_authority);
    out["_JAVA_AWT_WM_NONREPARENTING"] = "1";
    if (token) out["DESKTOP_STARTUP_ID"] = *request.activation_token;
  }
  return out;
}

// A file named like an option ("-x", "--version") must never reach the
// program as one: as the desktop does, a relative file is made absolute
// against the working directory, which the application shares. A file
// given as a URL stays one.
std::vector<std::string> absolute_files(std::span<const std::string> files) {
  // If getcwd fails, cwd stays ".", so relative files are joined to "." and remain relative.
  std::string cwd = ".";
  if (std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free); dir) cwd = dir.get();
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    const bool url = has_url_scheme(f) && f.find("://") != std::string::npos;
    out.push_back(is_absolute(f) || url ? f : join_path(cwd, f));
  }
  return out;
}

// Where a value would be read as code it is left out (expand_field_codes);
// the user who opened a file and sees nothing of it learns why.
void warn_left_out(std::string_view id, std::span<const std::string> args, std::span<const LeftOut> left_out) {
  // l.program and l.argument are indexes into args, the split Exec line, so they must lie within
  // its range.
  for (const LeftOut& l : left_out) {
    log::warn("launcher::host", "a file or URL of the launch is left out: the program would read it as code",
              {{"desktop_id", std::string(id)}, {"program", args[l.program]}, {"argument", args[l.argument]}});
  }
}

}  // namespace

// Desktop-file ids come from file names and the rest from the entries'
// contents: whatever they hold is shown escaped, never sent to the terminal.
std::string HostAppError::message() const {
  // Every alternative escapes the id, and BadExec also appends the split error's own message.
  return std::visit(
      Overloaded{
          [](const NotApplication& e) {
            return fmt::format("{} is a {} entry, not an application, so there is nothing to run",
                               text::escape_control(e.id), e.kind);
          },
          [](const NoExec& e) {
            return fmt::format("{} declares no Exec=, so there is nothing to run", text::escape_control(e.id));
          },
          [](const BadExec& e) {
            return fmt::format("{} has an unusable Exec= line: {}", text::escape_control(e.id), e.error.message());
          },
          [](const NeedsTerminal& e) {
            return fmt::format(
                "{} asks to be run inside a terminal window (Terminal=true). Vemo does not yet host a terminal for "
                "applications it did not package — run it from the Vemo terminal instead.",
                text::escape_control(e.id));
          },
          [](const UnknownDesktopId& e) {
            return fmt::format("no application on this system has the desktop-file id {}", text::escape_control(e.id));
          },
          [](const UrlWithoutScheme& e) {
            return fmt::format("{} was not run: {} is not a URL with a scheme (such as https:)",
                               text::escape_control(e.id), text::escape_control(e.url));
          },
      },
      v_);
}

// A Plan error reuses the HostAppError message unchanged. A Spawn error names the program with its
// control characters escaped.
std::string HostRunError::message() const {
  return std::visit(Overloaded{
                        [](const Plan& e) { return e.error.message(); },
                        [](const Spawn& e) {
                          return fmt::format("spawning {}: {}", text::escape_control(e.program), e.error.message());
                        },
                    },
                    v_);
}

// The checks run in this order: kind, terminal, Exec present, Exec splittable, URLs. A terminal
// entry with no Exec therefore reports NeedsTerminal, and a single URL without a scheme rejects
// the whole launch.
std::expected<HostLaunchPlan, HostAppError> launch_plan(const DesktopEntry& entry, const HostLaunchRequest& request,
                                                        const env::Env& env) {
  if (entry.kind != DesktopEntryType::Application) {
    return std::unexpected(HostAppError(HostAppError::NotApplication{entry.id, std::string(display_name(entry.kind))}));
  }
  if (entry.terminal) return std::unexpected(HostAppError(HostAppError::NeedsTerminal{entry.id}));
  if (!entry.exec) return std::unexpected(HostAppError(HostAppError::NoExec{entry.id}));
  auto split = split_exec(*entry.exec);
  if (!split) return std::unexpected(HostAppError(HostAppError::BadExec{entry.id, split.error()}));
  for (const auto& url : request.urls) {
    if (!has_url_scheme(url)) return std::unexpected(HostAppError(HostAppError::UrlWithoutScheme{entry.id, url}));
  }
  const std::vector<std::string> files = absolute_files(request.files);
  std::map<std::string, std::string> app_env = host_environment(request, env);

  // Shells and interpreters are known by the files that would run, found
  // through the PATH the application gets.
  const auto path = app_env.find("PATH");
  // The PATH used here is the one the application itself will get, falling back to the confstr
  // default. command applies the same rule, so the shell detection sees the programs that will
  // actually run.
  const ProgramFinder finder(path != app_env.end() ? path->second : default_search_path());
  const ShellUse use = shell_use(*split, finder.as_kinds());
  std::vector<LeftOut> left_out;
  std::vector<std::string> argv =
      expand_field_codes(*split, files, request.urls, entry.icon, entry.name, entry.path, use, &left_out);
  warn_left_out(entry.id, *split, left_out);
  // Expansion can still yield no words even though Exec= exists; that case is reported as NoExec.
  if (argv.empty()) return std::unexpected(HostAppError(HostAppError::NoExec{entry.id}));

  HostLaunchPlan plan;
  plan.desktop_id = entry.id;
  plan.name = entry.name;
  // The first expanded word becomes the program and the rest become its arguments.
  plan.program = std::move(argv.front());
  plan.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  plan.windows = window_ids(entry);
  plan.flatpak = entry.flatpak;
  plan.env = std::move(app_env);
  return plan;
}

// Same as the three-argument form, but it reads the current process environment.
std::expected<HostLaunchPlan, HostAppError> launch_plan(const DesktopEntry& entry, const HostLaunchRequest& request) {
  return launch_plan(entry, request, env::current());
}

std::expected<HostLaunchPlan, HostAppError> plan_for_desktop_id(const DesktopIndex& index, std::string_view id,
                                                                const HostLaunchRequest& request, const env::Env& env) {
  const DesktopEntry* entry = index.find(id);
  if (entry == nullptr) return std::unexpected(HostAppError(HostAppError::UnknownDesktopId{std::string(id)}));
  return launch_plan(*entry, request, env);
}

std::expected<HostLaunchPlan, HostAppError> plan_for_desktop_id(std::string_view id, const HostLaunchRequest& request) {
  // Looks the id up in the cached index and uses the current environment.
  return plan_for_desktop_id(cached_desktop_index(), id, request, env::current());
}

// The output is one labelled line per field. Environment variables come out in the map's name
// order, and the two token variables are always skipped.
std::string dry_run_text(const HostLaunchPlan& plan) {
  std::string out;
  out += fmt::format("desktop-id : {}\n", text::escape_control(plan.desktop_id));
  out += fmt::format("name       : {}\n", text::escape_control(plan.name));
  out += fmt::format("source     : {}\n", source_of(plan));
  out += "confined   : false\n";
  out += fmt::format("program    : {}\n", text::escape_control(text::to_utf8_lossy(plan.program)));
  out += fmt::format("args       : {}\n", text::debug_list(plan.args));
  out += fmt::format("windows    : {}\n", text::debug_list(plan.windows));
  for (const auto& [name, value] : plan.env) {
    if (is_token_variable(name)) continue;
    out += fmt::format("env        : {}={}\n", text::escape_control(name), text::escape_control(value));
  }
  return out;
}

// Each argument is escaped and then joined with single spaces, without quoting.
std::string unconfined_notice(const HostLaunchPlan& plan) {
  std::string args;
  for (std::size_t i = 0; i < plan.args.size(); ++i) {
    if (i > 0) args += ' ';
    args += text::escape_control(plan.args[i]);
  }
  return fmt::format(
      "vemo-launcher: running host application {} ({}) UNCONFINED — no Vemo sandbox, no workspace room, no "
      "per-room state. {} {}\n",
      text::escape_control(plan.desktop_id), source_of(plan), text::escape_control(text::to_utf8_lossy(plan.program)),
      args);
}

// argv[0] is the program itself. The environment becomes NAME=value strings in the map's name
// order. The child's stdin is null and it starts in a new session.
SpawnOptions command(const HostLaunchPlan& plan) {
  SpawnOptions opts;
  opts.program = plan.program;
  opts.argv.reserve(plan.args.size() + 1);
  opts.argv.push_back(plan.program);
  opts.argv.insert(opts.argv.end(), plan.args.begin(), plan.args.end());
  std::vector<std::string> entries;
  entries.reserve(plan.env.size());
  for (const auto& [name, value] : plan.env) entries.push_back(name + "=" + value);
  opts.env = std::move(entries);
  const auto path = plan.env.find("PATH");
  opts.search_path = path != plan.env.end() ? path->second : default_search_path();
  opts.in = Stdio::Null;
  opts.new_session = true;
  // The user's own program: should the launcher be killed, it is asked to
  // end rather than killed, so it can keep its work.
  opts.parent_death_signal = SIGTERM;
  return opts;
}

// The notice is written to stderr and flushed before spawning, so it appears ahead of anything the
// child prints.
std::expected<int, HostRunError> run_application(const HostLaunchPlan& plan) {
  const std::string notice = unconfined_notice(plan);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  // Whatever the launcher wrote so far comes before the application's output.
  std::fflush(stdout);
  const std::string program = text::to_utf8_lossy(plan.program);
  // A failure to spawn and a failure to wait are both reported as a Spawn error naming the
  // program.
  auto spawned = spawn(command(plan));
  if (!spawned) return std::unexpected(HostRunError(HostRunError::Spawn{program, spawned.error()}));
  auto status = spawned->child.wait();
  if (!status) return std::unexpected(HostRunError(HostRunError::Spawn{program, status.error()}));
  // Returns the status from wait as the result.
  return *status;
}

// A lookup or planning failure is wrapped as a Plan error, and in that case nothing is spawned.
std::expected<int, HostRunError> run_desktop_id(std::string_view id, const HostLaunchRequest& request) {
  auto plan = plan_for_desktop_id(id, request);
  if (!plan) return std::unexpected(HostRunError(HostRunError::Plan{plan.error()}));
  return run_application(*plan);
}

}  // namespace vemo::launcher::host

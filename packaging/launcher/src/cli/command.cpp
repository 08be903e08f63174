/*
 * Builds the launcher's command line as plain data. Each Subcommand holds a default record of its
 * own Commands alternative, a list of Arg rows, an optional rest list, and conflict and
 * requirement pairs. The row helpers capture a pointer to a record field, so a row's store
 * callback writes into whichever Commands value the parser hands it. The field's type decides
 * whether the option is required. define_subcommands appends the five subcommands. It then aborts
 * if any relation names an option id that its subcommand lacks, so the parser can look both ids up
 * without a failure path.
 */
#include "cli/command.h"

#include <cstdlib>
#include <utility>

namespace vemo::launcher::cli {

namespace {

// Help texts are string literals: the table holds views of them, so that
// defining the command line (every start of the launcher, --help included)
// copies none of them.
using Help = std::optional<std::string_view>;

// The record of type R inside a subcommand's Commands value. Any other
// alternative means the tables below pair a field with the wrong record.
template <class R>
R& record(Commands& c) {
  R* r = std::get_if<R>(&c);
  // A mismatch here can only come from the definition tables, never from user input, so the
  // process stops instead of reporting an error.
  if (r == nullptr) std::abort();
  return *r;
}

// One row per option. Whether a path or text option is required follows from
// its field: a plain string is required, an optional one is not.
template <class R>
Arg value_arg(std::string id, ValueKind kind, std::string R::*field, Help help) {
  // The member pointer is captured by value, so one lambda shape serves every field of R. For
  // example, value_arg("manifest", kind, &Run::manifest, help) yields a required row whose store
  // sets record<Run>(c).manifest.
  return Arg{std::move(id),   kind, true,
             std::move(help), {},   [field](Commands& c, std::string v) { record<R>(c).*field = std::move(v); }};
}

// Overload resolution picks this one for an std::optional<std::string> field. The row is not
// required, and assigning the string engages the optional.
template <class R>
Arg value_arg(std::string id, ValueKind kind, std::optional<std::string> R::*field, Help help) {
  return Arg{std::move(id),   kind, false,
             std::move(help), {},   [field](Commands& c, std::string v) { record<R>(c).*field = std::move(v); }};
}

// F is deduced as the member-pointer type, and value_arg's overloads then pick required or
// optional from it. A path value is stored without any encoding check.
template <class F>
Arg path(std::string id, F field, Help help) {
  return value_arg(std::move(id), ValueKind::AnyBytes, field, std::move(help));
}

template <class F>
Arg text(std::string id, F field, Help help) {
  // Same as path, except that the parser refuses a value that is not valid UTF-8 before calling
  // store.
  return value_arg(std::move(id), ValueKind::Utf8Text, field, std::move(help));
}

template <class R>
Arg flag(std::string id, bool R::*field, Help help) {
  // The string argument is ignored: being present alone sets the bool to true. Because the parser
  // refuses a repeated option, the setter runs at most once per parse.
  return Arg{std::move(id), ValueKind::Flag, false, std::move(help), {}, [field](Commands& c, std::string) {
               record<R>(c).*field = true;
             }};
}

template <class R>
Rest rest(std::vector<std::string> R::*field, Help help) {
  // The list has the fixed id "rest", so help shows it as [REST]. store replaces the record's
  // vector with all the collected trailing values.
  return Rest{"rest", std::move(help),
              [field](Commands& c, std::vector<std::string> v) { record<R>(c).*field = std::move(v); }};
}

// A subcommand's options, moved into their list: a braced list would copy
// every option, its texts and its setter.
template <class... A>
std::vector<Arg> args(A&&... a) {
  std::vector<Arg> v;
  // One slot per option, so the pushes below never reallocate. The fold pushes in argument order,
  // which is the order the options appear in usage and help.
  v.reserve(sizeof...(a));
  (v.push_back(std::forward<A>(a)), ...);
  return v;
}

// Adds a long name that the parser accepts but help never lists. For example, alias "pkg" makes
// --pkg and --package set the same field and count as the same option.
Arg with_hidden_alias(Arg arg, std::string alias) {
  arg.hidden_aliases.push_back(std::move(alias));
  return arg;
}

// Defines run. Its rows give the required options --manifest and --payload-root plus optional
// paths, texts and flags, followed by a trailing list.
Subcommand run_subcommand() {
  Subcommand s;
  s.name = "run";
  s.about = "Run a package directly from an unpacked payload + manifest";
  s.initial = Run{};
  s.args = args(
      path("manifest", &Run::manifest, "Path to the package manifest (TOML)"),
      path("payload_root", &Run::payload_root, "Directory containing the unpacked package payload"),
      path("runtime", &Run::runtime,
           R"(Explicit runtime bundle path. Wins over the manifest's `runtime = "..."` lookup; mostly for debugging)"),
      flag("no_services", &Run::no_services,
           "Skip well-known service-socket resolution; required services warn instead of failing"),
      flag(
          "minimal_libs", &Run::minimal_libs,
          R"(Bind the minimum host libs a dynamically-linked ELF needs. Deprecated — prefer a manifest `runtime = "vemo-runtime/<v>"` declaration; silently overridden when a runtime bundle is mounted)"),
      flag("allow_missing_runtime", &Run::allow_missing_runtime,
           "Escape hatch: fall back to `--minimal-libs` when the manifest declares a runtime but no bundle is "
           "installed"),
      flag("allow_unsigned_runtime", &Run::allow_unsigned_runtime,
           "Accept an unsigned runtime bundle. Default refuses unsigned bundles (the OS ships signed ones, "
           "`vemo-install` signs on install) — only needed for local bring-up / debugging"),
      text("require_runtime_publisher", &Run::require_runtime_publisher,
           "Require the runtime bundle's publisher to equal this Ed25519 pubkey (hex); by default any signed "
           "publisher is accepted"),
      path("wayland_socket", &Run::wayland_socket,
           "Host Wayland socket path the app should connect to. Bound into the sandbox with `WAYLAND_DISPLAY` set "
           "to match; omit for apps with no display"),
      text("workspace_id", &Run::workspace_id,
           "Workspace (collaboration room) this launch belongs to, forwarded as `VEMO_WORKSPACE_ID` — the cluster "
           "id CRDT deltas are addressed to, so two apps with the same value can collaborate. Omit for launches "
           "with no session"),
      path("capabilities", &Run::capabilities,
           "JSON file holding the capabilities (`Vec<CapOverride>`) the user granted, written by the compositor "
           "before spawning. Omitted, missing or malformed all mean the same: exactly the manifest's sandbox, "
           "nothing widened"),
      path("trusted_identities", &Run::trusted_identities,
           "Host-staged governance identity projection. Honoured only for Files and mounted read-only at its "
           "fixed projection path"),
      text("app_id", &Run::app_id,
           "App id the capabilities are addressed to; defaults to the manifest's package id. Capabilities naming "
           "another app are ignored"),
      path("identity", &Run::identity,
           "Exact host identity record selected for this workspace. The shell resolves this from its private "
           "identity registry"),
      path("render_node", &Run::render_node,
           "The DRM render node the compositor renders on. The app is pinned to the same GPU — only that node and "
           "its matching loaders are visible. Omit when no compositor is involved"),
      path("open", &Run::open,
           "A document for the app to open on start, as `argv[1]`. An argument only — the path isn't bound by "
           "naming it here; readability is decided by the manifest plus `--capabilities`"),
      text("open_uri", &Run::open_uri,
           "A validated URI for the app to handle. Forwarded as one opaque argv value; it is never parsed as a "
           "command line"),
      flag(
          "service", &Run::service,
          R"(Launch this package's headless entrypoint as a desktop-managed service. Valid only for `kind = "service"`; no display or open resource is handed into the sandbox)"));
  // Only run and run-installed define a list. For exec, admit-share and run-host, the parser
  // refuses plain values and anything after "--".
  s.rest = rest(&Run::rest, "Trusted service argv, forwarded verbatim after the entrypoint");
  // Each pair fails when both options are given, in either order. --service excludes the display
  // socket and both open options, and --open-uri excludes --open.
  s.conflicts = {
      {"open_uri", "open"},
      {"service", "wayland_socket"},
      {"service", "open"},
      {"service", "open_uri"},
  };
  return s;
}

Subcommand run_installed_subcommand() {
  Subcommand s;
  s.name = "run-installed";
  s.about = "Launch a CLI command from an already-installed package. Used by the PATH shim (`vemo-cli-shim`)";
  s.initial = RunInstalled{};
  // Both package and command are plain string fields, so run-installed requires both --package (or
  // --pkg) and --command.
  s.args = args(
      with_hidden_alias(
          text("package", &RunInstalled::package, "Reverse-DNS package id, as printed by `vemo-install list`"), "pkg"),
      text("command", &RunInstalled::command,
           "Which command from `[cli].commands` was invoked, forwarded as `VEMO_CLI_COMMAND`"),
      flag("no_services", &RunInstalled::no_services, "Skip well-known service-socket resolution"),
      flag("minimal_libs", &RunInstalled::minimal_libs, "Bind minimal loader libs (see `run --minimal-libs`)"));
  s.rest = rest(&RunInstalled::rest, "Everything after `--` is forwarded verbatim to the entrypoint's argv[1..]");
  return s;
}

Subcommand exec_subcommand() {
  Subcommand s;
  s.name = "exec";
  s.about =
      "Resolve an installed package by id and launch its GUI entrypoint. Counterpart to `run`: takes the "
      "reverse-DNS id and looks it up in the registry `vemo-install` writes";
  s.initial = Exec{};
  s.args =
      args(text("package", &Exec::package, "Reverse-DNS package identifier"),
           flag("no_services", &Exec::no_services, std::nullopt),
           path("wayland_socket", &Exec::wayland_socket,
                "Host Wayland socket path. Omit for a package with no GUI entrypoint"),
           text("workspace_id", &Exec::workspace_id, "Collaboration room to launch into. See `run --workspace-id`"),
           path("open", &Exec::open,
                "A document for the app to open, as an absolute host path. An argument, not a permission — see `run "
                "--open`"),
           text("open_uri", &Exec::open_uri, std::nullopt),
           flag("allow_missing_runtime", &Exec::allow_missing_runtime,
                "Fall back to `--minimal-libs` when the manifest declares a runtime bundle that is not installed"),
           flag("allow_unsigned_runtime", &Exec::allow_unsigned_runtime,
                "Accept an unsigned runtime bundle. Bring-up / debugging only"));
  // exec keeps only the open conflict; it has no --service flag.
  s.conflicts = {{"open_uri", "open"}};
  return s;
}

Subcommand admit_share_subcommand() {
  Subcommand s;
  s.name = "admit-share";
  s.about =
      "Admit a `vemo-file` bearer from stdin through the per-user filesystem service, then open Files at the "
      "resulting non-secret mount path";
  s.initial = AdmitShare{};
  // No field here is a plain string, so admit-share has no required option. A bare "admit-share"
  // parses to a default AdmitShare.
  s.args = args(path("wayland_socket", &AdmitShare::wayland_socket, "Host Wayland socket passed to Files"),
                flag("allow_missing_runtime", &AdmitShare::allow_missing_runtime,
                     "Allow a missing runtime bundle for local bring-up"),
                flag("allow_unsigned_runtime", &AdmitShare::allow_unsigned_runtime,
                     "Accept an unsigned runtime bundle for local bring-up"));
  return s;
}

Subcommand run_host_subcommand() {
  Subcommand s;
  s.name = "run-host";
  s.about =
      "Launch an application Vemo did **not** package: a `.desktop` entry already installed on the host, Flatpak "
      "or otherwise";
  // Only run-host sets long_about. It replaces about in the --help and "help run-host" screens,
  // while -h and the top-level command list keep the one-line about.
  s.long_about =
      "Launch an application Vemo did **not** package: a `.desktop` entry already installed on the host, Flatpak "
      "or otherwise.\n\nRuns the entry's own command line UNCONFINED — no Vemo sandbox, no room. A Flatpak brings "
      "its own sandbox; a distribution binary has no manifest to build one from. See the `launcher::host` module "
      "docs.";
  s.initial = RunHostArgs{};
  s.args = args(
      text("desktop_id", &RunHostArgs::desktop_id,
           "Desktop-file id, as printed by `vemo-desktop-scan` (`org.gnome.TextEditor`, `firefox`)"),
      path("wayland_socket", &RunHostArgs::wayland_socket,
           "Host path of the compositor's Wayland socket. `WAYLAND_DISPLAY` and `XDG_RUNTIME_DIR` are both derived "
           "from it"),
      text("x11_display", &RunHostArgs::x11_display,
           "Rootless Xwayland display supplied by the compositor for legacy X11 applications"),
      path("x11_authority", &RunHostArgs::x11_authority, "Xauthority file paired with `--x11-display`"),
      path("open", &RunHostArgs::open,
           "A file to open. Expands the entry's `%f`/`%F` field codes (and `%u`/`%U` as a `file://` URL)"),
      text("open_url", &RunHostArgs::open_url, "A URL for the application to open. Expands `%u`/`%U`"),
      flag("dry_run", &RunHostArgs::dry_run,
           "Print the resolved argv and environment and exit without running anything"));
  // One requirement in each direction makes the X11 pair all-or-nothing. Giving only --x11-display
  // fails with "requires '--x11-authority <X11_AUTHORITY>'".
  s.requirements = {
      {"x11_display", "x11_authority"},
      {"x11_authority", "x11_display"},
  };
  return s;
}

// Changes only ASCII a–z; underscores, digits and non-ASCII bytes pass through unchanged. For
// example, "payload_root" becomes "PAYLOAD_ROOT".
std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A relation naming an id the subcommand does not have is a broken table.
void check_relations(const Subcommand& s) {
  // Conflicts and requirements are checked alike: both sides of every pair must be an option id of
  // this same subcommand.
  for (const auto* relations : {&s.conflicts, &s.requirements}) {
    for (const auto& r : *relations) {
      if (s.find_arg(r.first) == nullptr || s.find_arg(r.second) == nullptr) std::abort();
    }
  }
}

}  // namespace

// Turns every underscore into a hyphen, so "allow_missing_runtime" becomes
// "--allow-missing-runtime". The parser matches arguments against this form only, so
// "--allow_missing_runtime" is not recognised.
std::string Arg::long_name() const {
  std::string out = "--" + id;
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string Arg::value_name() const { return ascii_upper(id); }

// Used in the usage line, in the help options list and in every error message that names an
// option.
std::string Arg::display() const {
  if (kind == ValueKind::Flag) return long_name();
  return long_name() + " <" + value_name() + ">";
}

std::string Rest::value_name() const { return ascii_upper(id); }

// Linear search in table order. The returned pointer points into args and stays valid only while
// that vector is not changed.
const Arg* Subcommand::find_arg(std::string_view arg_id) const {
  for (const auto& a : args) {
    if (a.id == arg_id) return &a;
  }
  return nullptr;
}

// Exact, case-sensitive match on the name; it returns nullptr for an unknown name.
const Subcommand* Command::find_subcommand(std::string_view sub_name) const {
  for (const auto& s : subcommands) {
    if (s.name == sub_name) return &s;
  }
  return nullptr;
}

// The order of the pushes is the order of the top-level help's Commands list.
Command define_subcommands(Command cmd) {
  cmd.subcommands.push_back(run_subcommand());
  cmd.subcommands.push_back(run_installed_subcommand());
  cmd.subcommands.push_back(exec_subcommand());
  cmd.subcommands.push_back(admit_share_subcommand());
  cmd.subcommands.push_back(run_host_subcommand());
  // Checked only after every subcommand is in place. A broken relation aborts the start, before
  // any argument is parsed.
  for (const auto& s : cmd.subcommands) check_relations(s);
  return cmd;
}

Command build_command() {
  Command cmd;
  cmd.name = "vemo-launcher";
  cmd.about = "Launch a Vemo application package in a sandbox.";
  // A bare "vemo-launcher" shows the short help on standard error instead of the "a subcommand is
  // required" error.
  cmd.help_without_args = true;
  return define_subcommands(std::move(cmd));
}

}  // namespace vemo::launcher::cli

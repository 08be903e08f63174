// Normalisation of the bound manifest and the value rules applied to its
// fields. Pure functions of their inputs.
#include <fmt/format.h>

#include "base/text.h"
#include "manifest/manifest.h"

namespace vemo::launcher::manifest {
namespace {

// Each of these tests accepts ASCII only. Every byte of a multi-byte UTF-8 sequence fails both, so
// any non-ASCII character fails the rules built on them.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes allowed in a MIME type or subtype. '/' is not among them, so valid_mime_type splits at the
// slash before checking bytes. '*', ';', '=' and space all fail, which drops "text/plain;
// charset=utf-8".
bool mime_byte(char c) {
  if (ascii_alpha(c) || ascii_digit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_': return true;
    default: return false;
  }
}

// A '.' is not an extension byte, so "tar.gz" is dropped whole rather than shortened.
bool ext_byte(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '_'; }

// Trims, strips every leading dot, lower-cases, then allows 1 to 64 bytes. " ..JPEG " becomes
// "jpeg", while "..." strips to empty and is dropped.
std::optional<std::string> clean_ext(std::string_view e) {
  e = text::trim(e);
  while (e.starts_with('.')) e.remove_prefix(1);
  std::string out = text::ascii_lowercase(e);
  if (out.empty() || out.size() > 64) return std::nullopt;
  for (char c : out) {
    if (!ext_byte(c)) return std::nullopt;
  }
  return out;
}

// Lower-casing comes before validation, so "Text/HTML" is kept as "text/html".
std::optional<std::string> clean_mime(std::string_view m) {
  std::string out = text::ascii_lowercase(text::trim(m));
  if (!valid_mime_type(out)) return std::nullopt;
  return out;
}

// Trailing colons come off after the trim, so " Https: " gives "https"; without the trim, the
// space would hide the colon. "::" strips to empty and is dropped.
std::optional<std::string> clean_scheme(std::string_view s) {
  s = text::trim(s);
  while (s.ends_with(':')) s.remove_suffix(1);
  std::string out = text::ascii_lowercase(s);
  if (!valid_uri_scheme(out)) return std::nullopt;
  return out;
}

// Runs the rule on each entry in order and keeps what it returns. Refused entries are dropped
// silently and duplicates are kept, so "a", "A", "a" yields three "a".
std::vector<std::string> clean(const std::vector<std::string>& in,
                               std::optional<std::string> (*rule)(std::string_view)) {
  std::vector<std::string> out;
  for (const std::string& entry : in) {
    if (auto c = rule(entry)) out.push_back(std::move(*c));
  }
  return out;
}

// One optional "+" then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Accumulates in 64 bits and checks after every digit, so overflow is caught before it can wrap.
  // Leading zeros pass ("007" is 7), and so does 0.
  std::uint64_t value = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Takes the raw manifest by value so its strings can be moved out. The package block is only
// copied from, since several steps read it.
Manifest normalize(RawManifest raw) {
  Manifest m;
  const std::optional<PackageBlock>& pkg = raw.package;

  // A top-level key wins whenever it is present, even when empty. The [package] value is used only
  // when that key is absent, and neither is trimmed; with both absent, the result is an empty
  // string.
  if (raw.package_id) {
    m.id = std::move(*raw.package_id);
  } else if (pkg && pkg->id) {
    m.id = *pkg->id;
  }
  if (raw.version) {
    m.version = std::move(*raw.version);
  } else if (pkg && pkg->version) {
    m.version = *pkg->version;
  }

  // A kind that trims to empty falls back to "app". Lower-casing is ASCII only, so non-ASCII
  // capitals stay.
  m.kind = "app";
  if (pkg && pkg->kind) {
    const std::string_view k = text::trim(*pkg->kind);
    if (!k.empty()) m.kind = text::ascii_lowercase(k);
  }

  m.entrypoint = std::move(raw.entrypoint);
  m.sandbox = std::move(raw.sandbox);
  if (raw.cli) m.commands = std::move(raw.cli->commands);
  // Without [providers] all three lists stay empty. With it, each list is cleaned by its own rule.
  if (raw.providers) {
    m.ext = clean(raw.providers->ext, clean_ext);
    m.mime = clean(raw.providers->mime, clean_mime);
    m.schemes = clean(raw.providers->schemes, clean_scheme);
  }
  // Moved as is, so a written empty list stays empty; the ContinuityContract default gives
  // presentation alone.
  m.continuity = std::move(raw.continuity.required);

  // name, category and runtime are copied untrimmed. Only icon is trimmed, and it stays absent
  // when blank.
  if (pkg) {
    m.name = pkg->name;
    m.category = pkg->category;
    m.runtime = pkg->runtime;
    if (pkg->icon) {
      const std::string_view icon = text::trim(*pkg->icon);
      if (!icon.empty()) m.icon = std::string(icon);
    }
  }
  return m;
}

// Rejects a missing or second slash, then more than 255 bytes in total, then a lone "*" as type or
// subtype, then an empty part or one over 127 bytes, then any byte outside mime_byte. Two 127-byte
// parts plus the slash make exactly 255.
bool valid_mime_type(std::string_view t) {
  const std::size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = t.substr(0, slash);
  const std::string_view subtype = t.substr(slash + 1);
  if (subtype.find('/') != std::string_view::npos) return false;
  if (t.size() > 255) return false;
  if (type == "*" || subtype == "*") return false;
  if (type.empty() || type.size() > 127 || subtype.empty() || subtype.size() > 127) return false;
  for (char c : type) {
    if (!mime_byte(c)) return false;
  }
  for (char c : subtype) {
    if (!mime_byte(c)) return false;
  }
  return true;
}

// At most 32 bytes: an ASCII letter first, then letters, digits, '+', '-' or '.'. The denied names
// are compared byte-exact, so "File" passes here; clean_scheme lower-cases first.
bool valid_uri_scheme(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (!ascii_alpha(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  // Schemes that would let a launch open local files or run code.
  return s != "file" && s != "data" && s != "javascript";
}

// Cli is offered whatever the binaries are. Both needs a cli-bin or a non-empty bin, and Gui never
// offers a CLI.
bool offers_cli(const Entrypoint& e) {
  switch (e.type) {
    case EntrypointType::Cli: return true;
    case EntrypointType::Both: return e.cli_bin.has_value() || !e.bin.empty();
    case EntrypointType::Gui: return false;
  }
  return false;
}

bool offers_gui(const Entrypoint& e) {
  switch (e.type) {
    case EntrypointType::Gui: return true;
    case EntrypointType::Both: return e.gui_bin.has_value() || !e.bin.empty();
    case EntrypointType::Cli: return false;
  }
  return false;
}

// Splits at the first '/', so "base/1/2" gives ("base", "1/2"), and either half may be empty. Both
// views point into m.runtime, so m must outlive the result.
std::optional<std::pair<std::string_view, std::string_view>> split_runtime(const Manifest& m) {
  if (!m.runtime) return std::nullopt;
  const std::string_view r = *m.runtime;
  const std::size_t slash = r.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{r.substr(0, slash), r.substr(slash + 1)};
}

// Every text goes through escape_control, so control bytes from a manifest appear escaped in the
// message.
std::string ServiceRequirementError::message() const {
  if (const auto* e = std::get_if<MissingVersion>(&v_)) {
    return fmt::format("service requirement `{}` is missing `@<version>`", text::escape_control(e->text));
  }
  if (const auto* e = std::get_if<BadVersion>(&v_)) {
    return fmt::format("service requirement version `{}` is not a positive integer", text::escape_control(e->text));
  }
  return fmt::format("service requirement kind `{}` must be `required` or `optional`",
                     text::escape_control(std::get<BadKind>(v_).text));
}

// Version is checked before kind, so "bogus@x" reports the version. Text after the first '@' is
// the version, so "1@2" fails as a version. Kind is trimmed and matched case-sensitively.
std::expected<ServiceRequirement, ServiceRequirementError> parse_service_requirement(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    return std::unexpected(ServiceRequirementError(ServiceRequirementError::MissingVersion{std::string(text)}));
  }
  const std::string_view after = text.substr(at + 1);
  // Trimmed before parsing, so " +7 " parses; the BadVersion error keeps the untrimmed text after
  // '@'.
  const auto version = parse_u32(text::trim(after));
  if (!version)
    return std::unexpected(ServiceRequirementError(ServiceRequirementError::BadVersion{std::string(after)}));
  const std::string_view kind = text::trim(text.substr(0, at));
  if (kind == "required") return ServiceRequirement{ServiceRequirementKind::Required, *version};
  if (kind == "optional") return ServiceRequirement{ServiceRequirementKind::Optional, *version};
  return std::unexpected(ServiceRequirementError(ServiceRequirementError::BadKind{std::string(kind)}));
}

// The package id is escaped for control bytes. The path is shown through debug_quote, and only one
// path is named.
std::string SandboxFsError::message() const {
  if (const auto* w = std::get_if<Write>(&v_)) {
    return fmt::format(
        "package `{}` declares `sandbox.fs.write = [{}]`, and an app does not choose where it writes.\n"
        "  The launcher gives every app one directory — per room, per package — binds it at {} and points "
        "HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME inside it. Remove the "
        "`[sandbox.fs]` block; anything the app writes under those paths already lands there.\n"
        "  Access to a path outside it is a capability the user grants at runtime, not a line in a manifest.",
        text::escape_control(w->package_id), text::debug_quote(w->path), w->app_dir);
  }
  const Read& r = std::get<Read>(v_);
  return fmt::format(
      "package `{}` declares `sandbox.fs.read = [{}]`, and an app does not choose what it reads.\n"
      "  Every app gets the same system read profile (loader and C library, fonts, GPU loader manifests, CA "
      "bundle, timezone data). Remove the `[sandbox.fs]` block.\n"
      "  Anything the profile does not cover — a user's documents, /usr/bin, /var/workspace, a device node — "
      "is a capability the user grants at runtime, not a line in a manifest.",
      text::escape_control(r.package_id), text::debug_quote(r.path));
}

// Write entries are reported before read entries, and only the first entry of that list goes into
// the error. Any entry refuses, even an empty string.
std::expected<void, SandboxFsError> check_sandbox_fs(const Manifest& m) {
  if (!m.sandbox.fs.write.empty()) {
    return std::unexpected(
        SandboxFsError(SandboxFsError::Write{m.id, m.sandbox.fs.write.front(), std::string(kAppDirMount)}));
  }
  if (!m.sandbox.fs.read.empty()) {
    return std::unexpected(SandboxFsError(SandboxFsError::Read{m.id, m.sandbox.fs.read.front()}));
  }
  return {};
}

}  // namespace vemo::launcher::manifest

#pragma once
// The app manifest: its written form (`RawManifest` and its blocks, bound
// from TOML), the normalised `Manifest` every other module reads, and the
// small value rules applied to manifest fields.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.h"

namespace vemo::launcher::manifest {

// Paths are raw bytes, as the command line and the registry give them.
using Path = std::string;

enum class EntrypointType { Gui, Cli, Both };
enum class PortalPolicy { ViaHost, Deny };
enum class ContinuityFacet { Presentation, Semantic };

// [package]: every key optional; absent when not written.
struct PackageBlock {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::optional<std::string> version;
  std::optional<std::string> kind;
  std::optional<std::string> runtime;
  friend bool operator==(const PackageBlock&, const PackageBlock&) = default;
};

// [entrypoint]
struct Entrypoint {
  std::string bin;
  EntrypointType type = EntrypointType::Gui;
  std::optional<std::string> gui_bin;  // key `gui-bin`
  std::optional<std::string> cli_bin;  // key `cli-bin`
  friend bool operator==(const Entrypoint&, const Entrypoint&) = default;
};

// [sandbox.net]
struct Net {
  std::string mode = "off";
  std::vector<std::string> hosts;
  friend bool operator==(const Net&, const Net&) = default;
};

// [sandbox.fs]: never a grant; any entry refuses the launch (check_sandbox_fs).
struct Fs {
  std::vector<std::string> read;
  std::vector<std::string> write;
  friend bool operator==(const Fs&, const Fs&) = default;
};

// [sandbox]. The maps are ordered by name in byte order whatever the file's
// order (std::less on std::string compares bytes as unsigned char).
struct Sandbox {
  std::string seccomp = "vemo-default";
  Net net;
  Fs fs;
  std::map<std::string, std::string> services;  // name -> requirement text
  std::map<std::string, PortalPolicy> portals;  // name -> policy
  friend bool operator==(const Sandbox&, const Sandbox&) = default;
};

// [cli]
struct CliBlock {
  std::vector<std::string> commands;
  friend bool operator==(const CliBlock&, const CliBlock&) = default;
};

// [providers]; `schemes` is also read as `uri-schemes` and `uri_schemes`.
struct ProvidersBlock {
  std::vector<std::string> ext;
  std::vector<std::string> mime;
  std::vector<std::string> schemes;
  friend bool operator==(const ProvidersBlock&, const ProvidersBlock&) = default;
};

// [continuity]; an absent `required` means presentation alone, a written
// empty list stays empty.
struct ContinuityContract {
  std::vector<ContinuityFacet> required{ContinuityFacet::Presentation};
  friend bool operator==(const ContinuityContract&, const ContinuityContract&) = default;
};

// The document exactly as written (after binding, before normalisation).
struct RawManifest {
  std::optional<std::string> package_id;
  std::optional<std::string> version;
  std::optional<PackageBlock> package;
  Entrypoint entrypoint;  // required
  Sandbox sandbox;
  std::optional<CliBlock> cli;
  std::optional<ProvidersBlock> providers;
  ContinuityContract continuity;
  friend bool operator==(const RawManifest&, const RawManifest&) = default;
};

// The normalised manifest: what every other module reads.
struct Manifest {
  std::string id;
  std::string version;
  std::string kind;  // trimmed, ASCII-lower-cased; "app" when absent or blank
  Entrypoint entrypoint;
  Sandbox sandbox;
  std::vector<std::string> commands;
  std::vector<std::string> ext;      // cleaned
  std::vector<std::string> mime;     // cleaned
  std::vector<std::string> schemes;  // cleaned
  std::vector<ContinuityFacet> continuity;
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::string> icon;  // trimmed; absent when blank
  std::optional<std::string> runtime;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The error of manifest::load.
class ManifestError {
public:
  struct Read {
    Path path;
    IoError error;
  };
  struct Parse {
    std::string text;  // the TOML reader's complete error text
  };
  using Variant = std::variant<Read, Parse>;

  ManifestError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  // "reading manifest at {path}: {io error}" / "manifest parse error: {text}"
  std::string message() const;

private:
  Variant v_;
};

// Far above any real manifest; a larger file is refused as unreadable.
inline constexpr std::size_t kMaxManifestSize = std::size_t{16} << 20;

// Reads the whole file as UTF-8, binds it and normalises it. Anything but a
// regular file of at most kMaxManifestSize bytes is unreadable.
std::expected<Manifest, ManifestError> load(const Path& path);

// Binds manifest text to RawManifest; the error is the reader's full text.
// Only load() needs it; exposed for tests.
std::expected<RawManifest, std::string> bind_text(std::string_view text);

// Never fails.
Manifest normalize(RawManifest raw);

bool valid_mime_type(std::string_view t);
bool valid_uri_scheme(std::string_view s);

// Whether the entrypoint runs headless, as a CLI command or a managed
// service: type "cli", or "both" with a binary to run.
bool offers_cli(const Entrypoint& e);
// Whether it runs with a window: type "gui", or "both" with a binary to run.
bool offers_gui(const Entrypoint& e);

// (name, version) borrowed from manifest.runtime, split at the first "/";
// nullopt when there is no runtime or no "/".
std::optional<std::pair<std::string_view, std::string_view>> split_runtime(const Manifest& m);

enum class ServiceRequirementKind { Required, Optional };

struct ServiceRequirement {
  ServiceRequirementKind kind;
  std::uint32_t version;
  friend bool operator==(const ServiceRequirement&, const ServiceRequirement&) = default;
};

class ServiceRequirementError {
public:
  struct MissingVersion {
    std::string text;  // the whole requirement
  };
  struct BadVersion {
    std::string text;  // after the first "@", untrimmed
  };
  struct BadKind {
    std::string text;  // before the first "@", trimmed
  };
  using Variant = std::variant<MissingVersion, BadVersion, BadKind>;

  ServiceRequirementError(Variant v) : v_(std::move(v)) {}  // NOLINT
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

std::expected<ServiceRequirement, ServiceRequirementError> parse_service_requirement(std::string_view text);

// In-sandbox mount point of the app directory, named in the Write refusal.
inline constexpr std::string_view kAppDirMount = "/run/vemo/app";

class SandboxFsError {
public:
  struct Write {
    std::string package_id;
    std::string path;
    std::string app_dir;
  };
  struct Read {
    std::string package_id;
    std::string path;
  };
  using Variant = std::variant<Write, Read>;

  SandboxFsError(Variant v) : v_(std::move(v)) {}  // NOLINT
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

std::expected<void, SandboxFsError> check_sandbox_fs(const Manifest& m);

}  // namespace vemo::launcher::manifest

// Reading and binding the manifest file.
#include <fmt/format.h>

#include "base/text.h"
#include "manifest/manifest.h"
#include "toml_bind/toml_bind.h"

namespace vemo::launcher::manifest {
namespace {

namespace tb = toml_bind;

// Builds the binding schema. Keys bound with `field` take a default when absent, `optional` ones
// stay empty, and `required` fails with "missing field" when absent, as the tests show. The order
// of the `field` calls is also the order in which an array form fills a record.
tb::Type<RawManifest> make_schema() {
  const auto str = tb::string();
  const auto strs = tb::list(str);

  const auto package = tb::Record<PackageBlock>("PackageBlock")
                           .optional("id", &PackageBlock::id, str)
                           .optional("name", &PackageBlock::name, str)
                           .optional("category", &PackageBlock::category, str)
                           .optional("icon", &PackageBlock::icon, str)
                           .optional("version", &PackageBlock::version, str)
                           .optional("kind", &PackageBlock::kind, str)
                           .optional("runtime", &PackageBlock::runtime, str)
                           .type();

  // Variant names match exactly, so "GUI" fails. A one-entry table such as { cli = {} } also
  // selects a variant.
  const auto entrypoint_type = tb::enumeration<EntrypointType>(
      {{"gui", EntrypointType::Gui}, {"cli", EntrypointType::Cli}, {"both", EntrypointType::Both}});
  // bin and type default to empty and Gui, so `entrypoint = {}` binds. gui-bin and cli-bin stay
  // unset when absent.
  const auto entrypoint = tb::Record<Entrypoint>("Entrypoint")
                              .field("bin", &Entrypoint::bin, str)
                              .field("type", &Entrypoint::type, entrypoint_type)
                              .optional("gui-bin", &Entrypoint::gui_bin, str)
                              .optional("cli-bin", &Entrypoint::cli_bin, str)
                              .type();

  const auto net = tb::Record<Net>("Net").field("mode", &Net::mode, str).field("hosts", &Net::hosts, strs).type();
  const auto fs = tb::Record<Fs>("Fs").field("read", &Fs::read, strs).field("write", &Fs::write, strs).type();
  const auto portal =
      tb::enumeration<PortalPolicy>({{"via-host", PortalPolicy::ViaHost}, {"deny", PortalPolicy::Deny}});
  // Services and portals bind into maps keyed by name, so they come out sorted whatever the file
  // order. seccomp defaults to "vemo-default".
  const auto sandbox = tb::Record<Sandbox>("Sandbox")
                           .field("seccomp", &Sandbox::seccomp, str)
                           .field("net", &Sandbox::net, net)
                           .field("fs", &Sandbox::fs, fs)
                           .field("services", &Sandbox::services, tb::map(str))
                           .field("portals", &Sandbox::portals, tb::map(portal))
                           .type();

  const auto cli = tb::Record<CliBlock>("CliBlock").field("commands", &CliBlock::commands, strs).type();
  // Any one of the three alias names fills schemes. Two of them in one table fail as a duplicate
  // of `schemes`.
  const auto providers = tb::Record<ProvidersBlock>("ProvidersBlock")
                             .field("ext", &ProvidersBlock::ext, strs)
                             .field("mime", &ProvidersBlock::mime, strs)
                             .aliased({"schemes", "uri-schemes", "uri_schemes"}, &ProvidersBlock::schemes, strs)
                             .type();

  const auto facet = tb::enumeration<ContinuityFacet>(
      {{"presentation", ContinuityFacet::Presentation}, {"semantic", ContinuityFacet::Semantic}});
  const auto continuity = tb::Record<ContinuityContract>("ContinuityContract")
                              .field("required", &ContinuityContract::required, tb::list(facet))
                              .type();

  // Only entrypoint is required. Its absence is reported only after the keys present have bound,
  // and carries no position.
  return tb::Record<RawManifest>("RawManifest")
      .optional("package_id", &RawManifest::package_id, str)
      .optional("version", &RawManifest::version, str)
      .optional("package", &RawManifest::package, package)
      .required("entrypoint", &RawManifest::entrypoint, entrypoint)
      .field("sandbox", &RawManifest::sandbox, sandbox)
      .optional("cli", &RawManifest::cli, cli)
      .optional("providers", &RawManifest::providers, providers)
      .field("continuity", &RawManifest::continuity, continuity)
      .type();
}

}  // namespace

// The path's control characters are escaped, so a newline prints as \n. The Read value itself
// keeps the raw path.
std::string ManifestError::message() const {
  if (const auto* r = std::get_if<Read>(&v_)) {
    return fmt::format("reading manifest at {}: {}", text::escape_control(r->path), r->error.message());
  }
  // The Parse text already holds the full positioned layout from bind_text, including its final
  // newline.
  return "manifest parse error: " + std::get<Parse>(v_).text;
}

std::expected<RawManifest, std::string> bind_text(std::string_view text) {
  // A function-local static: the schema is built on the first call and reused by every later one.
  static const tb::Type<RawManifest> schema = make_schema();
  return tb::bind_document(text, schema);
}

std::expected<Manifest, ManifestError> load(const Path& path) {
  // The size cap and UTF-8 check make oversized, non-regular, unreadable or non-UTF-8 files fail
  // here as Read errors, before any parsing.
  auto text = tb::read_utf8_file(path, kMaxManifestSize);
  if (!text) return std::unexpected(ManifestError(ManifestError::Read{path, text.error()}));
  auto raw = bind_text(*text);
  if (!raw) return std::unexpected(ManifestError(ManifestError::Parse{std::move(raw.error())}));
  return normalize(std::move(*raw));
}

}  // namespace vemo::launcher::manifest

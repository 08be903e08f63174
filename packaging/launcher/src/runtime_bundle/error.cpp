/*
 * Turns each bundle error into one line of readable text: BundleError::message passes the error's
 * variant to std::visit with Render, which has an operator() for each kind of error. Paths,
 * hashes, publishers and arches go through shown(), which escapes control characters first. Io,
 * ManifestParse and MalformedSignatureField texts are put in as they are.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "runtime_bundle/bundle.h"

namespace vemo::launcher::bundle {

namespace {

std::string shown(std::string_view s) { return text::escape_control(s); }

// std::visit compiles only if some overload here takes each alternative of the variant, so a new
// error kind needs a new operator() here.
struct Render {
  std::string operator()(const bundle_error::Io& e) const { return fmt::format("i/o: {}", e.error.message()); }
  std::string operator()(const bundle_error::ManifestMissing& e) const {
    return fmt::format("bundle.toml not found at {}", shown(e.path));
  }
  std::string operator()(const bundle_error::ManifestParse& e) const {
    return fmt::format("bundle.toml parse error: {}", e.message);
  }
  std::string operator()(const bundle_error::HashMismatch& e) const {
    // The expected hash is escaped because it is text taken from bundle.toml, while computed is
    // printed as it is. The end-to-end tamper test matches the prefix "hash mismatch: expected
    // <listed hash>", so changing this wording breaks that test.
    return fmt::format("hash mismatch: expected {} in bundle.toml, computed {}", shown(e.expected), e.computed);
  }
  std::string operator()(const bundle_error::FileMissing& e) const {
    return fmt::format("file listed in bundle.toml is missing from the payload: {}", shown(e.path));
  }
  std::string operator()(const bundle_error::FileUnlisted& e) const {
    return fmt::format("file present in payload but not listed in bundle.toml: {}", shown(e.path));
  }
  std::string operator()(const bundle_error::InvalidPath& e) const {
    return fmt::format("invalid payload path in bundle.toml: {}", shown(e.path));
  }
  std::string operator()(const bundle_error::NotRegularFile& e) const {
    return fmt::format("payload entry is not a regular file: {}", shown(e.path));
  }
  std::string operator()(const bundle_error::SizeMismatch& e) const {
    // expected and actual are numbers, so only the path needs escaping.
    return fmt::format("file size mismatch for {}: expected {}, got {}", shown(e.path), e.expected, e.actual);
  }
  std::string operator()(const bundle_error::NoDataDir&) const {
    return "home / data-dir not resolvable — set XDG_DATA_HOME or HOME";
  }
  std::string operator()(const bundle_error::Unsigned&) const {
    return "bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)";
  }
  std::string operator()(const bundle_error::BadSignature&) const {
    return "bundle signature does not verify against embedded publisher";
  }
  std::string operator()(const bundle_error::PublisherMismatch& e) const {
    return fmt::format("bundle publisher {} does not match required {}", shown(e.bundle), shown(e.required));
  }
  std::string operator()(const bundle_error::ArchMismatch& e) const {
    return fmt::format("bundle arch {} does not match host arch {}", shown(e.bundle), shown(e.host));
  }
  std::string operator()(const bundle_error::MalformedSignatureField& e) const {
    return fmt::format("bundle signature field {} is malformed: {}", e.field, e.reason);
  }
};

}  // namespace

// Builds a new string on every call; nothing is cached.
std::string BundleError::message() const { return std::visit(Render{}, v_); }

}  // namespace vemo::launcher::bundle

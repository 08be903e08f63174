/*
 * Finds, reads and merges the installed-app registries. system_dir and user_dir pick directories
 * from environment variables, with non_empty treating empty values as unset. load_file stats a
 * path, reads it as size-bounded UTF-8 and hands it to bind_registry, which binds each element of
 * `entry` against entry_schema. load_merged loads the system file before resolving the user side
 * and lets user entries replace system ones by id, and find_installed searches that merged list.
 * Failures travel as RegistryError, whose message() names the file and, for a bad element, its
 * index and id.
 */
#include "registry/registry.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "toml_bind/toml_bind.h"

namespace vemo::launcher::registry {
namespace {

namespace tb = toml_bind;

// An empty value counts as unset: an empty directory would make every
// lookup relative to wherever the launcher was started, and a file there
// would decide which payload is launched.
std::optional<std::string> non_empty(const env::Env& env, std::string_view name) {
  auto v = env::get(env, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

Path join(const Path& dir, std::string_view name) {
  // Adds a slash only when one is missing: "/home/u" and "/home/u/" both give
  // "/home/u/.local/share/vemo-apps".
  if (dir.empty() || dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

const tb::Type<InstalledPackage>& entry_schema() {
  // Built once on the first call and shared after. The order of the required() calls is the field
  // order: an array element binds positionally in it, and a table missing several keys reports the
  // first one in it.
  static const tb::Type<InstalledPackage> type =
      tb::Record<InstalledPackage>("InstalledPackage")
          .required("id", &InstalledPackage::id, tb::string())
          .required("payload_root", &InstalledPackage::payload_root, tb::string("path string"))
          .required("manifest_path", &InstalledPackage::manifest_path, tb::string("path string"))
          .type();
  return type;
}

// The id an element of `entry` gives, bound or not: a string `id` of its
// table, or the first value of its array form.
std::optional<std::string> written_id(const tb::Value& item) {
  const tb::Value* id = nullptr;
  if (item.kind == tb::Kind::Table) {
    const auto e = std::ranges::find(item.entries, "id", &tb::Entry::key);
    if (e != item.entries.end()) id = &e->value;
  } else if (item.kind == tb::Kind::Array && !item.items.empty()) {
    id = &item.items.front();
  }
  // Only a string id is reported; `id = 1` yields nullopt, so the message names the entry index
  // alone.
  if (id == nullptr || id->kind != tb::Kind::String) return std::nullopt;
  return id->string;
}

// The document's top level is a record of the one key `entry`, every other
// key skipped; its elements are bound one by one so that a failure can say
// which of them failed.
std::expected<std::vector<InstalledPackage>, RegistryError> bind_registry(const Path& path, const std::string& text) {
  // Prefixing "entry" makes the rendered error point at the element within the document; `entry`
  // is the 1-based index carried into the message.
  auto fail = [&](tb::BindError e, std::optional<std::size_t> entry, std::optional<std::string> id) {
    e.path.insert(e.path.begin(), "entry");
    return std::unexpected(RegistryError(RegistryError::Parse{path, entry, std::move(id), tb::render(text, e)}));
  };
  auto root = tb::parse(text);
  // A syntax error fails before any element exists, so it carries neither index nor id.
  if (!root) {
    return std::unexpected(
        RegistryError(RegistryError::Parse{path, std::nullopt, std::nullopt, tb::render(text, root.error())}));
  }
  const auto list = std::ranges::find(root->entries, "entry", &tb::Entry::key);
  // A document without an `entry` key, such as an empty file, is an empty registry rather than an
  // error.
  if (list == root->entries.end()) return std::vector<InstalledPackage>{};
  if (list->value.kind != tb::Kind::Array) {
    return fail(tb::invalid_type(list->value, "a sequence"), std::nullopt, std::nullopt);
  }
  std::vector<InstalledPackage> out;
  out.reserve(list->value.items.size());
  for (std::size_t i = 0; i < list->value.items.size(); ++i) {
    const tb::Value& item = list->value.items[i];
    auto bound = entry_schema().bind(item);
    // Stops at the first failing element; i + 1 makes the first element entry 1.
    if (!bound) return fail(std::move(bound.error()), i + 1, written_id(item));
    out.push_back(std::move(*bound));
  }
  return out;
}

}  // namespace

std::string RegistryError::message() const {
  if (std::holds_alternative<NoHome>(v_)) return "HOME / XDG_DATA_HOME not set — cannot locate registry";
  if (const auto* r = std::get_if<Read>(&v_)) {
    return fmt::format("reading registry at {}: {}", text::escape_control(r->path), r->error.message());
  }
  const auto& p = std::get<Parse>(v_);
  std::string where = text::escape_control(p.path);
  if (p.entry) where += fmt::format(", entry {}", *p.entry);
  // The id is shown only alongside an index, debug-quoted so control characters in it come out
  // escaped.
  if (p.entry && p.id) where += fmt::format(" (id {})", text::debug_quote(*p.id));
  return fmt::format("registry parse: {}: {}", where, p.text);
}

std::optional<Path> system_dir(const env::Env& env) {
  if (auto dir = non_empty(env, "VEMO_APPS_SYSTEM_DIR")) return dir;
  // Setting only the user data directory drops the system registry altogether.
  if (non_empty(env, "VEMO_APPS_DATA_DIR")) return std::nullopt;
  return Path("/usr/share/vemo-apps");
}

std::optional<Path> system_dir() { return system_dir(env::current()); }

std::expected<Path, RegistryError> user_dir(const env::Env& env) {
  if (auto dir = non_empty(env, "VEMO_APPS_DATA_DIR")) return *dir;
  // XDG_DATA_HOME counts only when absolute; an empty, relative or unset value falls through to
  // HOME.
  if (auto xdg = env::get(env, "XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return join(*xdg, "vemo-apps");
  if (auto home = non_empty(env, "HOME")) return join(*home, ".local/share/vemo-apps");
  return std::unexpected(RegistryError(RegistryError::NoHome{}));
}

std::expected<Path, RegistryError> user_dir() { return user_dir(env::current()); }

std::expected<std::vector<InstalledPackage>, RegistryError> load_file(const Path& path) {
  struct stat st {};
  // Any stat failure, such as a missing file, a dangling symlink or a path under a regular file,
  // yields an empty registry; only a path that exists reaches the reader.
  if (::stat(path.c_str(), &st) != 0) return std::vector<InstalledPackage>{};
  auto text = tb::read_utf8_file(path, kMaxRegistrySize);
  if (!text) return std::unexpected(RegistryError(RegistryError::Read{path, text.error()}));
  return bind_registry(path, *text);
}

std::expected<std::vector<InstalledPackage>, RegistryError> load_merged(const env::Env& env) {
  std::vector<InstalledPackage> merged;
  if (auto sys = system_dir(env)) {
    auto entries = load_file(join(*sys, "registry.toml"));
    // A broken system registry is returned before the user directory is resolved, so it is
    // reported even when NoHome would follow.
    if (!entries) return std::unexpected(std::move(entries.error()));
    merged = std::move(*entries);
  }
  auto dir = user_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto user = load_file(join(*dir, "registry.toml"));
  if (!user) return std::unexpected(std::move(user.error()));
  for (InstalledPackage& entry : *user) {
    // A match is overwritten in its place, otherwise the entry is appended. For system [a, b] and
    // user [b', c] the result is [a, b', c]; a repeated user id lands in the slot its first
    // occurrence took, and only the first of duplicate system ids is replaced.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const InstalledPackage& e) { return e.id == entry.id; });
    if (same != merged.end()) {
      *same = std::move(entry);
    } else {
      merged.push_back(std::move(entry));
    }
  }
  return merged;
}

std::expected<std::vector<InstalledPackage>, RegistryError> load_merged() { return load_merged(env::current()); }

std::expected<std::optional<InstalledPackage>, RegistryError> find_installed(const std::string& id,
                                                                             const env::Env& env) {
  // Every call rereads and remerges both files; the first entry with an equal id is moved out.
  auto merged = load_merged(env);
  if (!merged) return std::unexpected(std::move(merged.error()));
  for (InstalledPackage& e : *merged) {
    if (e.id == id) return std::optional<InstalledPackage>(std::move(e));
  }
  return std::optional<InstalledPackage>();
}

std::expected<std::optional<InstalledPackage>, RegistryError> find_installed(const std::string& id) {
  return find_installed(id, env::current());
}

}  // namespace vemo::launcher::registry

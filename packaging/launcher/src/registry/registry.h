#pragma once
// The installed-apps registry: `registry.toml` in a system and a user
// directory, merged so that the user's entries override the system's. The
// launcher only reads these files; the package installer maintains them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"

namespace vemo::launcher::registry {

using Path = std::string;  // raw bytes, taken as written

struct InstalledPackage {
  std::string id;  // compared byte for byte
  Path payload_root;
  Path manifest_path;
  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

class RegistryError {
public:
  struct NoHome {};
  struct Read {
    Path path;  // the registry.toml that failed
    IoError error;
  };
  struct Parse {
    Path path;                         // the registry.toml that failed
    std::optional<std::size_t> entry;  // which element of `entry` (from 1), when one failed
    std::optional<std::string> id;     // that element's id, when it has one
    std::string text;                  // the TOML reader's complete error text
  };
  using Variant = std::variant<NoHome, Read, Parse>;

  RegistryError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string message() const;

private:
  Variant v_;
};

// Each operation reads the environment anew; the overloads taking an `Env`
// decide from that environment instead of the process's.

// VEMO_APPS_SYSTEM_DIR; none when only VEMO_APPS_DATA_DIR is set; else
// "/usr/share/vemo-apps".
std::optional<Path> system_dir(const env::Env& env);
std::optional<Path> system_dir();

// VEMO_APPS_DATA_DIR; else $XDG_DATA_HOME/vemo-apps (absolute only); else
// $HOME/.local/share/vemo-apps; else NoHome.
std::expected<Path, RegistryError> user_dir(const env::Env& env);
std::expected<Path, RegistryError> user_dir();

// Far above any real registry; a larger file is refused as unreadable.
inline constexpr std::size_t kMaxRegistrySize = std::size_t{16} << 20;

// A file that cannot be reached is an empty registry; one that exists but
// cannot be read or bound is an error, as is anything there but a regular
// file of at most kMaxRegistrySize bytes.
std::expected<std::vector<InstalledPackage>, RegistryError> load_file(const Path& path);

// System entries in file order, each user entry replacing the first entry
// of its id or appended.
std::expected<std::vector<InstalledPackage>, RegistryError> load_merged(const env::Env& env);
std::expected<std::vector<InstalledPackage>, RegistryError> load_merged();

// The first merged entry whose id equals `id` byte for byte; nullopt when
// there is none.
std::expected<std::optional<InstalledPackage>, RegistryError> find_installed(const std::string& id,
                                                                             const env::Env& env);
std::expected<std::optional<InstalledPackage>, RegistryError> find_installed(const std::string& id);

}  // namespace vemo::launcher::registry

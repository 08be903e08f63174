#pragma once
// Per-room app directories: every app writes only to
// D/vemo-rooms/{room}/{package}, bound into the sandbox as its HOME. The
// first launch in the personal room copies older, pre-room state in once.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/io_error.h"
#include "manifest/manifest.h"
#include "sandbox/plan.h"

namespace vemo::launcher::appdir {

inline constexpr const char* kMarker = ".vemo-adopted-from";

// XDG_DATA_HOME when non-empty, else HOME/.local/share when HOME is
// non-empty, else nothing.
std::optional<std::string> data_home(const env::Env& env);

// The room's and the package's directory names. An id made only of ASCII
// letters, digits, "-", "." and "_" (not only dots; a room's at most 128
// bytes) is its own name; every other id gets "room+" or "pkg+" and a hash
// of its bytes, so that no two ids share a directory. No workspace id, or a
// blank one, is the room "personal".
std::string room_name(const std::optional<std::string>& workspace_id);
std::string package_dir_name(const std::string& app_id);

// D/vemo-rooms/R/P, the path reported when its creation fails.
std::string app_dir_path(const std::string& data_home, const std::optional<std::string>& workspace_id,
                         const std::string& app_id);

// Points inside an adoption where tests hold a launch, to widen the window
// in which two launches could race.
struct AdoptionHooks {
  // After the legacy directory was found due for adoption, before the
  // destination is looked for.
  std::function<void()> before_destination;
  // After each entry that the adoption's copy wrote.
  std::function<void()> after_entry;
};

// Creates the app directory and its four subdirectories. In the personal
// room it then adopts the legacy directory D/P at most once: only for a
// reverse-DNS app id, only a directory owned by the user that holds the four
// subdirectories (not as links), and under an exclusive lock on a record in
// the room directory that the app cannot reach, which keeps the decision
// whatever the app does to its marker. The copy is put in place only whole.
std::expected<std::string, IoError> ensure_room_dir(const std::string& data_home,
                                                    const std::optional<std::string>& workspace_id,
                                                    const std::string& app_id, const AdoptionHooks& hooks = {});

// Copies `source` into `destination` (created with missing parents).
// Symbolic links are copied as links, never followed; sockets, pipes and
// devices are skipped. Returns the number of entries copied.
std::expected<std::uint64_t, IoError> copy_tree(const std::string& source, const std::string& destination);

// The sandbox environment of the app directory, in order.
std::vector<std::pair<std::string, std::string>> sandbox_env();

// "--bind" HOST "/run/vemo/app" (the app's one writable place), then
// "--setenv" NAME VALUE per pair.
void sandbox_args(sandbox::LaunchPlan& plan, const std::string& host_app_dir);

}  // namespace vemo::launcher::appdir

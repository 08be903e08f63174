#pragma once
// The host's desktop applications: the applications directories of the XDG
// data directories and Flatpak's exports, walked for desktop entry files,
// parsed, filtered for this desktop, merged and sorted. The index only reads;
// whatever cannot be read is left out. A process-wide cache keeps the last
// index while it is young or while the directories have not changed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "host/desktop_entry.h"

namespace vemo::launcher::host {

// The names OnlyShowIn and NotShowIn are tested against.
inline constexpr std::string_view kDesktopName = "vemo";

struct DesktopFile {
  std::string id;
  std::string path;
  friend bool operator==(const DesktopFile&, const DesktopFile&) = default;
};

// The kept entries in their final order; ids are unique. Copies share one
// immutable list, so handing the cached index out costs no copying.
class DesktopIndex {
public:
  DesktopIndex() = default;
  explicit DesktopIndex(std::vector<DesktopEntry> entries)
      : entries_(std::make_shared<const std::vector<DesktopEntry>>(std::move(entries))) {}

  std::span<const DesktopEntry> entries() const {
    return entries_ ? std::span<const DesktopEntry>(*entries_) : std::span<const DesktopEntry>();
  }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }
  // The entry with exactly this id (case matters, no ".desktop" added).
  const DesktopEntry* find(std::string_view id) const;

  friend bool operator==(const DesktopIndex& a, const DesktopIndex& b) {
    return std::ranges::equal(a.entries(), b.entries());
  }

private:
  std::shared_ptr<const std::vector<DesktopEntry>> entries_;
};

struct MTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const MTime&, const MTime&) = default;
};

struct DirMTime {
  std::string dir;
  std::optional<MTime> mtime;  // none when the status cannot be read
};

// The ordered applications directories, without repeats. Only absolute
// paths are taken: a relative one would be read from whatever directory
// the launcher happens to run in.
std::vector<std::string> application_dirs(const env::Env& env);
std::vector<std::string> application_dirs();

// Appends the desktop files at and below `dir` (walked at `depth`; six
// levels below the root at most) with their ids relative to `root`.
void collect_desktop_files(const std::string& root, const std::string& dir, int depth, std::vector<DesktopFile>& out);

std::vector<std::string> locale_candidates(const env::Env& env);
std::vector<std::string> locale_candidates();
std::vector<std::string> expand_locale(std::string_view value);

// Locale candidates and TryExec's PATH come from `env`.
DesktopIndex scan_desktop_entries(std::span<const std::string> dirs, std::span<const std::string> desktop_names,
                                  const env::Env& env);
DesktopIndex scan_desktop_entries(std::span<const std::string> dirs, std::span<const std::string> desktop_names);

bool matches_desktop_name(std::span<const std::string> list, std::span<const std::string> names);

bool try_exec_available(std::string_view value, const env::Env& env);
bool try_exec_available(std::string_view value);

std::vector<DirMTime> desktop_dir_mtimes(std::span<const std::string> dirs);

// The last index and what it was built from. Callers that find it stale
// scan while holding the lock, so concurrent callers wait and reuse it.
class DesktopIndexCache {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DesktopIndexCache(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // The index of `dirs` (locale and PATH from `env`). Reused as it is for 5
  // seconds after a scan or revalidation; after that reused while the
  // directories and their modification times are the same, else rebuilt.
  DesktopIndex get(const std::vector<std::string>& dirs, const env::Env& env);

private:
  struct State {
    DesktopIndex index;
    std::chrono::steady_clock::time_point time;
    std::vector<DirMTime> mtimes;
  };
  Clock clock_;
  std::mutex mutex_;
  std::optional<State> state_;
};

// The process-wide cache, for the launcher's own environment.
DesktopIndex cached_desktop_index();

}  // namespace vemo::launcher::host

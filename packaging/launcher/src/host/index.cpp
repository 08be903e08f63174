/*
 * Builds the list of launchable desktop applications. application_dirs orders the directories
 * taken from the environment, and walk collects each directory's desktop files, deriving ids from
 * their relative paths. scan_desktop_entries reads the first usable file of each id, drops entries
 * this desktop should not show, merges duplicates and sorts by a Unicode lower-case name. The same
 * environment supplies the locale candidates for localized names and the PATH for TryExec.
 * DesktopIndexCache guards the scan with a mutex and reuses the last index for five seconds, then
 * for as long as the directories' modification times match; cached_desktop_index keeps one such
 * cache per process.
 */
#include "host/index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/text.h"
#include "host/paths.h"

namespace vemo::launcher::host {

namespace {

// walk gives up at depth 7, and the root is depth 0, so files at most six directories down are
// collected; this limit is also what ends symlink loops.
constexpr int kMaxDepth = 7;
// Desktop entries are a few kilobytes; anything near this is not one.
constexpr std::size_t kMaxDesktopFile = 1 << 20;
constexpr std::string_view kDesktopSuffix = ".desktop";

// Requires the text after the last dot to be exactly "desktop", with something before the dot:
// ".desktop" alone and "x.Desktop" are not matched.
bool is_desktop_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "desktop";
}

// Strips every trailing ".desktop" and turns slashes into dashes, so "kde/viewer.desktop" becomes
// "kde-viewer" and "twice.desktop.desktop" becomes "twice"; invalid UTF-8 becomes replacement
// characters.
std::string desktop_id(std::string_view rel) {
  std::string id = text::to_utf8_lossy(rel);
  while (id.ends_with(kDesktopSuffix)) id.resize(id.size() - kDesktopSuffix.size());
  std::ranges::replace(id, '/', '-');
  return id;
}

// `dir` relative to `root`, both by components; "" for the root itself.
std::string relative_to(const std::string& root, const std::string& dir) {
  const std::string r = component_key(root);
  const std::string d = component_key(dir);
  if (d == r) return {};
  // A root that already ends in a slash is used as it is, so the prefix never gets a doubled
  // slash; a dir outside root yields its whole key.
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  if (d.starts_with(prefix)) return d.substr(prefix.size());
  return d;
}

// Recurses depth-first in readdir order, silently skipping unreadable directories and entries
// whose status cannot be read. `rel` is the path below the root (empty at the root itself) and is
// what becomes the id.
void walk(const std::string& dir, const std::string& rel, int depth, std::vector<DesktopFile>& out) {
  if (depth >= kMaxDepth) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join_path(dir, name);
    std::string child_rel = rel.empty() ? std::string(name) : join_path(rel, name);
    unsigned char type = ent->d_type;
    // Some file systems report no type; lstat fills it in without following links, so a link still
    // reaches the link handling below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    bool is_dir = type == DT_DIR;
    // A link counts as a directory only when its target is one, and linked directories are walked
    // under the link's own path. A dangling link or a link to a file is handled as a file, so
    // "dangling.desktop" still gets an id and only fails later when read.
    if (type == DT_LNK) {
      struct stat st {};
      is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      walk(path, child_rel, depth + 1, out);
      continue;
    }
    if (!is_desktop_name(name)) continue;
    std::string id = desktop_id(child_rel);
    // Happens for a name like ".desktop.desktop": it passes is_desktop_name, but stripping both
    // suffixes leaves nothing.
    if (id.empty()) continue;
    out.push_back(DesktopFile{std::move(id), std::move(path)});
  }
  ::closedir(d);
}

// The whole file, when it is a regular file of at most 1 MiB: a named pipe
// that carries the extension cannot stall the scan.
std::optional<std::string> read_desktop_file(const std::string& path) {
  auto content = read_regular_file(path, kMaxDesktopFile);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// stat follows links, so a link to an executable counts; any one of the owner, group or other
// execute bits is enough, whoever runs the launcher.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Full Unicode lower case in the root locale, for the sort key.
class LowerCase {
public:
  // The empty locale id selects the root locale; on failure map_ stays null and the first use
  // aborts.
  LowerCase() {
    UErrorCode err = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) map_ = nullptr;
  }
  ~LowerCase() {
    if (map_ != nullptr) ucasemap_close(map_);
  }
  LowerCase(const LowerCase&) = delete;
  LowerCase& operator=(const LowerCase&) = delete;

  std::string operator()(const std::string& s) const {
    // The root locale's case data is built into the library; without it the
    // sort order could not be kept.
    if (map_ == nullptr) std::abort();
    // Lower case can take more bytes than the input. The 8 spare bytes cover small growth; on
    // overflow ICU reports the needed length, the buffer is resized to it and the call runs once
    // more.
    std::string out(s.size() + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      const int32_t n = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                             static_cast<int32_t>(s.size()), &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(n));
        continue;
      }
      if (U_FAILURE(err)) std::abort();
      // Cuts the buffer down to the bytes written, dropping the unused padding.
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    // Reached only if the retry also overflowed.
    std::abort();
  }

private:
  UCaseMap* map_ = nullptr;
};

// Comparing sizes first is cheap, and because only ASCII letters fold, names that differ in
// non-ASCII bytes stay apart.
bool same_name(const DesktopEntry& a, const DesktopEntry& b) {
  return a.name.size() == b.name.size() && text::ascii_iequals(a.name, b.name);
}

// Two entries for one application: the same name and either the same
// command, or a Flatpak and a distribution build whose window class is the
// Flatpak id.
bool is_duplicate(const DesktopEntry& kept, const DesktopEntry& e) {
  if (!same_name(kept, e)) return false;
  if (kept.exec == e.exec) return true;
  // Past this point the commands differ, and only a Flatpak paired with a non-Flatpak can still
  // match. An example is a distribution "Editor" and a Flatpak "editor" whose StartupWMClass are
  // both the Flatpak id editor-app.
  if (kept.flatpak.has_value() == e.flatpak.has_value()) return false;
  if (!kept.startup_wm_class || !e.startup_wm_class) return false;
  const std::string& flatpak = kept.flatpak ? *kept.flatpak : *e.flatpak;
  return *kept.startup_wm_class == flatpak && *e.startup_wm_class == flatpak;
}

// Order matters: the directory lists must match entry by entry, compared by components so
// "/usr/share/" equals "/usr/share". Two unreadable directories (no mtime) compare equal, while a
// directory that appears or disappears does not.
bool same_mtimes(const std::vector<DirMTime>& a, const std::vector<DirMTime>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_components(a[i].dir, b[i].dir) || a[i].mtime != b[i].mtime) return false;
  }
  return true;
}

}  // namespace

// Linear search over the sorted entries; ids are unique, so the first match is the only one.
const DesktopEntry* DesktopIndex::find(std::string_view id) const {
  for (const auto& e : entries()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The order is the user data directory (XDG_DATA_HOME, else HOME/.local/share), then each
// XDG_DATA_DIRS piece or the default pair, then the user's Flatpak exports, then the system's. A
// directory seen earlier by components keeps its place, and later repeats are dropped.
std::vector<std::string> application_dirs(const env::Env& env) {
  std::vector<std::string> dirs;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string dir) {
    if (!is_absolute(dir)) return;
    if (!seen.insert(component_key(dir)).second) return;
    dirs.push_back(std::move(dir));
  };
  const auto home = env::get(env, "HOME");
  std::optional<std::string> data_home = env::get(env, "XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset; when HOME is not usable either, no user directory is
  // added.
  if (!data_home || data_home->empty()) {
    data_home.reset();
    if (home && !home->empty()) data_home = join_path(*home, ".local/share");
  }
  if (data_home) add(join_path(*data_home, "applications"));

  std::string data_dirs = env::get(env, "XDG_DATA_DIRS").value_or("");
  // Only an unset or empty value gets the default; "::" is not empty, splits into empty pieces and
  // so adds no system directory.
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  const std::string data_dirs_text = text::to_utf8_lossy(data_dirs);
  for (std::string_view piece : text::split(data_dirs_text, ':')) {
    if (!piece.empty()) add(join_path(piece, "applications"));
  }
  // An empty HOME yields a relative path here, which add rejects.
  if (home) add(join_path(*home, ".local/share/flatpak/exports/share/applications"));
  add("/var/lib/flatpak/exports/share/applications");
  return dirs;
}

std::vector<std::string> application_dirs() { return application_dirs(env::current()); }

void collect_desktop_files(const std::string& root, const std::string& dir, int depth, std::vector<DesktopFile>& out) {
  walk(dir, relative_to(root, dir), depth, out);
}

// The first of LC_ALL, LC_MESSAGES and LANG with non-blank text decides alone, even when it
// expands to nothing: LC_ALL=C yields no candidates and LANG is not consulted.
std::vector<std::string> locale_candidates(const env::Env& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto v = env::get(env, name);
    if (!v) continue;
    const std::string t = text::to_utf8_lossy(*v);
    if (!text::trim(t).empty()) return expand_locale(t);
  }
  return {};
}

std::vector<std::string> locale_candidates() { return locale_candidates(env::current()); }

// Splits "lang_COUNTRY.CODESET@MODIFIER", drops the codeset and returns the most specific forms
// first: de_DE.UTF-8@euro gives de_DE@euro, de_DE, de@euro, de.
std::vector<std::string> expand_locale(std::string_view value) {
  const std::string_view v = text::trim(value);
  // Compared before the codeset is removed, so only a bare C or POSIX gives nothing; C.UTF-8 gives
  // C.
  if (v == "C" || v == "POSIX") return {};
  const std::size_t at = v.find('@');
  std::string_view locale = v.substr(0, at);
  std::optional<std::string_view> modifier;
  if (at != std::string_view::npos) modifier = v.substr(at + 1);
  locale = locale.substr(0, locale.find('.'));
  const std::size_t us = locale.find('_');
  const std::string_view lang = locale.substr(0, us);
  std::optional<std::string_view> country;
  if (us != std::string_view::npos) country = locale.substr(us + 1);

  std::vector<std::string> out;
  auto add = [&out](std::string c) {
    // Drops empty and repeated candidates, such as the empty language of "_US".
    if (c.empty() || std::ranges::find(out, c) != out.end()) return;
    out.push_back(std::move(c));
  };
  if (country && modifier) add(std::string(lang) + "_" + std::string(*country) + "@" + std::string(*modifier));
  if (country) add(std::string(lang) + "_" + std::string(*country));
  if (modifier) add(std::string(lang) + "@" + std::string(*modifier));
  add(std::string(lang));
  return out;
}

// Files claim ids in directory order, so earlier directories shadow later ones. Filtering runs
// only after every id is claimed, so a NoDisplay or filtered entry still hides the same id further
// down.
DesktopIndex scan_desktop_entries(std::span<const std::string> dirs, std::span<const std::string> desktop_names,
                                  const env::Env& env) {
  const std::vector<std::string> locales = locale_candidates(env);

  std::map<std::string, DesktopEntry> collected;
  std::unordered_set<std::string> hidden;
  for (const auto& dir : dirs) {
    std::vector<DesktopFile> files;
    collect_desktop_files(dir, dir, 0, files);
    // Ids can repeat within one directory (a-b.desktop and a/b.desktop); stable sorting keeps
    // their readdir order, so the listing decides which one wins.
    std::ranges::stable_sort(files, {}, &DesktopFile::id);
    for (const auto& f : files) {
      // The first file of an id wins; later ones are not even read.
      if (collected.contains(f.id) || hidden.contains(f.id)) continue;
      const auto contents = read_desktop_file(f.path);
      // Unreadable, oversized, non-regular or non-UTF-8 files are skipped without claiming the id,
      // so a later directory can still supply it.
      if (!contents || !text::is_valid_utf8(*contents)) continue;
      auto entry = parse_desktop_entry(*contents, f.id, f.path, locales);
      if (!entry) continue;
      // Hidden=true claims the id but produces no entry, masking later files with that id.
      if (entry->hidden) {
        hidden.insert(f.id);
        continue;
      }
      collected.emplace(f.id, std::move(*entry));
    }
  }

  std::vector<DesktopEntry> kept;
  // Duplicates can only share a name folded to ASCII lower case, so each
  // entry is compared with the kept entries of its own bucket only; bucket
  // positions ascend, so the first match is the first in the list.
  std::unordered_map<std::string, std::vector<std::size_t>> buckets;
  // std::map iterates ids in byte order, which makes "first" in the merge mean first by id.
  for (auto& [id, e] : collected) {
    if (e.kind != DesktopEntryType::Application) continue;
    if (!e.exec) continue;
    if (e.no_display) continue;
    if (!e.only_show_in.empty() && !matches_desktop_name(e.only_show_in, desktop_names)) continue;
    if (!e.not_show_in.empty() && matches_desktop_name(e.not_show_in, desktop_names)) continue;
    if (e.try_exec && !try_exec_available(*e.try_exec, env)) continue;

    auto& bucket = buckets[text::ascii_lowercase(e.name)];
    bool merged = false;
    for (const std::size_t pos : bucket) {
      if (!is_duplicate(kept[pos], e)) continue;
      // A Flatpak replaces a non-Flatpak duplicate in the same slot, so bucket positions stay
      // valid; in every other case the earlier entry stays and the newcomer is dropped.
      if (e.flatpak && !kept[pos].flatpak) kept[pos] = std::move(e);
      merged = true;
      break;
    }
    if (!merged) {
      bucket.push_back(kept.size());
      kept.push_back(std::move(e));
    }
  }

  const LowerCase lower;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(kept.size());
  // Keys are computed once per entry rather than inside the comparator.
  for (std::size_t i = 0; i < kept.size(); ++i) keys.emplace_back(lower(kept[i].name), i);
  std::ranges::sort(keys, [&kept](const auto& a, const auto& b) {
    // UTF-8 keys compare as bytes, so a name starting with an ASCII character comes before one
    // starting with a multi-byte character. Equal keys fall back to the unique id, which makes the
    // order total.
    if (a.first != b.first) return a.first < b.first;
    return kept[a.second].id < kept[b.second].id;
  });
  std::vector<DesktopEntry> sorted;
  sorted.reserve(kept.size());
  // Moves out of kept by index; kept is not used afterwards.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(kept[i]));
  return DesktopIndex(std::move(sorted));
}

DesktopIndex scan_desktop_entries(std::span<const std::string> dirs, std::span<const std::string> desktop_names) {
  return scan_desktop_entries(dirs, desktop_names, env::current());
}

// ASCII case-insensitive and lengths must be equal; an empty list or empty names never match.
bool matches_desktop_name(std::span<const std::string> list, std::span<const std::string> names) {
  for (const auto& item : list) {
    for (const auto& name : names) {
      if (item.size() == name.size() && text::ascii_iequals(item, name)) return true;
    }
  }
  return false;
}

// A value containing a slash is tested as a path, with relative ones resolved against the working
// directory. Otherwise each non-empty PATH piece is tried in order, so a missing PATH means
// unavailable.
bool try_exec_available(std::string_view value, const env::Env& env) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return false;
  if (v.find('/') != std::string_view::npos) return is_executable_file(std::string(v));
  const auto path = env::get(env, "PATH");
  if (!path) return false;
  const std::string path_text = text::to_utf8_lossy(*path);
  for (std::string_view dir : text::split(path_text, ':')) {
    if (dir.empty()) continue;
    if (is_executable_file(join_path(dir, v))) return true;
  }
  return false;
}

bool try_exec_available(std::string_view value) { return try_exec_available(value, env::current()); }

std::vector<DirMTime> desktop_dir_mtimes(std::span<const std::string> dirs) {
  std::vector<DirMTime> out;
  out.reserve(dirs.size());
  for (const auto& dir : dirs) {
    DirMTime m{dir, std::nullopt};
    struct stat st {};
    // A negative (pre-epoch) time is treated like an unreadable status and left empty.
    if (::stat(dir.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      m.mtime = MTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The mtimes are read before scanning, so a change made during the scan leaves the stored times
// older than the real ones and is caught at the next check.
DesktopIndex DesktopIndexCache::get(const std::vector<std::string>& dirs, const env::Env& env) {
  const std::vector<std::string> names{std::string(kDesktopName)};
  const std::lock_guard lock(mutex_);
  // A failure while the lock is held ends the process: no caller may ever
  // see the cache half-replaced.
  return [&]() noexcept {
    if (state_) {
      const auto now = clock_();
      // Truncated to whole seconds: 4.999 s counts as 4 and reuses, while 5 s forces the mtime
      // check. Inside this window the passed dirs and env are not looked at.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - state_->time).count() < 5) return state_->index;
      if (same_mtimes(desktop_dir_mtimes(dirs), state_->mtimes)) {
        // Revalidation restarts the window, so an unchanged tree is rechecked at most every 5
        // seconds.
        state_->time = now;
        return state_->index;
      }
    }
    std::vector<DirMTime> mtimes = desktop_dir_mtimes(dirs);
    DesktopIndex index = scan_desktop_entries(dirs, names, env);
    // The time is taken after the scan, so the window starts when the index is ready.
    state_ = State{index, clock_(), std::move(mtimes)};
    return index;
  }();
}

DesktopIndex cached_desktop_index() {
  // Function-local static, built on the first call; each call still re-reads the environment for
  // the directory list, locale and PATH.
  static DesktopIndexCache cache;
  const env::Env env = env::current();
  return cache.get(application_dirs(env), env);
}

}  // namespace vemo::launcher::host

#include "appdir/appdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <blake3.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/log.h"
#include "base/text.h"

namespace vemo::launcher::appdir {

namespace {

constexpr const char* kTarget = "vemo_launcher::appdir";
constexpr std::uint64_t kMaxCount = ~std::uint64_t{0};

// A name that the old character mapping (white space trimmed, every
// character but ASCII letters, digits, "-" and "." made "_") gives back
// unchanged, with a character other than "." in it: what such an id's
// directory has always been called.
bool is_plain_name(std::string_view s) {
  const bool chars = std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  return chars && s.find_first_not_of('.') != std::string_view::npos;
}

// PREFIX "+" and the BLAKE3 hash of all of the id's bytes in hexadecimal:
// the "+" keeps it apart from every plain name, and the hash apart from
// every other id's.
std::string hashed_name(std::string_view prefix, std::string_view id) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, id.data(), id.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  return std::string(prefix) + "+" + text::to_hex(digest);
}

// mkdir -p with mode 0777 before the umask.
std::expected<void, IoError> create_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

// Creates `name` below `dirfd` when missing and opens it as a directory,
// refusing to follow a symbolic link planted in its place.
std::expected<UniqueFd, IoError> ensure_subdir(int dirfd, const char* name) {
  if (::mkdirat(dirfd, name, 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

void write_marker(int app_dirfd, const std::string& contents) {
  struct stat st {};
  if (::fstatat(app_dirfd, kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  auto fd = open_at(app_dirfd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return;
  (void)write_all(fd->get(), contents);
}

std::expected<std::uint64_t, IoError> copy_dir_fd(int src_dirfd, int dst_dirfd, const std::function<void()>& each);

std::expected<void, IoError> copy_file_fd(int src_dirfd, int dst_dirfd, const char* name, mode_t mode) {
  auto in = open_at(src_dirfd, name, O_RDONLY | O_NOFOLLOW);
  if (!in) return std::unexpected(in.error());
  auto out = open_at(dst_dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode & 07777);
  if (!out) return std::unexpected(out.error());
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    if (auto w = write_all(out->get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
  }
  ::fchmod(out->get(), mode & 07777);
  return {};
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

std::expected<std::uint64_t, IoError> copy_dir_fd(int src_dirfd, int dst_dirfd, const std::function<void()>& each) {
  const int list_fd = ::fcntl(src_dirfd, F_DUPFD_CLOEXEC, 3);
  if (list_fd < 0) return std::unexpected(IoError::last());
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const IoError e = IoError::last();
    ::close(list_fd);
    return std::unexpected(e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  ::rewinddir(dir);
  std::uint64_t count = 0;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      break;
    }
    const char* name = ent->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    struct stat st {};
    if (::fstatat(src_dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last());
    if (S_ISDIR(st.st_mode)) {
      auto sub_src = open_at(src_dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!sub_src) return std::unexpected(sub_src.error());
      auto sub_dst = ensure_subdir(dst_dirfd, name);
      if (!sub_dst) return std::unexpected(sub_dst.error());
      auto n = copy_dir_fd(sub_src->get(), sub_dst->get(), each);
      if (!n) return n;
      count = add_sat(count, *n);
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file_fd(src_dirfd, dst_dirfd, name, st.st_mode); !r) return std::unexpected(r.error());
      count = add_sat(count, 1);
      if (each) each();
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(src_dirfd, name, target.data(), target.size());
      if (n < 0) return std::unexpected(IoError::last());
      target.resize(static_cast<std::size_t>(n));
      (void)::symlinkat(target.c_str(), dst_dirfd, name);  // a link that cannot be made is left out
      count = add_sat(count, 1);
      if (each) each();
    }
  }
  return count;
}

// The launcher's record of each package's adoption: D/vemo-rooms/personal/
// @adoption/P, beside the app directories and out of every app's reach,
// where the app's own marker is not. No package directory name holds an
// "@", so no app directory can stand in its place.
constexpr const char* kRecords = "@adoption";
// What a record says when the marker of a launcher that kept no records
// already ended the adoption.
constexpr std::string_view kMarkerFound = "marker present before records were kept\n";

// An id whose labels are all of [A-Za-z0-9-], at least two of them: the
// form under which a package names a directory of its own, not one of the
// user's ("keyrings") or of the desktop's.
bool is_reverse_dns(std::string_view id) {
  const auto labels = text::split(id, '.');
  return labels.size() >= 2 && std::ranges::all_of(labels, [](std::string_view label) {
           return !label.empty() && std::ranges::all_of(label, [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
         });
}

struct Adoption {
  const std::string& data_home;
  const std::string& app_id;
  const std::string& package;
  const std::string& app_dir;
  const std::string& room_dir;  // holds app_dir
  int app_fd;
  int share_fd;
  const AdoptionHooks& hooks;
};

// What the launcher's layout before rooms made at D/P: the app's HOME,
// owned by the user, holding the four directories of every app directory,
// none of them a link. A host program keeps its own data under a
// reverse-DNS name in the data home too, and such a directory almost never
// holds all four.
bool made_by_earlier_layout(int legacy_fd) {
  struct stat st {};
  if (::fstat(legacy_fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto is_dir = [](int dirfd, const char* name) {
    struct stat s {};
    return ::fstatat(dirfd, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode);
  };
  if (!is_dir(legacy_fd, ".config") || !is_dir(legacy_fd, ".cache")) return false;
  auto local = open_at(legacy_fd, ".local", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return local && is_dir(local->get(), "share") && is_dir(local->get(), "state");
}

// Where the copy is made, in the app directory beside the marker, until it
// is whole.
constexpr const char* kAdopting = ".vemo-adopting";

// Adopts D/P into the app directory's .local/share/P when it is due, and
// returns the marker text of the outcome; nullopt when the copy failed and
// is to be tried again at the next launch.
std::optional<std::string> adopt(const Adoption& a) {
  struct stat st {};
  if (::fstatat(a.app_fd, kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string(kMarkerFound);
  // The legacy directory is D/P; "below D/vemo-rooms" includes equality,
  // which for a single component P means P is "vemo-rooms" itself.
  const std::string legacy = join_path(a.data_home, a.package);
  auto legacy_fd = open_fd(legacy, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!legacy_fd || a.package == "vemo-rooms" || !is_reverse_dns(a.app_id) ||
      !made_by_earlier_layout(legacy_fd->get())) {
    return "nothing to adopt\n";
  }
  if (a.hooks.before_destination) a.hooks.before_destination();
  // A destination that is there already (a link, or made by anyone else) is
  // never written or removed.
  if (::fstatat(a.share_fd, a.package.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return "destination already present\n";
  const auto failed = [&](const IoError& e) -> std::optional<std::string> {
    log::warn(kTarget, fmt::format("could not adopt pre-partition app state: {}", e.message()),
              {{"package", a.app_id}, {"from", legacy}});
    remove_tree_at(a.app_fd, kAdopting);
    return std::nullopt;
  };
  // The copy is made whole under a name of its own, then put in place by
  // one rename: a launch killed while copying leaves nothing that counts as
  // adopted, and what it left is removed here, under the record's lock, by
  // the next launch that adopts.
  remove_tree_at(a.app_fd, kAdopting);
  if (::mkdirat(a.app_fd, kAdopting, 0777) != 0) return failed(IoError::last());
  auto copied = [&]() -> std::expected<std::uint64_t, IoError> {
    auto dst_fd = open_at(a.app_fd, kAdopting, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dst_fd) return std::unexpected(dst_fd.error());
    return copy_dir_fd(legacy_fd->get(), dst_fd->get(), a.hooks.after_entry);
  }();
  if (!copied) return failed(copied.error());
  if (::renameat2(a.app_fd, kAdopting, a.share_fd, a.package.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return failed(IoError::last());
    remove_tree_at(a.app_fd, kAdopting);
    return "destination already present\n";
  }
  log::info(kTarget, "adopted pre-partition app state into the personal room (the original was copied, not moved)",
            {{"package", a.app_id},
             {"from", legacy},
             {"to", a.app_dir + "/.local/share/" + a.package},
             {"entries", *copied}});
  return legacy + "\n";
}

// At most once per package, whatever the app does to its marker:
// the record decides, and its lock makes a second first launch wait until
// the first has decided. Closing the record releases the lock.
void adopt_once(const Adoption& a) {
  auto record = [&]() -> std::expected<UniqueFd, IoError> {
    auto room = open_fd(a.room_dir, O_RDONLY | O_DIRECTORY);
    if (!room) return room;
    auto records = ensure_subdir(room->get(), kRecords);
    if (!records) return std::unexpected(records.error());
    auto fd = open_at(records->get(), a.package, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return fd;
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
    return fd;
  }();
  // Without a record and its lock the adoption could run twice: not at all.
  if (!record) {
    log::warn(kTarget, fmt::format("could not adopt pre-partition app state: {}", record.error().message()),
              {{"package", a.app_id}});
    return;
  }
  struct stat st {};
  if (::fstat(record->get(), &st) != 0 || st.st_size > 0) return;
  const auto outcome = adopt(a);
  if (!outcome) return;
  // A failure to record or to mark is ignored, as a failed marker always was.
  if (write_all(record->get(), *outcome)) (void)::fdatasync(record->get());
  if (*outcome != kMarkerFound) write_marker(a.app_fd, *outcome);
}

}  // namespace

std::optional<std::string> data_home(const env::Env& env) {
  if (auto x = env::get(env, "XDG_DATA_HOME"); x && !x->empty()) return *x;
  if (auto h = env::get(env, "HOME"); h && !h->empty()) return join_path(*h, ".local/share");
  return std::nullopt;
}

std::string room_name(const std::optional<std::string>& workspace_id) {
  if (!workspace_id || text::trim(*workspace_id).empty()) return "personal";
  if (is_plain_name(*workspace_id) && workspace_id->size() <= 128) return *workspace_id;
  return hashed_name("room", *workspace_id);
}

std::string package_dir_name(const std::string& app_id) {
  if (is_plain_name(app_id)) return app_id;
  return hashed_name("pkg", app_id);
}

std::string app_dir_path(const std::string& data_home, const std::optional<std::string>& workspace_id,
                         const std::string& app_id) {
  return join_path(join_path(join_path(data_home, "vemo-rooms"), room_name(workspace_id)), package_dir_name(app_id));
}

std::expected<std::string, IoError> ensure_room_dir(const std::string& data_home,
                                                    const std::optional<std::string>& workspace_id,
                                                    const std::string& app_id, const AdoptionHooks& hooks) {
  const std::string room = room_name(workspace_id);
  const std::string package = package_dir_name(app_id);
  const std::string app_dir = app_dir_path(data_home, workspace_id, app_id);
  if (auto r = create_dir_all(app_dir); !r) return std::unexpected(r.error());
  auto app_fd = open_fd(app_dir, O_RDONLY | O_DIRECTORY);
  if (!app_fd) return std::unexpected(app_fd.error());

  // The app can write inside its directory, so everything below it is
  // opened without following links it may have planted.
  auto local = ensure_subdir(app_fd->get(), ".local");
  if (!local) return std::unexpected(local.error());
  auto share = ensure_subdir(local->get(), "share");
  if (!share) return std::unexpected(share.error());
  if (auto state = ensure_subdir(local->get(), "state"); !state) return std::unexpected(state.error());
  if (auto config = ensure_subdir(app_fd->get(), ".config"); !config) return std::unexpected(config.error());
  if (auto cache = ensure_subdir(app_fd->get(), ".cache"); !cache) return std::unexpected(cache.error());

  if (room != "personal") return app_dir;
  const std::string room_dir = join_path(join_path(data_home, "vemo-rooms"), room);
  adopt_once(Adoption{data_home, app_id, package, app_dir, room_dir, app_fd->get(), share->get(), hooks});
  return app_dir;
}

std::expected<std::uint64_t, IoError> copy_tree(const std::string& source, const std::string& destination) {
  if (auto r = create_dir_all(destination); !r) return std::unexpected(r.error());
  auto src = open_fd(source, O_RDONLY | O_DIRECTORY);
  if (!src) return std::unexpected(src.error());
  auto dst = open_fd(destination, O_RDONLY | O_DIRECTORY);
  if (!dst) return std::unexpected(dst.error());
  return copy_dir_fd(src->get(), dst->get(), {});
}

std::vector<std::pair<std::string, std::string>> sandbox_env() {
  const std::string home(manifest::kAppDirMount);
  return {
      {"VEMO_APP_DIR", home},
      {"HOME", home},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_STATE_HOME", home + "/.local/state"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_CACHE_HOME", home + "/.cache"},
  };
}

void sandbox_args(sandbox::LaunchPlan& plan, const std::string& host_app_dir) {
  plan.mount({sandbox::MountKind::Bind, host_app_dir, std::string(manifest::kAppDirMount), sandbox::Access::ReadWrite,
              sandbox::RuleGroup::AppDir});
  for (auto& [name, value] : sandbox_env()) plan.setenv(name, value);
}

}  // namespace vemo::launcher::appdir

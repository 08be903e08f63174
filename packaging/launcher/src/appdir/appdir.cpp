#include "appdir/appdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"

namespace vemo::launcher::appdir {

namespace {

constexpr const char* kTarget = "vemo_launcher::appdir";
constexpr std::uint64_t kMaxCount = ~std::uint64_t{0};

std::string map_chars(std::string_view trimmed) {
  std::string out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
    if (keep) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" per character, not per byte.
    const auto d = text::decode_one(trimmed.substr(i));
    i += d ? d->len : 1;
  }
  return out;
}

bool has_non_dot(const std::string& s) { return s.find_first_not_of('.') != std::string::npos; }

std::string hex16(std::uint64_t h) { return fmt::format("{:016x}", h); }

std::string join(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  return base.back() == '/' ? base + rel : base + "/" + rel;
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

std::expected<std::uint64_t, IoError> copy_dir_fd(int src_dirfd, int dst_dirfd);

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

std::expected<std::uint64_t, IoError> copy_dir_fd(int src_dirfd, int dst_dirfd) {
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
      auto n = copy_dir_fd(sub_src->get(), sub_dst->get());
      if (!n) return n;
      count = add_sat(count, *n);
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file_fd(src_dirfd, dst_dirfd, name, st.st_mode); !r) return std::unexpected(r.error());
      count = add_sat(count, 1);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(src_dirfd, name, target.data(), target.size());
      if (n < 0) return std::unexpected(IoError::last());
      target.resize(static_cast<std::size_t>(n));
      (void)::symlinkat(target.c_str(), dst_dirfd, name);  // a link that cannot be made is left out
      count = add_sat(count, 1);
    }
  }
  return count;
}

}  // namespace

std::optional<std::string> data_home(const env::Env& env) {
  if (auto x = env::get(env, "XDG_DATA_HOME"); x && !x->empty()) return *x;
  if (auto h = env::get(env, "HOME"); h && !h->empty()) return join(*h, ".local/share");
  return std::nullopt;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string room_name(const std::optional<std::string>& workspace_id) {
  if (!workspace_id) return "personal";
  const std::string_view trimmed = text::trim(*workspace_id);
  if (trimmed.empty()) return "personal";
  std::string mapped = map_chars(trimmed);
  if (has_non_dot(mapped) && mapped.size() <= 128) return mapped;
  return "room_" + hex16(fnv1a64(trimmed));
}

std::string package_dir_name(const std::string& app_id) {
  std::string mapped = map_chars(text::trim(app_id));
  if (has_non_dot(mapped)) return mapped;
  return "pkg_" + hex16(fnv1a64(app_id));
}

std::string app_dir_path(const std::string& data_home, const std::optional<std::string>& workspace_id,
                         const std::string& app_id) {
  return join(join(join(data_home, "vemo-rooms"), room_name(workspace_id)), package_dir_name(app_id));
}

std::expected<std::string, IoError> ensure_room_dir(const std::string& data_home,
                                                    const std::optional<std::string>& workspace_id,
                                                    const std::string& app_id) {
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
  struct stat st {};
  if (::fstatat(app_fd->get(), kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0) return app_dir;

  // The legacy directory is D/P; "below D/vemo-rooms" includes equality,
  // which for a single component P means P is "vemo-rooms" itself.
  const std::string legacy = join(data_home, package);
  auto legacy_fd = open_fd(legacy, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!legacy_fd || package == "vemo-rooms") {
    write_marker(app_fd->get(), "nothing to adopt\n");
    return app_dir;
  }
  if (::fstatat(share->get(), package.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    write_marker(app_fd->get(), "destination already present\n");
    return app_dir;
  }
  const std::string destination = app_dir + "/.local/share/" + package;
  auto copied = [&]() -> std::expected<std::uint64_t, IoError> {
    if (::mkdirat(share->get(), package.c_str(), 0777) != 0) return std::unexpected(IoError::last());
    auto dst_fd = open_at(share->get(), package, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dst_fd) return std::unexpected(dst_fd.error());
    return copy_dir_fd(legacy_fd->get(), dst_fd->get());
  }();
  if (copied) {
    log::info(kTarget, "adopted pre-partition app state into the personal room (the original was copied, not moved)",
              {{"package", app_id}, {"from", legacy}, {"to", destination}, {"entries", *copied}});
    write_marker(app_fd->get(), legacy + "\n");
  } else {
    log::warn(kTarget, fmt::format("could not adopt pre-partition app state: {}", copied.error().message()),
              {{"package", app_id}, {"from", legacy}});
    std::error_code ec;
    std::filesystem::remove_all(destination, ec);  // remove_all does not follow links
  }
  return app_dir;
}

std::expected<std::uint64_t, IoError> copy_tree(const std::string& source, const std::string& destination) {
  if (auto r = create_dir_all(destination); !r) return std::unexpected(r.error());
  auto src = open_fd(source, O_RDONLY | O_DIRECTORY);
  if (!src) return std::unexpected(src.error());
  auto dst = open_fd(destination, O_RDONLY | O_DIRECTORY);
  if (!dst) return std::unexpected(dst.error());
  return copy_dir_fd(src->get(), dst->get());
}

std::vector<std::pair<std::string, std::string>> sandbox_env() {
  return {
      {"VEMO_APP_DIR", "/run/vemo/app"},
      {"HOME", "/run/vemo/app"},
      {"XDG_DATA_HOME", "/run/vemo/app/.local/share"},
      {"XDG_STATE_HOME", "/run/vemo/app/.local/state"},
      {"XDG_CONFIG_HOME", "/run/vemo/app/.config"},
      {"XDG_CACHE_HOME", "/run/vemo/app/.cache"},
  };
}

void sandbox_args(sandbox::LaunchPlan& plan, const std::string& host_app_dir) {
  plan.mount({sandbox::MountKind::Bind, host_app_dir, kSandboxAppDir, sandbox::Access::ReadWrite,
              sandbox::RuleGroup::AppDir});
  for (auto& [name, value] : sandbox_env()) plan.setenv(name, value);
}

}  // namespace vemo::launcher::appdir

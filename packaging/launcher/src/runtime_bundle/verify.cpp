#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "base/fd.h"
#include "base/text.h"
#include "runtime_bundle/bundle.h"
#include "runtime_bundle/internal.h"
#include "toml_bind/toml_bind.h"

namespace vemo::launcher::bundle {

namespace {

namespace tb = toml_bind;

template <typename T>
std::unexpected<BundleError> fail(T v) {
  return std::unexpected(BundleError(std::move(v)));
}

std::string join(const std::string& base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

tb::Type<std::uint64_t> u64() {
  return {[](const tb::Value& v) -> tb::Result<std::uint64_t> {
    if (v.kind != tb::Kind::Integer) return std::unexpected(tb::invalid_type(v, "u64"));
    if (v.integer < 0) {
      return std::unexpected(
          tb::BindError{fmt::format("invalid value: integer `{}`, expected u64", v.integer), v.region, {}});
    }
    return static_cast<std::uint64_t>(v.integer);
  }};
}

const tb::Type<BundleManifest>& manifest_type() {
  static const auto file = tb::Record<BundleFile>("BundleFile")
                               .required("path", &BundleFile::path, tb::string())
                               .required("hash", &BundleFile::hash, tb::string())
                               .required("size", &BundleFile::size, u64())
                               .type();
  static const auto manifest = tb::Record<BundleManifest>("BundleManifest")
                                   .required("version", &BundleManifest::version, tb::string())
                                   .required("arch", &BundleManifest::arch, tb::string())
                                   .required("root_hash", &BundleManifest::root_hash, tb::string())
                                   .field("files", &BundleManifest::files, tb::list(file))
                                   .field("produced_at", &BundleManifest::produced_at, u64())
                                   .optional("publisher_hex", &BundleManifest::publisher_hex, tb::string())
                                   .optional("signature_hex", &BundleManifest::signature_hex, tb::string())
                                   .type();
  return manifest;
}

// A listed path must name a file strictly inside the bundle, one way only.
// Control bytes are refused because the root-hash input is made of
// "path\thash\n" lines: a tab or newline inside a path would let a different
// file list produce the same input, and so the same signature.
bool valid_listed_path(std::string_view path) {
  if (path.empty() || path == kManifestName) return false;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || b < 0x20 || b == 0x7F) return false;
  }
  for (const std::string_view part : text::split(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Calls on_file with every non-directory entry below the directory and
// on_dir with every directory, as paths relative to the top, and with the
// directory's descriptor, which on_dir may copy.
template <typename OnFile, typename OnDir>
std::expected<void, IoError> walk(UniqueFd dir_fd, const std::string& prefix, OnFile& on_file, OnDir& on_dir) {
  if constexpr (std::is_invocable_v<OnDir&, const std::string&, int>) on_dir(prefix, dir_fd.get());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
  if (!dir) return std::unexpected(IoError::last());
  (void)dir_fd.release();  // owned by `dir` now
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last());
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A backslash is kept as it is: turning it into "/" would let a file
    // named "a\b" hide behind a listed "a/b".
    const std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(IoError::last());
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      on_file(rel);
      continue;
    }
    if constexpr (std::is_invocable_v<OnDir&, const std::string&>) on_dir(rel);
    auto child = open_at(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!child) return std::unexpected(child.error());
    if (auto r = walk(std::move(*child), rel, on_file, on_dir); !r) return r;
  }
}

template <typename OnFile, typename OnDir>
std::expected<void, IoError> walk_tree(const std::string& dir, OnFile on_file, OnDir on_dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return walk(std::move(*fd), "", on_file, on_dir);
}

void ignore(const std::string&) {}

// Descriptors of the directories the walk went through, by their paths
// relative to the top ("" is the top), so that each listed file is opened
// in its own directory, one name to look up, instead of from the top down
// again. Up to kMaxHeld of them, and never more than a quarter of the
// descriptors this process may open, so that the files themselves can
// always be opened; a file of any other directory is opened from the top
// as before.
class HeldDirs {
public:
  static constexpr std::size_t kMaxHeld = 1024;
  HeldDirs() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      max_ = std::min<std::size_t>(kMaxHeld, static_cast<std::size_t>(lim.rlim_cur / 4));
    }
  }
  void add(const std::string& rel, int fd) {
    if (dirs_.size() >= max_) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) dirs_.push_back({rel, UniqueFd(copy)});
  }
  // Ready for lookups: no more adds.
  void seal() {
    std::sort(dirs_.begin(), dirs_.end(), [](const Dir& a, const Dir& b) { return a.rel < b.rel; });
  }
  // Where to open `path` from: a held directory and the last component,
  // else the top (-1) and the whole path. The name points into `path`.
  std::pair<int, const char*> locate(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const auto it = std::lower_bound(dirs_.begin(), dirs_.end(), parent,
                                     [](const Dir& d, std::string_view p) { return std::string_view(d.rel) < p; });
    if (it == dirs_.end() || it->rel != parent) return {-1, path.c_str()};
    return {it->fd.get(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1)};
  }

private:
  struct Dir {
    std::string rel;
    UniqueFd fd;
  };
  std::vector<Dir> dirs_;
  std::size_t max_ = kMaxHeld;
};

// What the parallel pass found of a listed file that it saw to be a regular
// file, not a link: all the ordered pass's own look at it would find.
struct Seen {
  std::uint64_t size = 0;
  std::optional<std::expected<Digest, IoError>> digest;  // when hashing
};

// The parallel pass's findings: for each listed file one byte, and what it
// saw only of the files that did not pass, which are few. (A full record
// for each of a large bundle's files would be memory, and page faults, for
// nothing.)
class Precomputed {
public:
  enum Verdict : std::uint8_t {
    Unseen,  // looked at, hashed or failed again in the ordered pass
    Passes,  // a regular file whose hash (or size) is the listed one
    Kept,    // a regular file that does not pass: what was seen is kept
  };
  explicit Precomputed(std::size_t n) : verdicts_(n, Unseen) {}
  Verdict verdict(std::size_t i) const { return static_cast<Verdict>(verdicts_[i]); }
  // From any thread, each index once.
  void pass(std::size_t i) { verdicts_[i] = Passes; }
  void keep(std::size_t i, Seen seen) {
    const std::lock_guard lock(kept_mutex_);
    kept_.emplace_back(i, std::move(seen));
    verdicts_[i] = Kept;
  }
  // After the pass: what was kept of file i.
  Seen& kept(std::size_t i) {
    return std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == i; })->second;
  }

private:
  std::vector<std::uint8_t> verdicts_;
  std::mutex kept_mutex_;
  std::vector<std::pair<std::size_t, Seen>> kept_;
};

// Looks at (and hashes, when asked) the listed files on every core before
// the checks run in the document's order, so the checks see exactly what a
// one-by-one pass would and only the looking is parallel. An entry left
// unseen is looked at, hashed (or fails) again in the ordered pass.
void look_in_parallel(const std::string& dir, const HeldDirs& held, const std::vector<BundleFile>& files,
                      bool hash_contents, Precomputed& out) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (valid_listed_path(files[i].path)) todo.push_back(i);
  }
  if (todo.size() < 2) return;
  // One walk to the top for all of them: each look starts below it.
  auto top = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!top) return;
  const int top_fd = top->get();
  // A status takes far less than starting a thread: without hashing, a
  // thread is worth it only for a good number of files.
  const std::size_t per_thread = hash_contents ? 1 : 512;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min<std::size_t>(cores, (todo.size() + per_thread - 1) / per_thread) - 1;
  // Every thread's read buffer, taken here: a thread that allocated its own
  // would get an allocator arena of its own, mapped and touched for one
  // buffer.
  std::unique_ptr<char[]> buffers;
  if (hash_contents) buffers = std::make_unique_for_overwrite<char[]>(kReadSize * (helpers + 1));
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t slot) {
    char* const buffer = hash_contents ? buffers.get() + slot * kReadSize : nullptr;
    for (std::size_t k = next.fetch_add(1); k < todo.size(); k = next.fetch_add(1)) {
      const std::size_t i = todo[k];
      auto [from, name] = held.locate(files[i].path);
      if (from < 0) from = top_fd;
      struct stat st {};
      if (!hash_contents) {
        if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size == files[i].size) {
          out.pass(i);
        } else {
          out.keep(i, Seen{size, std::nullopt});
        }
        continue;
      }
      // O_NOFOLLOW and O_NONBLOCK: links and special files are left to the
      // ordered pass, which refuses them; opening a FIFO must not block.
      int raw;
      do {
        raw = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      } while (raw < 0 && errno == EINTR);
      if (raw < 0) continue;
      const UniqueFd fd(raw);
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Reads one byte longer than the file, so that the read that reaches
      // its end is short: a small file is read once, and only the pages of
      // the buffer that it fills are ever touched.
      const std::size_t read_size = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, size + 1));
      auto digest = digest_fd(fd.get(), {buffer, read_size}, size);
      if (digest && digest->is(files[i].hash)) {
        out.pass(i);
      } else {
        out.keep(i, Seen{size, std::move(digest)});
      }
    }
  };
  {
    // Joined as the block ends, on every path: every write to `out` is done
    // before it is returned. (Not std::jthread, which the libc++ of the
    // fuzz build lacks.)
    struct Helpers {
      std::vector<std::thread> threads;
      Helpers() = default;
      Helpers(const Helpers&) = delete;
      Helpers& operator=(const Helpers&) = delete;
      ~Helpers() {
        for (auto& t : threads) t.join();
      }
    } helpers_running;
    helpers_running.threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
      try {
        helpers_running.threads.emplace_back(work, t + 1);
      } catch (const std::system_error&) {
        break;  // fewer threads only means slower checking
      }
    }
    work(0);
  }
}

std::expected<std::vector<unsigned char>, std::string> decode_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::unexpected(std::string("odd number of hexadecimal digits"));
  std::vector<unsigned char> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (text::hex_value(s[j]) < 0) {
        return std::unexpected(
            fmt::format("invalid hexadecimal character {} at position {}", text::debug_quote(s.substr(j, 1)), j));
      }
    }
    out.push_back(static_cast<unsigned char>(text::hex_value(s[i]) * 16 + text::hex_value(s[i + 1])));
  }
  return out;
}

void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

std::optional<std::string> user_home(const env::Env& env) {
  if (auto h = env::get(env, "HOME"); h && !h->empty()) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::expected<std::string, BundleError> default_bundle_dir(const env::Env& env) {
  if (auto d = env::get(env, "VEMO_RUNTIME_BUNDLE_DIR"); d && !d->empty()) return *d;
  std::string data;
  if (auto x = env::get(env, "XDG_DATA_HOME"); x && x->starts_with('/')) {
    data = *x;
  } else if (auto home = user_home(env)) {
    data = join(*home, ".local/share");
  } else {
    return fail(bundle_error::NoDataDir{});
  }
  return join(data, "vemo-runtime");
}

std::expected<BundleManifest, BundleError> parse_manifest(std::string_view text) {
  if (auto m = read_plain_manifest(text)) return std::move(*m);
  return read_manifest_generic(text);
}

std::expected<BundleManifest, BundleError> read_manifest_generic(std::string_view text) {
  // On one line: the reader's text ends up inside the launch's refusal,
  // which goes on after it.
  auto root = tb::parse(text);
  if (!root) return fail(bundle_error::ManifestParse{tb::render_line(root.error())});
  auto m = manifest_type().bind(*root);
  if (!m) return fail(bundle_error::ManifestParse{tb::render_line(m.error())});
  return std::move(*m);
}

std::expected<std::set<std::string>, IoError> collect_payload(const std::string& dir) {
  std::set<std::string> out;
  auto r = walk_tree(
      dir, [&](const std::string& rel) { out.insert(rel); }, ignore);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::set<std::string>, IoError> collect_directories(const std::string& dir) {
  std::set<std::string> out;
  auto r = walk_tree(dir, ignore, [&](const std::string& rel) { out.insert(rel); });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<BundleManifest, BundleError> verify_bundle(const std::string& dir, const BundleVerifyOptions& options,
                                                         bool hash_contents) {
  const std::string manifest_path = join(dir, kManifestName);
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) return fail(bundle_error::ManifestMissing{manifest_path});
  // The text goes as soon as it is read: a large bundle's list is held once.
  auto manifest = [&]() -> std::expected<BundleManifest, BundleError> {
    auto text = tb::read_utf8_file(manifest_path, kMaxManifestSize);
    if (!text) return fail(bundle_error::Io{text.error()});
    return parse_manifest(*text);
  }();
  if (!manifest) return std::unexpected(manifest.error());
  const BundleManifest& m = *manifest;

  if (options.host_arch && m.arch != *options.host_arch) {
    return fail(bundle_error::ArchMismatch{m.arch, *options.host_arch});
  }

  // One index in path order answers both which entries repeat an earlier
  // path and which payload files are listed, and gives the root hash its
  // order, in place of copies of every path.
  const std::vector<std::uint32_t> order = path_order(m.files);
  const auto is_listed = [&](const std::string& rel) {
    const auto at = std::lower_bound(order.begin(), order.end(), rel,
                                     [&](std::uint32_t i, const std::string& p) { return m.files[i].path < p; });
    return at != order.end() && m.files[*at].path == rel;
  };
  // Every listed entry passes its checks before an unlisted file is named,
  // and then the first of them in byte order: only that one is kept.
  std::optional<std::string> first_unlisted;
  HeldDirs held;
  auto walked = walk_tree(
      dir,
      [&](const std::string& rel) {
        if (rel == kManifestName || is_listed(rel)) return;
        if (!first_unlisted || rel < *first_unlisted) first_unlisted = rel;
      },
      [&](const std::string& rel, int fd) { held.add(rel, fd); });
  held.seal();
  if (!walked) return fail(bundle_error::Io{walked.error()});
  std::vector<bool> repeated(m.files.size(), false);
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (m.files[order[k]].path == m.files[order[k - 1]].path) repeated[order[k]] = true;
  }

  Precomputed seen(m.files.size());
  look_in_parallel(dir, held, m.files, hash_contents, seen);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const BundleFile& f = m.files[i];
    if (!valid_listed_path(f.path) || repeated[i]) return fail(bundle_error::InvalidPath{f.path});
    if (seen.verdict(i) == Precomputed::Passes) continue;
    std::uint64_t size = 0;
    std::expected<Digest, IoError> h = Digest{};
    if (seen.verdict(i) == Precomputed::Kept) {
      Seen& kept = seen.kept(i);
      size = kept.size;
      if (hash_contents) h = std::move(*kept.digest);
    } else {
      const std::string full = join(dir, f.path);
      struct stat target {};
      if (::stat(full.c_str(), &target) != 0) return fail(bundle_error::FileMissing{f.path});
      struct stat own {};
      if (::lstat(full.c_str(), &own) != 0) return fail(bundle_error::Io{IoError::last()});
      if (!S_ISREG(own.st_mode)) return fail(bundle_error::NotRegularFile{f.path});
      size = static_cast<std::uint64_t>(target.st_size);
      if (hash_contents) h = digest_file(full);
    }
    if (!hash_contents) {
      if (size != f.size) return fail(bundle_error::SizeMismatch{f.path, f.size, size});
      continue;
    }
    if (!h) return fail(bundle_error::Io{h.error()});
    if (!h->is(f.hash)) return fail(bundle_error::HashMismatch{f.hash, h->hex()});
  }
  if (first_unlisted) return fail(bundle_error::FileUnlisted{std::move(*first_unlisted)});

  const std::string computed = root_hash(m.files, order);
  if (computed != m.root_hash) return fail(bundle_error::HashMismatch{m.root_hash, computed});

  if (auto r = verify_signature(m, options); !r) return std::unexpected(r.error());
  return manifest;
}

std::expected<void, BundleError> verify_signature(const BundleManifest& m, const BundleVerifyOptions& options) {
  if (!m.publisher_hex || !m.signature_hex) {
    if (options.required_publisher || options.require_signature) return fail(bundle_error::Unsigned{});
    return {};
  }
  auto key = decode_hex(*m.publisher_hex);
  if (!key) return fail(bundle_error::MalformedSignatureField{"publisher_hex", key.error()});
  if (key->size() != crypto_sign_PUBLICKEYBYTES) {
    return fail(bundle_error::MalformedSignatureField{
        "publisher_hex", fmt::format("expected {} bytes, got {}", crypto_sign_PUBLICKEYBYTES, key->size())});
  }
  auto sig = decode_hex(*m.signature_hex);
  if (!sig) return fail(bundle_error::MalformedSignatureField{"signature_hex", sig.error()});
  if (sig->size() != crypto_sign_BYTES) {
    return fail(bundle_error::MalformedSignatureField{
        "signature_hex", fmt::format("expected {} bytes, got {}", crypto_sign_BYTES, sig->size())});
  }
  init_sodium();
  // Small-order and off-curve keys are refused: a signature "verifies"
  // under a small-order key for many messages.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return fail(bundle_error::MalformedSignatureField{
        "publisher_hex", "not a valid Ed25519 public key (off the curve, not canonical, or of small order)"});
  }
  const auto digest = signed_digest(m.version, m.root_hash);
  if (crypto_sign_verify_detached(sig->data(), digest.data(), digest.size(), key->data()) != 0) {
    return fail(bundle_error::BadSignature{});
  }
  if (options.required_publisher && !text::ascii_iequals(*options.required_publisher, *m.publisher_hex)) {
    return fail(bundle_error::PublisherMismatch{*m.publisher_hex, *options.required_publisher});
  }
  return {};
}

}  // namespace vemo::launcher::bundle

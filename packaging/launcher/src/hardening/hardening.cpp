/*
 * Decides whether a package id is on the untrusted-parsers list and, only for listed ids, looks
 * for the scudo allocator library below a given root. is_untrusted_parser loads the list through
 * the seccomp policy-list loader, passing the built-in ids as the last source. It then calls
 * find_scudo_allocator, which tries the two usr library directories directly before walking their
 * clang trees with search_tree. search_tree checks the current directory first, then recurses into
 * non-symlink subdirectories in descending byte order and returns the first hit.
 */
#include "hardening/hardening.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "seccomp/policy_list.h"

namespace vemo::launcher::hardening {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a symlink to a regular file counts and a dangling link fails.
bool is_regular_after_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Deleter for unique_ptr so the DIR handle is closed on every return path.
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Names of the entries of `dir` that are directories without being symbolic
// links; an entry whose status cannot be read is dropped.
std::vector<std::string> plain_subdirectories(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat, not stat, so a symlinked directory reports as a link and is never entered.
    if (::lstat((dir / name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::optional<fs::path> search_tree(const fs::path& dir, std::string_view name, unsigned depth) {
  const fs::path candidate = dir / name;
  if (is_regular_after_links(candidate)) return candidate;
  // Depth 0 has already checked `dir` itself and stops there.
  if (depth == 0) return std::nullopt;
  auto subdirs = plain_subdirectories(dir);
  // All in one directory, so comparing the names as byte strings is
  // comparing the paths component by component.
  std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
  for (const auto& sub : subdirs) {
    if (auto hit = search_tree(dir / sub, name, depth - 1)) return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> find_scudo_allocator(const fs::path& root) {
  const fs::path base = root / "usr";
  // lib64 is tried before lib, and both direct paths come before any tree walk.
  for (const char* lib : {"lib64", "lib"}) {
    const fs::path direct = base / lib / kScudoLibrary;
    if (is_regular_after_links(direct)) return direct;
  }
  for (const char* lib : {"lib64", "lib"}) {
    // Depth 3 from clang reaches e.g. clang/18/lib/x86_64-unknown-linux-gnu, which is checked at
    // depth 0.
    if (auto hit = search_tree(base / lib / "clang", kScudoLibrary, 3)) return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> find_scudo_allocator() { return find_scudo_allocator("/"); }

ParserHardening is_untrusted_parser(std::string_view package_id, const env::Env& env, const fs::path& root) {
  const seccomp::PolicySource source{kUntrustedParsersFileVar, kUntrustedParsersFile,
                                     "dev.vemo.tube\ndev.vemo.music\ndev.vemo.browser\n"};
  ParserHardening answer;
  answer.untrusted = seccomp::load_policy_list(source, env).matches(package_id);
  // The allocator is searched for only when the id is listed, so unlisted packages never touch the
  // file system here.
  if (answer.untrusted) answer.allocator = find_scudo_allocator(root);
  return answer;
}

}  // namespace vemo::launcher::hardening

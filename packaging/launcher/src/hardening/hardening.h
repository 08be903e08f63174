#pragma once
// Packages that spend their lives parsing content from strangers get a
// hardened allocator preloaded and the shadow stack switched on. Which ones
// is the image's untrusted-parsers list, in the policy-list format.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env.h"

namespace vemo::launcher::hardening {

inline constexpr std::string_view kUntrustedParsersFile = "/usr/lib/vemo/untrusted-parsers.conf";
inline constexpr std::string_view kUntrustedParsersFileVar = "VEMO_UNTRUSTED_PARSERS_FILE";
inline constexpr std::string_view kScudoLibrary = "libclang_rt.scudo_standalone.so";

struct ParserHardening {
  // The allocator library on the host; only for an untrusted parser, and
  // only when one was found.
  std::optional<std::filesystem::path> allocator;
  bool untrusted = false;  // the package id is on the list
  friend bool operator==(const ParserHardening&, const ParserHardening&) = default;
};

// Reads the list on every call (the file named by VEMO_UNTRUSTED_PARSERS_FILE,
// else the image's file, else the built-in list) and searches for the
// allocator only for a listed id. `root` is prefixed to the allocator's
// search locations (tests give a fixture tree).
ParserHardening is_untrusted_parser(std::string_view package_id, const env::Env& env,
                                    const std::filesystem::path& root);

// The first allocator library found: /usr/lib64 and /usr/lib directly, then
// the clang trees below them, three directory levels deep.
std::optional<std::filesystem::path> find_scudo_allocator(const std::filesystem::path& root);
std::optional<std::filesystem::path> find_scudo_allocator();

// The first regular file (after following links) called `name` in `dir` or
// up to `depth` directory levels below it. Directories that are symbolic
// links are not entered; siblings are tried highest name first (byte
// order), so the newest version directory wins.
std::optional<std::filesystem::path> search_tree(const std::filesystem::path& dir, std::string_view name,
                                                 unsigned depth);

}  // namespace vemo::launcher::hardening

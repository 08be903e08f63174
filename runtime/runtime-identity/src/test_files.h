#pragma once
// Small file fixtures for the identity tests: exact modes, other owners,
// FIFOs and symbolic links in the places the store reads.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace vemo::identity::test {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline void write_file(const std::string& path, const std::string& content, unsigned mode = 0600) {
  testing::write_file(path, content, mode);
}

// Gives a file (not what a link points to) to the unprivileged test user.
inline void give_away(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), testing::test_uid(), testing::test_uid()), 0) << path;
}

inline void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

inline void make_symlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace vemo::identity::test

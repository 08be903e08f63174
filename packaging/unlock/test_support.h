#pragma once
// Runs the built vemo-unlock the way a screen-unlock front end does: as an
// unprivileged user, with exactly the given environment and the password on
// standard input.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace vemo::unlock::test {

// A directory owned by the test user holding a copy of vemo-unlock.
class UnlockWorld {
public:
  UnlockWorld() : dir_(testing::test_uid()), program_(testing::stage_program(testing::unlock_bin(), dir_.path())) {}

  const testing::TempDir& dir() const { return dir_; }
  std::string sub(const std::string& rel) const { return dir_.sub(rel); }
  std::string stage(const std::string& file) const { return testing::stage_program(file, dir_.path()); }

  testing::RunResult run(std::vector<std::string> args, std::vector<std::string> env,
                         std::optional<std::string> password) const {
    // A sanitizer build of the program keeps the suite's sanitizer settings.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    testing::RunOptions opts;
    opts.program = program_;
    opts.args = std::move(args);
    opts.env = std::move(env);
    opts.stdin_data = std::move(password);
    if (testing::is_root()) opts.uid = testing::test_uid();
    opts.timeout_ms = 30000;
    return testing::run(opts);
  }

private:
  testing::TempDir dir_;
  std::string program_;
};

}  // namespace vemo::unlock::test

/*
 * Runs /bin/sh children that either exit with a code or kill themselves with a signal, waits for
 * each one, and checks that exit_code_of passes a normal exit code through and maps every death by
 * signal to 1.
 */
#include <gtest/gtest.h>

#include "base/process.h"

namespace vemo {
namespace {

// Real children, so that the wait status is the kernel's, not one made up.
TEST(ExitCodeOf, ExitCodeOrOneForASignal) {
  struct Row {
    const char* name;
    const char* script;
    int expected;
  };
  const Row rows[] = {
      {"exit 0", "exit 0", 0},
      {"exit 3", "exit 3", 3},
      {"exit 255", "exit 255", 255},
      {"killed by SIGKILL", "kill -KILL $$", 1},
      {"killed by SIGTERM", "kill -TERM $$", 1},
      {"killed by SIGSEGV (a core-dump signal)", "kill -SEGV $$", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.argv = {"sh", "-c", row.script};
    auto spawned = spawn(opts);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    auto status = spawned->child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code_of(*status), row.expected);
  }
}

}  // namespace
}  // namespace vemo

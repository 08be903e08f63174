// The harness's own guard: a test that runs a program of the build tree as
// another uid would pass or fail by where the checkout is, so it fails
// everywhere.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace vemo::testing {
namespace {

TEST(Harness, ProgramsRunAsAnotherUidComeFromAStagedCopy) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(self.starts_with(build_dir() + "/")) << self;
  TempDir stage;
  const std::string staged = stage_program(self, stage.path());
  const std::string refused = "is run as another uid straight from the build tree";

  RunOptions o;
  o.args = {"--gtest_list_tests"};
  o.program = self;
  o.uid = test_uid();
  EXPECT_NONFATAL_FAILURE(run(o), refused);
  RunOptions private_run;
  EXPECT_NONFATAL_FAILURE(in_private_run_user(private_run, test_uid(), {self, "--gtest_list_tests"}), refused);

  // As the suite's own uid the build tree is always reachable; a staged copy
  // is reachable by anyone.
  o.uid.reset();
  EXPECT_EQ(run(o).exit_code, 0);
  o.program = staged;
  o.uid = test_uid();
  const RunResult as_uid = run(o);
  EXPECT_EQ(as_uid.exit_code, 0) << as_uid.err;
}

}  // namespace
}  // namespace vemo::testing

#include "run/driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "harness.h"
#include "seccomp/profile.h"

namespace vemo::launcher::run {
namespace {

namespace vt = vemo::testing;

// Every step reads the environment the launch was given, not the
// launcher's own: a caller that hands in another environment (a test, or a
// launch on someone's behalf) gets that one decided on. The JIT entitlement
// list is the seccomp step's part of it. The launch stops at the runtime
// step, which comes after the seccomp step and finds no bundle, so nothing
// is spawned.
TEST(LaunchEnvironment, TheSeccompStepReadsTheGivenEnvironment) {
  const vt::TempDir dir;
  const std::string listed = dir.sub("listed");
  const std::string unlisted = dir.sub("unlisted");
  std::ofstream(listed) << "dev.vemo.jit-test\n";
  std::ofstream(unlisted) << "dev.vemo.other\n";
  struct Row {
    const char* name;
    std::string entitlement_file;
    bool refused;
  };
  const Row rows[] = {
      {"listed in the given environment's file", listed, false},
      {"not listed there", unlisted, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    manifest::Manifest m;
    m.id = "dev.vemo.jit-test";
    m.sandbox.seccomp = std::string(seccomp::kJitProfile);
    m.runtime = "base/not-installed-anywhere";
    LaunchRequest request;
    request.no_services = true;
    const env::Env env = {
        {std::string(seccomp::kJitEntitledFileVar), row.entitlement_file},
        {"HOME", dir.path()},
        {"XDG_DATA_HOME", dir.sub("data")},
        {"XDG_RUNTIME_DIR", dir.sub("run")},
    };
    ::testing::internal::CaptureStderr();
    const auto result = launch(m, dir.path(), request, env);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().template get<launch_error::RuntimeNotFound>(), nullptr) << result.error().message();
    EXPECT_EQ(err.find("which the image does not entitle it to") != std::string::npos, row.refused) << err;
  }
}

}  // namespace
}  // namespace vemo::launcher::run

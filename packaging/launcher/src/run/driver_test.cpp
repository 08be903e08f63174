#include "run/driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/text.h"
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

// The manifest's id names the payload's place in the sandbox
// (/var/vemo-apps/ID): one that is not a single plain name would put the
// payload over the sandbox's own paths, so it is refused before any service
// is contacted, and the refusal names the manifest's id whatever the app id
// is. A manifest may have no id: that names the apps root itself and is no
// refusal. The app id given by the caller names no path, so it is no
// refusal either. Each launch that goes on stops at its missing required
// service, the exit status 70.
TEST(LaunchIds, OnlyTheManifestsIdNamesAPlaceInTheSandbox) {
  const vt::TempDir dir;
  struct Row {
    const char* name;
    std::string id;
    std::optional<std::string> app_id;
    std::optional<std::string> refused;  // the id the refusal names
  };
  const Row rows[] = {
      {"no id", "", std::nullopt, std::nullopt},
      {"no id, with an app id", "", "org.example.app", std::nullopt},
      {"an absolute app id", "org.example.app", "/etc", std::nullopt},
      {"a dot-dot app id", "org.example.app", "..", std::nullopt},
      {"an empty app id", "org.example.app", "", std::nullopt},
      {"a dot-dot id", "..", std::nullopt, ".."},
      {"a dot id", ".", std::nullopt, "."},
      {"an absolute id under a plain app id", "/usr/lib", "org.example.app", "/usr/lib"},
      {"an id with a slash", "org/../../lib", std::nullopt, "org/../../lib"},
      {"an id with a NUL", std::string("org\0x", 5), std::nullopt, std::string("org\0x", 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    manifest::Manifest m;
    m.id = row.id;
    m.entrypoint.bin = "bin/app";
    m.sandbox.services = {{"alpha", "required@1"}};
    LaunchRequest request;
    request.app_id = row.app_id;
    request.bwrap_program = "/nonexistent/bwrap";
    const env::Env env = {{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.sub("run")}};
    const auto result = launch(m, dir.path(), request, env);
    ASSERT_FALSE(result.has_value());
    if (row.refused) {
      EXPECT_EQ(result.error().message(),
                "refusing to launch: the manifest's id " + text::debug_quote(*row.refused) +
                    " is not a single plain name (it is \".\" or \"..\", or holds \"/\" or NUL), so it cannot "
                    "name the payload's place in the sandbox");
      EXPECT_EQ(result.error().exit_status(), 1);
    } else {
      EXPECT_NE(result.error().template get<launch_error::Service>(), nullptr) << result.error().message();
      EXPECT_EQ(result.error().exit_status(), 70) << result.error().message();
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::run

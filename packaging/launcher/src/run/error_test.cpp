// Launch errors that show what a manifest, a package id or a desktop-file id
// said: an ESC or a line feed in it reaches the terminal escaped.
#include "run/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "run/driver.h"

namespace vemo::launcher::run {
namespace {

// Each row captures a real message and checks two things: that it starts with the expected escaped
// text, and that no raw ESC or line feed is left anywhere in it.
TEST(LaunchErrorText, OutsideTextIsEscaped) {
  const std::string id = "org.\x1b[31mevil\nid";
  const std::string shown = "org.\\u{1b}[31mevil\\nid";
  manifest::Manifest m;
  m.id = id;
  // The kind also carries ESC and a line feed, because check_mode shows the kind when it refuses a
  // non-service package.
  m.kind = "a\x1b\npp";
  m.entrypoint.type = manifest::EntrypointType::Gui;
  LaunchRequest service;
  service.mode.v = LaunchMode::ManagedService{};
  // A copy of m with kind "service" passes check_mode's kind check. Its Gui entrypoint then
  // reaches the refusal for having no headless entrypoint.
  const manifest::Manifest service_manifest = [&] {
    manifest::Manifest s = m;
    s.kind = "service";
    return s;
  }();
  // The nested error repeats the requirement text, so the rendered message holds it twice, and
  // both copies must be escaped.
  const manifest::ServiceRequirementError no_version(manifest::ServiceRequirementError::MissingVersion{"re\x1b\nq"});
  const services::ServiceError bad_requirement = services::service_error::MalformedRequirement{"re\x1b\nq", no_version};
  struct Row {
    const char* name;
    std::string got;
    std::string want;  // how the message begins
  };
  // check_uri and check_mode are called directly, so .error() relies on each of these calls
  // refusing.
  const Row rows[] = {
      {"undeclared scheme", check_uri(m, "https://example.org").error().message(),
       "refusing URI open: " + shown + " does not declare scheme https"},
      {"not a service", check_mode(m, service).error().message(),
       "refusing managed-service launch: " + shown + " is `a\\u{1b}\\npp`, not a service package"},
      {"no headless entrypoint", check_mode(service_manifest, service).error().message(),
       "refusing managed-service launch: " + shown + " has no headless entrypoint"},
      {"no data home", LaunchError(launch_error::NoDataHome{id}).message(), "refusing to launch `" + shown + "`:"},
      {"app directory", LaunchError(launch_error::AppDirCreate{id, "/d/\x1b\n", IoError::from_errno(EACCES)}).message(),
       "refusing to launch `" + shown + "`: could not create its directory at /d/\\u{1b}\\n (Permission"},
      {"runtime spec", LaunchError(launch_error::RuntimeSpec{"rt\x1b\n"}).message(),
       "manifest declares runtime `rt\\u{1b}\\n` but the value is not in `<name>/<version>` form"},
      {"runtime not found", LaunchError(launch_error::RuntimeNotFound{"rt/\x1b\n", {}}).message(),
       "manifest declares runtime `rt/\\u{1b}\\n`"},
      {"unsigned runtime", LaunchError(launch_error::RuntimeUnsigned{"/b/\x1b\n"}).message(),
       "runtime bundle at /b/\\u{1b}\\n is unsigned"},
      {"host application", LaunchError(launch_error::HostApplication{id}).message(), "`" + shown + "`"},
      {"malformed service requirement", LaunchError(launch_error::Service{bad_requirement}).message(),
       "malformed service requirement `re\\u{1b}\\nq`: service requirement `re\\u{1b}\\nq` is missing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(r.got, ::testing::StartsWith(r.want));
    // StartsWith checks only the prefix. This search covers the rest of the message, such as the
    // OS error text and the nested error's wording.
    EXPECT_EQ(r.got.find_first_of("\x1b\n"), std::string::npos) << r.got;
  }
}

}  // namespace
}  // namespace vemo::launcher::run

// A dynamically linked app in the sandbox: with --minimal-libs, and with
// the system profile alone, its loader finds every library it needs, each
// at the same path as on the host. On a merged-/usr host the loader paths
// that --minimal-libs names are links into /usr/lib, which the profile
// binds already, so the flag adds only what the profile holds anyway.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "staged_package.h"

namespace vemo::launcher {
namespace {

namespace vt = vemo::testing;

// The lines of `out` that name a mapped object, in order.
std::vector<std::string> loaded(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("loaded ") || line.starts_with("cbrt ")) lines.push_back(line);
  }
  return lines;
}

bool has_library(const std::vector<std::string>& lines, const std::string& file) {
  for (const auto& l : lines) {
    if (l.starts_with("loaded /") && l.ends_with("/" + file)) return true;
  }
  return false;
}

TEST(DynamicApp, FindsItsLibrariesAsOnTheHost) {
  const vt::StagedPackage stage(
      "package_id = \"org.example.dynamic\"\nversion = \"1.0\"\n\n[entrypoint]\nbin = \"bin/dynamic-app\"\n",
      {{VEMO_DYNAMIC_APP_BIN, "dynamic-app"}});
  vt::UserWorld world(vt::test_uid());

  vt::RunOptions host;
  host.program = stage.payload() + "/bin/dynamic-app";
  host.env = world.env_entries();
  host.uid = vt::test_uid();
  const vt::RunResult on_host = vt::run(host);
  ASSERT_TRUE(on_host.exited_with(0)) << on_host.err;
  const std::vector<std::string> expected = loaded(on_host.out);
  ASSERT_FALSE(expected.empty()) << on_host.out;
  EXPECT_EQ(expected.front(), "cbrt 3") << on_host.out;
  for (const char* lib : {"libc.so.6", "libm.so.6", "libstdc++.so.6"}) {
    EXPECT_TRUE(has_library(expected, lib)) << lib << " is not among the app's libraries:\n" << on_host.out;
  }

  struct Row {
    const char* name;
    std::vector<std::string> options;
    const char* note;  // on standard error
  };
  const Row rows[] = {
      {"--minimal-libs", {"--minimal-libs"}, "vemo-launcher: --minimal-libs is deprecated."},
      {"the system profile alone", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vt::RunOptions o;
    o.program = stage.launcher();
    o.args = {"run", "--manifest", stage.manifest(), "--payload-root", stage.payload()};
    o.args.insert(o.args.end(), r.options.begin(), r.options.end());
    env::Env env = world.env();
    env["NO_COLOR"] = "1";
    o.env = env::to_entries(env);
    o.uid = vt::test_uid();
    const vt::RunResult res = vt::run(o);
    ASSERT_TRUE(res.exited_with(0)) << res.err;
    EXPECT_EQ(loaded(res.out), expected) << res.out;
    EXPECT_NE(res.err.find(r.note), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("vemo-sandbox-exec: landlock: fully enforced"), std::string::npos) << res.err;
  }
}

}  // namespace
}  // namespace vemo::launcher

/*
 * Tests hardening_args in two ways. A table of policy answers is checked against the exact
 * arguments appended after an existing setenv. An end-to-end case has is_untrusted_parser find a
 * scudo allocator in a temporary root's clang tree. Together they cover the order (bind,
 * LD_PRELOAD, tunable), the tunable alone without an allocator, no output for an app that is not
 * an untrusted parser, and lossy text for paths that are not UTF-8.
 */
#include "sandbox/hardening_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vemo::launcher::sandbox {
namespace {

using Argv = std::vector<std::string>;

TEST(HardeningArgs, AppendsTheDirectivesOfTheAnswer) {
  const std::string p = "/usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/libclang_rt.scudo_standalone.so";
  const Argv tunable = {"--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"};
  struct Case {
    const char* name;
    hardening::ParserHardening answer;
    Argv expected_tail;
  };
  // In the last case, 0xFF is expected as EF BF BD, the UTF-8 bytes of U+FFFD, in both bind paths
  // and in the LD_PRELOAD value.
  const Case cases[] = {
      {"allocator found",
       {p, true},
       {"--ro-bind", p, p, "--setenv", "LD_PRELOAD", p, "--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"}},
      {"no allocator: the tunable alone", {std::nullopt, true}, tunable},
      {"not an untrusted parser", {std::nullopt, false}, {}},
      {"a path that is not UTF-8 is written as text",
       {"/usr/lib/\xFF/x.so", true},
       {"--ro-bind", "/usr/lib/\xEF\xBF\xBD/x.so", "/usr/lib/\xEF\xBF\xBD/x.so", "--setenv", "LD_PRELOAD",
        "/usr/lib/\xEF\xBF\xBD/x.so", "--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchPlan plan;
    // The earlier setenv shows that the answer's directives are appended after existing ops and do
    // not replace them.
    plan.setenv("VEMO_APP_NAME", "Music");
    hardening_args(plan, c.answer);
    plan.set_entrypoint("/app");
    Argv expected = {"--setenv", "VEMO_APP_NAME", "Music"};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    expected.push_back("/app");
    EXPECT_EQ(plan.bwrap_args(), expected);
  }
}

// From the policy decision to the directives, for a listed package whose
// allocator sits in a target directory below version 18 of /usr/lib64/clang.
TEST(HardeningArgs, ListedPackageWithTheAllocatorInTheClangTree) {
  vemo::testing::TempDir root;
  const std::string lib = root.sub("usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/libclang_rt.scudo_standalone.so");
  vemo::testing::make_dirs(root.sub("usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu"));
  vemo::testing::write_file(lib, "");
  // The policy file variable names a path that the test never creates inside the temporary root.
  const env::Env env{{"VEMO_UNTRUSTED_PARSERS_FILE", root.sub("no-policy-file")}};

  LaunchPlan plan;
  hardening_args(plan, hardening::is_untrusted_parser("dev.vemo.music", env, root.path()));
  plan.set_entrypoint("/app");
  EXPECT_EQ(plan.bwrap_args(), (Argv{"--ro-bind", lib, lib, "--setenv", "LD_PRELOAD", lib, "--setenv", "GLIBC_TUNABLES",
                                     "glibc.cpu.hwcaps=SHSTK", "/app"}));

  LaunchPlan unlisted;
  hardening_args(unlisted, hardening::is_untrusted_parser("dev.vemo.notes", env, root.path()));
  // A package that is not listed yields no ops at all, not even the tunable.
  EXPECT_TRUE(unlisted.ops().empty());
}

}  // namespace
}  // namespace vemo::launcher::sandbox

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
  const Case cases[] = {
      {"allocator found", {p, true},
       {"--ro-bind", p, p, "--setenv", "LD_PRELOAD", p, "--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"}},
      {"no allocator: the tunable alone", {std::nullopt, true}, tunable},
      {"not an untrusted parser", {std::nullopt, false}, {}},
      {"a path that is not UTF-8 is written as text", {"/usr/lib/\xFF/x.so", true},
       {"--ro-bind", "/usr/lib/\xEF\xBF\xBD/x.so", "/usr/lib/\xEF\xBF\xBD/x.so", "--setenv", "LD_PRELOAD",
        "/usr/lib/\xEF\xBF\xBD/x.so", "--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Argv argv = {"--setenv", "VEMO_APP_NAME", "Music"};
    Argv expected = argv;
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    hardening_args(argv, c.answer);
    EXPECT_EQ(argv, expected);
  }
}

// From the policy decision to the directives, for a listed package whose
// allocator sits in a target directory below version 18 of /usr/lib64/clang.
TEST(HardeningArgs, ListedPackageWithTheAllocatorInTheClangTree) {
  testing::TempDir root;
  const std::string lib = root.sub("usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/libclang_rt.scudo_standalone.so");
  testing::make_dirs(root.sub("usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu"));
  testing::write_file(lib, "");
  const env::Env env{{"VEMO_UNTRUSTED_PARSERS_FILE", root.sub("no-policy-file")}};

  Argv argv;
  hardening_args(argv, hardening::is_untrusted_parser("dev.vemo.music", env, root.path()));
  EXPECT_EQ(argv, (Argv{"--ro-bind", lib, lib, "--setenv", "LD_PRELOAD", lib, "--setenv", "GLIBC_TUNABLES",
                        "glibc.cpu.hwcaps=SHSTK"}));

  Argv unlisted;
  hardening_args(unlisted, hardening::is_untrusted_parser("dev.vemo.notes", env, root.path()));
  EXPECT_TRUE(unlisted.empty());
}

}  // namespace
}  // namespace vemo::launcher::sandbox

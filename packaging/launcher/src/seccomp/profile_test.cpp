/*
 * Table-driven tests of resolve_profile, jit_entitled and profile_notice under different
 * entitlement files, plus the exact texts of both SeccompError alternatives.
 */
#include "seccomp/profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"
#include "seccomp/error.h"

namespace vemo::launcher::seccomp {
namespace {

// The common tail of every refusal notice. Each expected refusal puts "vemo-launcher:", the id and
// the requested name in front of it.
const std::string kRefused =
    "which the image does not entitle it to; applying vemo-default (write-xor-execute enforced). "
    "Entitlement is decided by /usr/lib/vemo/jit-entitled.conf, not by the package.";

TEST(SeccompProfile, ResolveAndNotice) {
  testing::TempDir dir;
  testing::write_file(dir.sub("example"), "dev.example.* # engines that JIT\n");
  testing::write_file(dir.sub("empty"), "# no package may JIT\n");
  // Never created, so cases naming it fall back to the built-in list, which entitles only
  // dev.vemo.browser.
  const std::string no_file = dir.sub("missing");

  struct Case {
    const char* name;
    std::string requested;
    std::string id;
    std::string entitlement_file;
    bool jit_allowed;
    bool jit_refused;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"default profile", "vemo-default", "dev.vemo.notes", no_file, false, false, std::nullopt},
      {"built-in list entitles the browser", "vemo-jit", "dev.vemo.browser", no_file, true, false, std::nullopt},
      {"another package asking for JIT", "vemo-jit", "dev.vemo.notes", no_file, false, true,
       "vemo-launcher: dev.vemo.notes asked for seccomp profile vemo-jit, " + kRefused},
      {"prefix entry entitles", "vemo-jit", "dev.example.web", dir.sub("example"), true, false, std::nullopt},
      {"prefix entry entitles the bare prefix", "vemo-jit", "dev.example.", dir.sub("example"), true, false,
       std::nullopt},
      {"prefix entry is not a substring match", "vemo-jit", "dev.exampl", dir.sub("example"), false, true,
       "vemo-launcher: dev.exampl asked for seccomp profile vemo-jit, " + kRefused},
      {"a readable file replaces the built-in list", "vemo-jit", "dev.vemo.browser", dir.sub("empty"), false, true,
       "vemo-launcher: dev.vemo.browser asked for seccomp profile vemo-jit, " + kRefused},
      {"unknown name", "strict", "dev.vemo.browser", no_file, false, false,
       "vemo-launcher: manifest asked for seccomp profile strict, which is not one we know; applying vemo-default "
       "(write-xor-execute enforced)"},
      {"names are case-sensitive", "VEMO-JIT", "dev.vemo.browser", no_file, false, false,
       "vemo-launcher: manifest asked for seccomp profile VEMO-JIT, which is not one we know; applying vemo-default "
       "(write-xor-execute enforced)"},
      {"empty name", "", "dev.vemo.notes", no_file, false, false,
       "vemo-launcher: manifest asked for seccomp profile , which is not one we know; applying vemo-default "
       "(write-xor-execute enforced)"},
      {"control characters of the manifest are escaped", "vemo-jit", "dev.\x1b]0;owned\x07.app", no_file, false, true,
       "vemo-launcher: dev.\\u{1b}]0;owned\\u{7}.app asked for seccomp profile vemo-jit, " + kRefused},
      {"control characters in an unknown name are escaped", "x\ny", "dev.vemo.notes", no_file, false, false,
       "vemo-launcher: manifest asked for seccomp profile x\\ny, which is not one we know; applying vemo-default "
       "(write-xor-execute enforced)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is always set, so each case controls the list through entitlement_file alone.
    const env::Env env{{"VEMO_JIT_ENTITLED_FILE", c.entitlement_file}};
    const auto p = resolve_profile(c.requested, c.id, env);
    EXPECT_EQ(p.requested, c.requested);
    EXPECT_EQ(p.jit_allowed, c.jit_allowed);
    EXPECT_EQ(p.jit_refused, c.jit_refused);
    // applied() follows jit_allowed alone, so a refused JIT request still resolves to
    // vemo-default.
    EXPECT_EQ(p.applied(), c.jit_allowed ? "vemo-jit" : "vemo-default");
    // For a JIT request, jit_entitled must agree with the jit_allowed that resolve_profile derived
    // from it.
    if (c.requested == "vemo-jit") {
      EXPECT_EQ(jit_entitled(c.id, env), c.jit_allowed);
    }
    // nullopt is expected exactly when the applied profile equals the one asked for.
    EXPECT_EQ(profile_notice(p, c.id), c.notice);
  }
}

// Each message is a fixed prefix followed by the compiler's detail or the architecture name,
// unchanged.
TEST(SeccompProfile, ErrorTexts) {
  EXPECT_EQ(SeccompError(SeccompError::Compile{"rule for clone: Invalid argument (os error 22)"}).message(),
            "could not compile the seccomp baseline: rule for clone: Invalid argument (os error 22)");
  EXPECT_EQ(SeccompError(SeccompError::UnsupportedArch{"sparc64"}).message(),
            "unsupported host architecture for seccomp baseline: sparc64");
}

}  // namespace
}  // namespace vemo::launcher::seccomp

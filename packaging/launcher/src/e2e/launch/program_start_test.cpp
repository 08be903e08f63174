// Programs that memory-deny-write-execute keeps from starting: under every
// seccomp profile but the JIT one the kernel refuses to map a segment that
// is writable and executable, after the point of no return of the exec. The
// exec stage reads the headers first and says so, with the status of a
// program it cannot start; the JIT profile starts them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "staged_package.h"

namespace vemo::launcher {
namespace {

namespace vt = vemo::testing;

// The one package the built-in JIT entitlement names: the same payload runs
// under either profile, and the wx-interp-app fixture finds its loader where
// this package's payload has it.
constexpr const char* kPackage = "dev.vemo.browser";
const std::string kBin = "/var/vemo-apps/dev.vemo.browser/bin/";

std::string manifest(const std::string& program, bool jit) {
  return "package_id = \"" + std::string(kPackage) +
         "\"\nversion = \"1.0\"\n\n[package]\nkind = \"service\"\n\n[entrypoint]\nbin = \"bin/" + program +
         "\"\ntype = \"both\"\n" + (jit ? "\n[sandbox]\nseccomp = \"vemo-jit\"\n" : "");
}

std::string mdwe_line(const std::string& program, const std::string& file) {
  const std::string who = file == program ? "it" : kBin + file + ", which the kernel loads to run it,";
  return std::string("vemo-sandbox-exec: cannot start ") + kBin + program + ": " + who +
         " has a segment that is writable and executable at once, which memory-deny-write-execute refuses under every "
         "seccomp profile but vemo-jit; a program that needs one runs only under vemo-jit, for a package that "
         "/usr/lib/vemo/jit-entitled.conf names\n";
}

std::size_t occurrences(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(ProgramStart, WhatTheDefaultProfileCannotStartIsRefusedInWords) {
  vt::UserWorld world(vt::test_uid());
  vt::StagedPackage stage(manifest("probe", false), {{VEMO_PROBE_BIN, "probe"},
                                                     {VEMO_PROBE_WX_BIN, "probe-wx"},
                                                     {VEMO_PROBE_EXECSTACK_BIN, "probe-execstack"},
                                                     {VEMO_WX_LOADER_BIN, "wx-loader"},
                                                     {VEMO_WX_INTERP_APP_BIN, "wx-interp-app"}});
  vt::write_file(stage.payload() + "/bin/wx-script", std::string("#!") + kBin + "wx-loader\n", 0755);
  struct Row {
    const char* what;
    std::string program;  // below bin/ in the payload
    std::string wx_file;  // the file with the segment the kernel refuses, if any
    std::string check;    // the probe's
    std::string ran;      // what the program prints when it runs, under the default profile
    std::string ran_jit;  // and under the JIT one
  };
  // The probe makes written memory executable, which only the JIT profile
  // lets it do; its writable, executable build runs code in that segment.
  const std::string written = "write-then-rx EACCES\n";
  const std::string written_jit = "write-then-rx ok\n";
  const Row rows[] = {
      {"a program as the linker makes it", "probe", "", "write-then-rx", written, written_jit},
      {"a program with a writable, executable segment", "probe-wx", "probe-wx", "data-exec", "", "data-exec ok\n"},
      // The kernel gives a program the executable stack it asks for under
      // either profile: nothing to refuse.
      {"a program with an executable stack", "probe-execstack", "", "write-then-rx", written, written_jit},
      {"a program whose loader has a writable, executable segment", "wx-interp-app", "wx-loader", "", "",
       "wx-loader runs\n"},
      {"a script whose interpreter has a writable, executable segment", "wx-script", "wx-loader", "", "",
       "wx-loader runs\n"},
  };
  std::printf("%-62s %-8s %s\n", "program", "profile", "outcome");
  for (const bool jit : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (jit ? ", JIT profile" : ", default profile"));
      const std::string m = stage.sub(row.program + (jit ? "-jit" : "") + ".toml");
      vt::write_file(m, manifest(row.program, jit));
      vt::RunOptions o;
      o.program = stage.launcher();
      o.args = {"run", "--manifest", m, "--payload-root", stage.payload(), "--service", "--", row.check};
      env::Env env = world.env();
      env["NO_COLOR"] = "1";
      env["VEMO_JIT_ENTITLED_FILE"] = world.root.sub("no-entitlement-file");
      o.env = env::to_entries(env);
      o.uid = vt::test_uid();
      const vt::RunResult r = vt::run(o);
      ASSERT_TRUE(r.exited) << r.err;
      const bool refused = !jit && !row.wx_file.empty();
      std::printf("%-62s %-8s status %d%s\n", row.what, jit ? "JIT" : "default", r.exit_code,
                  r.err.find("cannot start") != std::string::npos ? ", refused in words" : "");
      if (refused) {
        // One line, and the status of a program the stage cannot start.
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_EQ(occurrences(r.err, mdwe_line(row.program, row.wx_file)), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "cannot start"), 1u) << r.err;
        EXPECT_EQ(r.out.find(row.ran_jit), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("cannot start"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.ends_with(jit ? row.ran_jit : row.ran)) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace vemo::launcher

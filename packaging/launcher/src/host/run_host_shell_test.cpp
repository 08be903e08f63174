// `vemo-launcher run-host` of entries whose Exec runs a shell script: a file
// or URL from --open / --open-url reaches the application unchanged as one
// argument and never runs as shell code, whatever the script's quoting; nor
// as the program text of an interpreter.
// The real launcher, real shells and a probe application, as the test uid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "harness.h"

namespace vemo::launcher::host {
namespace {

using vemo::testing::RunOptions;
using vemo::testing::RunResult;

class RunHostShell : public ::testing::Test {
protected:
  RunHostShell() : world(vemo::testing::test_uid()) {
    apps = world.home + "/.local/share/applications";
    vemo::testing::make_dirs(apps);
    vemo::testing::chown_tree(world.root.path(), vemo::testing::test_uid());
    launcher = vemo::testing::stage_launcher(staged.path());
    // Prints the number of its arguments, then each between brackets.
    probe = staged.sub("probe");
    vemo::testing::write_file(
        probe, "#!/bin/sh\nprintf '%s' \"$#\"\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\n", 0755);
  }

  // `exec` is the Exec value as the entry means it; the file form escapes
  // its backslashes.
  void entry(const std::string& id, const std::string& exec) {
    std::string escaped;
    for (const char c : exec) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    vemo::testing::write_file(apps + "/" + id + ".desktop",
                              "[Desktop Entry]\nType=Application\nName=Shell\nExec=" + escaped + "\n");
  }

  RunResult launch(std::vector<std::string> args) {
    env::Env env = world.env();
    env["XDG_DATA_DIRS"] = share.path();
    args.insert(args.begin(), "run-host");
    RunOptions opts;
    opts.program = launcher;
    opts.args = std::move(args);
    opts.env = env::to_entries(env);
    opts.uid = vemo::testing::test_uid();
    // A relative file becomes absolute against it.
    opts.cwd = "/";
    opts.timeout_ms = 30000;
    return vemo::testing::run(opts);
  }

  struct Row {
    const char* name;
    std::string exec;
    std::vector<std::string> options;
    std::string out;  // what the application printed
  };
  // Runs each row's entry; nothing may create `marker`.
  void expect_rows(std::span<const Row> rows, const std::string& marker) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ::unlink(marker.c_str());
      entry("shell", r.exec);
      std::vector<std::string> args = {"--desktop-id", "shell"};
      args.insert(args.end(), r.options.begin(), r.options.end());
      const RunResult res = launch(args);
      EXPECT_FALSE(res.timed_out);
      EXPECT_EQ(res.out, r.out) << res.err;
      EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the value ran as code";
    }
  }

  vemo::testing::UserWorld world;
  vemo::testing::TempDir share;
  vemo::testing::TempDir staged;
  std::string apps;
  std::string launcher;
  std::string probe;
};

TEST_F(RunHostShell, ValuesNeverRunAsShellCode) {
  const std::string marker = world.home + "/ran";  // where the test uid could create it
  const std::string touch = "touch " + marker;
  const std::string& p = probe;
  // Each out is what the probe printed: its argument count, then each argument.
  const std::string semicolon = "x;" + touch;
  const Row rows[] = {
      {"%f in double quotes in the script",
       "sh -c \"" + p + " \\\"%f\\\"\"",
       {"--open", "$(" + touch + ")"},
       "1[/$(" + touch + ")]\n"},
      {"%f in single quotes in the script",
       "sh -c \"" + p + " '%f'\"",
       {"--open", semicolon},
       "1[/" + semicolon + "]\n"},
      {"a single quote in the value",
       "sh -c \"" + p + " '%f'\"",
       {"--open", "x';" + touch + ";'"},
       "1[/x';" + touch + ";']\n"},
      {"a shell behind env", "/usr/bin/env sh -c \"" + p + " %f\"", {"--open", semicolon}, "1[/" + semicolon + "]\n"},
      {"env with options before the shell",
       "env -i PATH=/usr/bin:/bin sh -c \"" + p + " %f\"",
       {"--open", semicolon},
       "1[/" + semicolon + "]\n"},
      {"%u in double quotes for bash",
       "bash -c \"" + p + " \\\"%u\\\"\"",
       {"--open-url", "https://e.org/$(" + touch + ")"},
       "1[https://e.org/$(" + touch + ")]\n"},
      {"backquotes in the value", "sh -c \"" + p + " %f\"", {"--open", "`" + touch + "`"}, "1[/`" + touch + "`]\n"},
      {"blanks and $IFS in the value",
       "sh -c \"" + p + " %f\"",
       {"--open", "a b${IFS}c\t$IFS"},
       "1[/a b${IFS}c\t$IFS]\n"},
      {"a line feed in the value", "sh -c \"" + p + " %f\"", {"--open", "x\n" + touch}, "1[/x\n" + touch + "]\n"},
      {"a %F list", "sh -c \"" + p + " %F\"", {"--open", semicolon}, "1[/" + semicolon + "]\n"},
      {"a %U list", "bash -c \"" + p + " %U\"", {"--open-url", "u:;" + touch}, "1[u:;" + touch + "]\n"},
      {"a field code between quoted pieces",
       "sh -c \"" + p + " \\\"a\\\"%f'b'\"",
       {"--open", "$(" + touch + ")"},
       "1[a/$(" + touch + ")b]\n"},
      {"in a command substitution in double quotes",
       "sh -c \"" + p + " \\\"\\$(printf %%s %f)\\\"\"",
       {"--open", "$(" + touch + ")"},
       "1[/$(" + touch + ")]\n"},
      {"in $'...' for bash", "bash -c \"" + p + " \\$'%f'\"", {"--open", semicolon}, "1[/" + semicolon + "]\n"},
      {"after a backslash", "sh -c \"" + p + " \\\\%f\"", {"--open", "$(" + touch + ")"}, "1[/$(" + touch + ")]\n"},
      {"after a dollar sign", "bash -c \"" + p + " \\$%f\"", {"--open", semicolon}, "1[$/" + semicolon + "]\n"},
      {"after a dollar sign in double quotes",
       "bash -c \"" + p + " \\\"\\$%f\\\"\"",
       {"--open", semicolon},
       "1[$/" + semicolon + "]\n"},
      {"in a comment", "sh -c \"" + p + " x # %f\"", {"--open", "\n" + touch}, "1[x]\n"},
      {"in bash arithmetic", "bash -c \"" + p + " \\$(( %f + 0 ))\"", {"--open", "a[$(" + touch + ")]"}, "1[0]\n"},
      {"in a bash arithmetic command",
       "bash -c \"(( %f + 1 )) && " + p + " ok\"",
       {"--open", "a[$(" + touch + ")]"},
       "1[ok]\n"},
      {"after the script's own arguments",
       "sh -c \"" + p + " \\\"\\$1\\\" %f\" sh first",
       {"--open", semicolon},
       "2[first][/" + semicolon + "]\n"},
      {"a file named like an option", "sh %f %u", {"--open=-c", "--open-url", "u:" + touch}, ""},
      {"env -S", "env -S\"sh -c\" \"" + p + " %f\"", {"--open", semicolon}, ""},
  };
  expect_rows(rows, marker);
}

// A shell under a name of its own, and interpreters whose program text
// holds a field code: the value never becomes code. An interpreter gets no
// program text then, so it prints nothing.
TEST_F(RunHostShell, ValuesNeverRunAsProgramText) {
  const std::string marker = world.home + "/ran";
  const std::string touch = "touch " + marker;
  const Row rows[] = {
      {"rbash", "rbash -c \"echo %f\"", {"--open", "/x;" + touch}, "/x;" + touch + "\n"},
      {"python -c", "python3 -c \"print('%f')\"", {"--open", "x');import os;os.system('" + touch + "');print('"}, ""},
      {"perl -e", "perl -e \"print '%f'\"", {"--open", "x';system('" + touch + "');'"}, ""},
      {"an awk program",
       "awk \"BEGIN { print \\\"%f\\\" }\"",
       {"--open", "x\"; system(\"" + touch + "\"); print \""},
       ""},
  };
  expect_rows(rows, marker);
}

}  // namespace
}  // namespace vemo::launcher::host

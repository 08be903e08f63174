// `vemo-launcher run-host` of entries whose Exec runs a shell script: a file
// or URL from --open / --open-url reaches the application unchanged as one
// argument and never runs as shell code, whatever the script's quoting; nor
// as the program text of an interpreter, nor as a name an interpreter
// opens as a command.
// The real launcher, real shells and a probe application, as the test uid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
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
  // its backslashes and line feeds.
  void entry(const std::string& id, const std::string& exec) {
    std::string escaped;
    for (const char c : exec) {
      escaped += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    vemo::testing::write_file(apps + "/" + id + ".desktop",
                              "[Desktop Entry]\nType=Application\nName=Shell\nExec=" + escaped + "\n");
  }

  // A script as one double-quoted argument of an Exec value.
  static std::string exec_quoted(const std::string& script) {
    std::string out = "\"";
    for (const char c : script) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // `bin`, when given, comes first on the application's PATH.
  RunResult launch(std::vector<std::string> args, const std::string& bin = "") {
    env::Env env = world.env();
    env["XDG_DATA_DIRS"] = share.path();
    if (!bin.empty()) env["PATH"] = bin + ":" + env["PATH"];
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
      {"in a bash arithmetic command after a comment line",
       "bash -c \"# c\n(( 0 ? %u )); " + p + " ok\"",
       {"--open-url", "x:y[$(" + touch + ")]"},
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

// perl's read loop (-n, -p, <> and <ARGV> in its code) opens each operand
// with the two-argument open, which runs a name that ends in "|" as a
// command and trims blanks at both ends: such a value is left out, and a
// plain one still read. awk and sed open their operands as the files they
// name, whatever the name holds.
TEST_F(RunHostShell, InterpretersOpenValuesOnlyAsTheFilesTheyName) {
  const std::string marker = world.home + "/ran";
  const std::string touch = "touch " + marker;
  const std::string plain = world.home + "/plain";
  vemo::testing::write_file(plain, "plain text\n");
  const std::string piped = world.home + "/x|";
  vemo::testing::write_file(piped, "piped text\n");
  const std::string nbsp = world.home + "/plain\xc2\xa0";
  vemo::testing::write_file(nbsp, "no-break text\n");
  const std::string assignment = world.home + "/v=1";
  vemo::testing::write_file(assignment, "assigned text\n");
  // Relative, so that it is made absolute against the working directory.
  const std::string command = "x;" + touch + "|";
  const Row rows[] = {
      {"perl -n, a name ending in |", "perl -ne print %f", {"--open", command}, ""},
      {"perl -p", "perl -pe 1 %f", {"--open", command}, ""},
      {"<> in perl's code", "perl -e \"print <>\" %f", {"--open", command}, ""},
      {"<ARGV> in perl's code", "perl -e \"print <ARGV>\" %f", {"--open", command}, ""},
      {"a blank after the |", "perl -ne print %f", {"--open", command + " "}, ""},
      {"a name of one word", "perl -ne print %f", {"--open", "id|"}, ""},
      {"a URL", "perl -ne print %u", {"--open-url", "a:b;" + touch + "|"}, ""},
      {"a URL list", "perl -ne print %U", {"--open-url", "a:b;" + touch + "|"}, ""},
      {"a value inside a longer operand", "perl -ne print ./%u", {"--open-url", "a:b;" + touch + "|"}, ""},
      {"behind env", "env perl -ne print %f", {"--open", command}, ""},
      {"a perl script's operands", "perl /dev/null %f", {"--open", command}, ""},
      // The trailing blank would be trimmed: perl would read another file.
      {"a trailing blank", "perl -ne print %f", {"--open", plain + " "}, ""},
      {"a trailing vertical tab", "perl -ne print %f", {"--open", plain + "\v"}, ""},
      {"a plain file is still read", "perl -ne print %f", {"--open", plain}, "plain text\n"},
      {"a blank perl does not trim", "perl -ne print %f", {"--open", nbsp}, "no-break text\n"},
      {"awk reads a name ending in |", "awk \"{ print }\" %f", {"--open", piped}, "piped text\n"},
      {"awk reads a name like an assignment", "awk \"{ print }\" %f", {"--open", assignment}, "assigned text\n"},
      {"sed reads a name ending in |", "sed -n p %f", {"--open", piped}, "piped text\n"},
  };
  expect_rows(rows, marker);
}

// A field code inside nested forms (backquotes within double quotes, $( )
// within double quotes, backquotes within $( ), and deeper) gives the command
// exactly one word, the value, under dash and bash alike; where the two
// shells read a form differently, or where the script's quoting is not
// followed (a here-document, a case inside $( )), the value is left out.
TEST_F(RunHostShell, ValuesStayOneWordInNestedForms) {
  const std::string marker = world.home + "/ran";
  struct Form {
    const char* name;
    std::string script;  // as the shell reads it; "probe" prints its arguments
    std::string out;     // "{}" stands for the value
  };
  const Form forms[] = {
      {"backquotes in double quotes, the code in escaped quotes", R"~(probe "`probe \"%f\"`")~", "1[1[{}]]\n"},
      {"backquotes in double quotes, the code bare", R"~(probe "`probe %f`")~", "1[1[{}]]\n"},
      {"backquotes in double quotes, the code in single quotes", R"~(probe "`probe '%f'`")~", "1[1[{}]]\n"},
      {"backquotes, the code between escaped quotes", R"~(x=`probe \"%f\"`; probe "$x")~", "1[1[\"{}\"]]\n"},
      {"backquotes, the code bare", R"~(x=`probe %f`; probe "$x")~", "1[1[{}]]\n"},
      {"$( ) in double quotes, the code in quotes", R"~(probe "$(probe "%f")")~", "1[1[{}]]\n"},
      {"$( ) in double quotes, the code bare", R"~(probe "$(probe %f)")~", "1[1[{}]]\n"},
      {"$( ) in double quotes, the code in escaped quotes", R"~(probe "$(probe \"%f\")")~", "1[1[\"{}\"]]\n"},
      {"backquotes in double quotes in $( ) in double quotes", R"~(probe "$(probe "`probe \"%f\"`")")~",
       "1[1[1[{}]]]\n"},
      {"backquotes in $( )", R"~(x=$(y=`probe %f`; probe "$y"); probe "$x")~", "1[1[1[{}]]]\n"},
      {"backquotes in backquotes in double quotes", R"~(probe "`probe \"\`probe \\\"%f\\\"\`\"`")~", "1[1[1[{}]]]\n"},
      {"$( ) in backquotes in double quotes", R"~(probe "`probe \"$(probe %f)\"`")~", "1[1[1[{}]]]\n"},
      {"backquotes in ${ }", R"~(x=${u:-`probe \"%f\"`}; probe "$x")~", "1[1[\"{}\"]]\n"},
      {"a code after a backslash in backquotes", R"~(probe "`probe \\%f`")~", "1[1[{}]]\n"},
      {"a code after a lone backslash in backquotes", R"~(x=`probe \%f`; probe "$x")~", "1[1[{}]]\n"},
      // Left out.
      {"backquotes in ${ } in double quotes", R"~(probe "${u:-`probe %f`}")~", "1[0]\n"},
      {"backquotes in arithmetic", R"~(probe $(( `echo %f` + 0 )))~", "1[0]\n"},
      {"a case in $( )", R"~(probe "$(case a in a) probe %f;; esac)")~", "1[0]\n"},
      {"after a here-document", "cat >/dev/null <<E\n\"\nE\nprobe %f", "0\n"},
  };
  // Each as given to --open, and as the application gets it.
  const std::string evil = "a\"b'c`d$(touch " + marker + ")e\\f\ng";
  const std::pair<std::string, std::string> values[] = {
      {"x --version", "/x --version"},
      {evil, "/" + evil},
      {"-v\tz ", "/-v\tz "},
  };
  for (const char* shell : {"dash", "bash"}) {
    for (const auto& f : forms) {
      for (const auto& [given, got] : values) {
        SCOPED_TRACE(fmt::format("{} under {} with {}", f.name, shell, text::escape_control(given)));
        ::unlink(marker.c_str());
        entry("nested", std::string(shell) + " -c " + exec_quoted(f.script));
        const RunResult res = launch({"--desktop-id", "nested", "--open=" + given}, staged.path());
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.out, fmt::format(fmt::runtime(f.out), got)) << res.err;
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the value ran as code";
      }
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::host

// `vemo-launcher run-host` end to end: the built launcher, run as the test
// uid in a temporary user world whose applications directories hold the
// fixture entries.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <sstream>

#include "harness.h"

namespace vemo::launcher::host {
namespace {

using vemo::testing::RunOptions;
using vemo::testing::RunResult;

// Each test runs the staged launcher as the test uid in a fresh user world; entries go in the
// applications directory under that home, scripts in `bin`, and a test may set extra_env or cwd
// before calling launch.
class RunHost : public ::testing::Test {
protected:
  RunHost() : world(vemo::testing::test_uid()) {
    apps = world.home + "/.local/share/applications";
    vemo::testing::make_dirs(apps);
    // launch sets XDG_DATA_DIRS to `share` alone, and this gives it an applications directory,
    // which every test here leaves empty.
    vemo::testing::make_dirs(share.sub("applications"));
  }

  void entry(const std::string& id, const std::string& body) {
    // `body` supplies Name, Exec and any other keys; the group header and the Type line are always
    // put in front.
    vemo::testing::write_file(apps + "/" + id + ".desktop", "[Desktop Entry]\nType=Application\n" + body);
  }
  // A shell script the test uid can run; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = bin.sub(name);
    // Mode 0755 lets the test uid run it, and the returned path is what an Exec line then names.
    vemo::testing::write_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  // `shell_setup`, when given, is run by a shell that then executes the
  // launcher (testing::through_shell).
  RunResult launch(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt,
                   const std::string& shell_setup = "") {
    env::Env env = world.env();
    env["XDG_DATA_DIRS"] = share.path();
    env["LANG"] = "C.UTF-8";
    env["DISPLAY"] = ":0";
    // Both are given to the launcher so the tests can check that neither reaches the application
    // under these names and that the token never shows in a dry-run plan.
    env["VEMO_WORKSPACE_ID"] = "room";
    env["VEMO_HOST_ACTIVATION_TOKEN"] = "token-7f3a";
    for (const auto& [k, v] : extra_env) env[k] = v;
    args.insert(args.begin(), "run-host");
    RunOptions opts;
    opts.program = launcher;
    opts.args = std::move(args);
    // This comes after program and args are set, because the shell it puts in front then executes
    // the launcher with them.
    if (!shell_setup.empty()) vemo::testing::through_shell(opts, shell_setup);
    opts.env = env::to_entries(env);
    opts.uid = vemo::testing::test_uid();
    opts.stdin_data = std::move(stdin_data);
    // Left unset unless a test assigns it; ValuesNamedLikeOptionsAreNoOptions uses the home so
    // that a relative file resolves there.
    opts.cwd = cwd;
    opts.timeout_ms = 30000;
    return vemo::testing::run(opts);
  }

  // The line the launcher writes on standard error before starting an application; a program with
  // no arguments is passed with a trailing blank, as in ExitStatusOfTheApplication.
  std::string notice(const std::string& id, const std::string& program_and_args) const {
    return "vemo-launcher: running host application " + id +
           " (System) UNCONFINED — no Vemo sandbox, no workspace room, no per-room state. " + program_and_args + "\n";
  }

  vemo::testing::UserWorld world;
  vemo::testing::TempDir share;
  vemo::testing::TempDir bin;
  vemo::testing::TempDir stage;
  // `stage` is declared above this member, so it already exists when this initializer stages the
  // launcher into it.
  std::string launcher = vemo::testing::stage_launcher(stage.path());
  std::string apps;
  env::Env extra_env;
  std::optional<std::string> cwd;
};

TEST_F(RunHost, DryRunPrintsThePlanWithoutTheToken) {
  entry("org.example.Viewer", "Name=Viewer\nExec=/usr/bin/viewer --open %U\nStartupWMClass=viewer-app\n");
  const RunResult r =
      launch({"--desktop-id", "org.example.Viewer", "--dry-run", "--open", "/tmp/a b", "--wayland-socket",
              "/run/user/1000/wayland-1", "--x11-display", ":1", "--x11-authority", "/tmp/xauth"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string home = world.home;
  EXPECT_EQ(r.out,
            "desktop-id : org.example.Viewer\n"
            "name       : Viewer\n"
            "source     : System\n"
            "confined   : false\n"
            "program    : /usr/bin/viewer\n"
            "args       : [\"--open\", \"file:///tmp/a%20b\"]\n"
            "windows    : [\"viewer-app\", \"org.example.Viewer\", \"viewer\"]\n"
            "env        : DISPLAY=:1\n"
            "env        : ELECTRON_OZONE_PLATFORM_HINT=auto\n"
            "env        : HOME=" +
                home +
                "\n"
                "env        : LANG=C.UTF-8\n"
                "env        : PATH=/usr/local/bin:/usr/bin:/bin\n"
                "env        : VEMO_HOST_APP=1\n"
                "env        : WAYLAND_DISPLAY=wayland-1\n"
                "env        : XAUTHORITY=/tmp/xauth\n"
                "env        : XDG_CACHE_HOME=" +
                home +
                "/.cache\n"
                "env        : XDG_CONFIG_HOME=" +
                home +
                "/.config\n"
                "env        : XDG_CURRENT_DESKTOP=vemo\n"
                "env        : XDG_DATA_DIRS=" +
                share.path() +
                "\n"
                "env        : XDG_DATA_HOME=" +
                home +
                "/.local/share\n"
                "env        : XDG_RUNTIME_DIR=/run/user/1000\n"
                "env        : XDG_SESSION_DESKTOP=vemo\n"
                "env        : XDG_SESSION_TYPE=wayland\n"
                "env        : _JAVA_AWT_WM_NONREPARENTING=1\n");
  // The token was in the launcher's environment, yet no part of the plan may print it.
  EXPECT_EQ(r.out.find("token-7f3a"), std::string::npos);
}

TEST_F(RunHost, OpenPathThatIsNotUtf8) {
  entry("files", "Name=Files\nExec=files %f\n");
  const RunResult r = launch({"--desktop-id", "files", "--dry-run", "--open", "/tmp/\xFF.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The byte 0xFF is not UTF-8, so the printed plan shows it as U+FFFD.
  EXPECT_NE(r.out.find("args       : [\"/tmp/\uFFFD.txt\"]\n"), std::string::npos) << r.out;
}

// Every plan error: the message on standard error, nothing on standard
// output, status 2, with and without --dry-run.
TEST_F(RunHost, PlanErrors) {
  // Each entry breaks the plan in one way: it asks for a terminal, its Exec holds only a field
  // code, or its quoting never closes.
  entry("term", "Name=Term\nExec=top\nTerminal=true\n");
  entry("codes-only", "Name=Codes\nExec=%F\n");
  entry("bad-exec", "Name=Bad\nExec=app \"unterminated\n");
  entry("org.example.Editor", "Name=Editor\nExec=editor\n");
  struct Case {
    const char* id;
    std::string err;
  };
  // The last two ids show that the lookup is exact: neither a ".desktop" suffix nor a change of
  // case finds org.example.Editor.
  const Case cases[] = {
      {"term",
       "vemo-launcher: term asks to be run inside a terminal window (Terminal=true). Vemo does not yet host a terminal "
       "for applications it did not package — run it from the Vemo terminal instead.\n"},
      {"codes-only", "vemo-launcher: codes-only declares no Exec=, so there is nothing to run\n"},
      {"bad-exec", "vemo-launcher: bad-exec has an unusable Exec= line: Exec value has an unterminated quote\n"},
      {"missing", "vemo-launcher: no application on this system has the desktop-file id missing\n"},
      {"org.example.Editor.desktop",
       "vemo-launcher: no application on this system has the desktop-file id org.example.Editor.desktop\n"},
      {"org.example.editor",
       "vemo-launcher: no application on this system has the desktop-file id org.example.editor\n"},
  };
  for (const auto& c : cases) {
    // Each case runs with and without --dry-run, and both runs must give the same message and
    // status 2.
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(std::string(c.id) + (dry ? " --dry-run" : ""));
      std::vector<std::string> args = {"--desktop-id", c.id};
      if (dry) args.push_back("--dry-run");
      const RunResult r = launch(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(RunHost, ExitStatusOfTheApplication) {
  entry("three", "Name=Three\nExec=" + script("three", "exit 3\n") + "\n");
  entry("killed", "Name=Killed\nExec=" + script("killed", "kill -TERM $$\nsleep 5\n") + "\n");
  const RunResult three = launch({"--desktop-id", "three"});
  // The application's own exit status passes through unchanged.
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.err, notice("three", bin.sub("three") + " "));
  const RunResult killed = launch({"--desktop-id", "killed"});
  // An application killed by a signal gives status 1 here, not a number taken from the signal.
  EXPECT_EQ(killed.exit_code, 1);
}

TEST_F(RunHost, StandardInputSessionAndEnvironment) {
  const std::string probe = script("probe",
                                   "if read -r line; then echo \"stdin: $line\"; else echo 'stdin: eof'; fi\n"
                                   "read -r stat < /proc/$$/stat\nset -- $stat\n"
                                   "[ \"$1\" = \"$6\" ] && echo 'session: own' || echo \"session: $1 $6\"\n"
                                   "env | sort\n");
  entry("probe", "Name=Probe\nExec=" + probe + " %u\n");
  const RunResult r = launch({"--desktop-id", "probe", "--open-url", "https://example.org/a", "--x11-display", ":1",
                              "--x11-authority", "/tmp/xauth"},
                             "typed input\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, notice("probe", probe + " https://example.org/a"));
  std::istringstream lines(r.out);
  std::string stdin_line;
  std::string session_line;
  std::getline(lines, stdin_line);
  std::getline(lines, session_line);
  // Although "typed input" is written to the launcher's standard input, the application reads end
  // of file at once.
  EXPECT_EQ(stdin_line, "stdin: eof");
  // In /proc/PID/stat the first field is the pid and the sixth the session id; "probe" has no
  // blank, so `set --` keeps the fields in place, and equal values mean the application leads its
  // own session.
  EXPECT_EQ(session_line, "session: own");
  // The token reaches the application, the launcher's own variable and the
  // sandbox's do not.
  EXPECT_NE(r.out.find("\nXDG_ACTIVATION_TOKEN=token-7f3a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDESKTOP_STARTUP_ID=token-7f3a\n"), std::string::npos) << r.out;
  // --x11-display :1 wins over the DISPLAY=:0 the launcher itself was started with.
  EXPECT_NE(r.out.find("\nDISPLAY=:1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VEMO_HOST_ACTIVATION_TOKEN"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VEMO_WORKSPACE_ID"), std::string::npos) << r.out;
}

// The launcher takes its hard descriptor limit as its soft one, for the
// tunnels of its egress gate; an application it starts still gets the
// limits the launcher was started with, as it would without the launcher.
TEST_F(RunHost, DescriptorLimitsOfTheLauncherAndOfTheApplication) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // A hard limit above 256 is needed so that a soft limit lowered to 256 can be told apart from
  // it.
  ASSERT_GT(lim.rlim_max, 256u);
  const std::string hard = std::to_string(lim.rlim_max);
  // The test takes the script's parent to be the launcher; "Max open files" plus two numbers
  // splits into words, so $4 and $5 are its soft and hard limits.
  entry("limits", "Name=Limits\nExec=" +
                      script("limits",
                             "echo \"application $(ulimit -Sn) $(ulimit -Hn)\"\n"
                             "set -- $(grep '^Max open files' /proc/$PPID/limits)\n"
                             "echo \"launcher $4 $5\"\n") +
                      "\n");
  // The shell lowers the soft limit to 256 before executing the launcher.
  const RunResult r = launch({"--desktop-id", "limits"}, std::nullopt, "ulimit -Sn 256");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With a hard limit of 4096, the expected output is "application 256 4096" and then "launcher
  // 4096 4096".
  EXPECT_EQ(r.out, "application 256 " + hard + "\nlauncher " + hard + " " + hard + "\n");
}

TEST_F(RunHost, MissingProgram) {
  entry("gone", "Name=Gone\nExec=" + bin.sub("gone") + " --flag\n");
  const RunResult r = launch({"--desktop-id", "gone"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The notice is still printed before the spawn fails; the failure then gives status 2 and
  // nothing on standard output.
  EXPECT_EQ(r.err, notice("gone", bin.sub("gone") + " --flag") + "vemo-launcher: spawning " + bin.sub("gone") +
                       ": No such file or directory (os error 2)\n");
}

// A file named like an option reaches the program as the file's absolute
// path, so `cat` reads it instead of taking an option; a URL without a
// scheme is refused before anything runs.
TEST_F(RunHost, ValuesNamedLikeOptionsAreNoOptions) {
  // The relative value "--version" resolves against this directory to the file written next.
  cwd = world.home;
  vemo::testing::write_file(world.home + "/--version", "the file\n", 0644);
  entry("cat", "Name=Cat\nExec=cat %f\n");
  const RunResult file = launch({"--desktop-id", "cat", "--open=--version"});
  EXPECT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(file.out, "the file\n");
  // The notice shows the absolute path, so cat is given a file name rather than its --version
  // option.
  EXPECT_EQ(file.err, notice("cat", "cat " + world.home + "/--version"));

  entry("open", "Name=Open\nExec=" + script("open", "echo ran\n") + " %u\n");
  const RunResult url = launch({"--desktop-id", "open", "--open-url=--version"});
  // Status 2 and empty output show that the script never ran, since it would print "ran".
  EXPECT_EQ(url.exit_code, 2);
  EXPECT_EQ(url.out, "");
  EXPECT_EQ(url.err, "vemo-launcher: open was not run: --version is not a URL with a scheme (such as https:)\n");
}

// A file left out of an interpreter's program text: the launcher says why
// on standard error; standard output stays the application's.
TEST_F(RunHost, ValueLeftOutOfProgramTextIsExplained) {
  entry("perl", "Name=Perl\nExec=perl -e \"print '%f'\"\n");
  const RunResult r = launch({"--desktop-id", "perl", "--open", "/tmp/a"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("a file or URL of the launch is left out: the program would read it as code"), std::string::npos)
      << r.err;
  // The notice ends at "perl -e": the whole program-text argument is dropped, not only the field
  // code, so perl prints nothing.
  EXPECT_NE(r.err.find(notice("perl", "perl -e")), std::string::npos) << r.err;
}

// A file named like shell code, opened by an entry that runs `sh -c`, is one
// word of the script and never runs.
TEST_F(RunHost, OpenedFileNeverRunsAsShellCode) {
  const std::string marker = world.home + "/pwned";  // where the test uid could write it
  // Once the entry's escapes and the doubled %% are undone, the script is printf '%s\n' followed
  // by the value, so the output is the value on one line.
  entry("shell", "Name=Shell\nExec=sh -c \"printf '%%s\\\\n' %f\"\n");
  const std::string evil = "/tmp/x;touch " + marker;
  const RunResult r = launch({"--desktop-id", "shell", "--open", evil});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, evil + "\n");
  // The value holds ";touch" and the marker path; the marker's absence after the run shows that
  // part never ran as a command.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the file name ran as shell code";
}

}  // namespace
}  // namespace vemo::launcher::host

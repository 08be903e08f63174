#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appdir/appdir.h"
#include "base/fd.h"
#include "base/process.h"
#include "capabilities/capabilities.h"
#include "cli/exit_status.h"
#include "harness.h"
#include "staged_package.h"
#include "keyring.h"
#include "manifest/manifest.h"
#include "run/driver.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::UserWorld;

constexpr const char* kManifest = R"(package_id = "org.example.probe"
version = "1.0"

[entrypoint]
bin = "bin/probe"
type = "both"

[cli]
commands = ["probe"]
)";

// The launcher and the payload, staged once per test process where the test
// uid can reach them: ctest runs each case in a process of its own, and a
// staged launcher is over 100 MB.
const testing::StagedPackage& staged() {
  static const testing::StagedPackage package(kManifest, {{VEMO_LAUNCH_PROBE, "probe"}});
  return package;
}

// A manifest file of its own per test, so tests may vary it.
std::string test_manifest(const std::string& name, const std::string& extra = "") {
  const std::string path = staged().sub(name + ".toml");
  testing::write_file(path, std::string(kManifest) + extra);
  return path;
}

// A fake managed service: a listening socket the test uid may connect to.
class Peer {
public:
  explicit Peer(const std::string& path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    ::chmod(path.c_str(), 0777);
  }

private:
  UniqueFd fd_;
};

class LaunchTest : public ::testing::Test {
protected:
  LaunchTest() : world_(testing::test_uid()) {}

  // `shell_setup`, when given, is run by a shell that then executes the
  // launcher (testing::through_shell).
  RunResult launcher(std::vector<std::string> args, env::Env extra_env = {}, const std::string& shell_setup = "") {
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    for (auto& [k, v] : extra_env) env[k] = v;
    RunOptions o;
    o.program = staged().launcher();
    o.args = std::move(args);
    if (!shell_setup.empty()) testing::through_shell(o, shell_setup);
    o.env = env::to_entries(env);
    o.uid = testing::test_uid();
    return testing::run(o);
  }
  RunResult run_probe(std::vector<std::string> probe_args, std::vector<std::string> options = {},
                      const std::string& manifest_extra = "") {
    std::vector<std::string> args = {"run", "--manifest", test_manifest(name(), manifest_extra), "--payload-root",
                                     staged().payload()};
    args.insert(args.end(), options.begin(), options.end());
    if (!probe_args.empty()) {
      args.push_back("--service");
      args.push_back("--");
      args.insert(args.end(), probe_args.begin(), probe_args.end());
    }
    return launcher(args);
  }
  static std::string name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  void services_dir() {
    testing::make_dirs(world_.runtime_dir + "/vemo/services", 0755);
    testing::chown_tree(world_.runtime_dir, testing::test_uid());
  }

  UserWorld world_;
};

// The probe's arguments reach it only as a managed service; a service
// package must say so.
const std::string kService = "\n[package]\nkind = \"service\"\n";

TEST_F(LaunchTest, ExitStatusIsTheAppsOwn) {
  struct Row {
    std::vector<std::string> probe;
    int status;
  };
  // An app ended by a signal makes bubblewrap itself exit with 128 + N.
  const Row rows[] = {{{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"kill"}, 128 + 9}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.probe[0] + (r.probe.size() > 1 ? " " + r.probe[1] : ""));
    const RunResult res = run_probe(r.probe, {}, kService);
    EXPECT_TRUE(res.exited) << res.err;
    EXPECT_EQ(res.exit_code, r.status) << res.err;
  }
}

TEST_F(LaunchTest, TheSandboxAsTheAppSeesIt) {
  const RunResult res = run_probe({"env",    "HOME",         "env",   "VEMO_PACKAGE_ID",
                                   "env",    "PATH",         "env",   "XDG_RUNTIME_DIR",
                                   "nofile", "seccomp",      "write", "/run/vemo/app/kept",
                                   "write",  "/tmp/scratch", "read",  world_.home,
                                   "write",  "/etc/planted", "write", "/var/vemo-apps/org.example.probe/planted",
                                   "fds"},
                                  {}, kService);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string expected =
      "env HOME=/run/vemo/app\n"
      "env VEMO_PACKAGE_ID=org.example.probe\n"
      "env PATH=/usr/local/bin:/usr/bin:/bin\n"
      "env XDG_RUNTIME_DIR unset\n"
      "nofile 1024 1024\n"
      "seccomp 2\n"
      "write /run/vemo/app/kept ok\n"
      "write /tmp/scratch ok\n"
      "read " +
      world_.home +
      " ENOENT\n"
      "write /etc/planted EACCES\n"
      "write /var/vemo-apps/org.example.probe/planted EROFS\n"
      "fds 0 1 2\n";
  EXPECT_EQ(res.out.substr(res.out.find("env HOME")), expected) << res.out;
  EXPECT_NE(res.err.find("fully enforced"), std::string::npos) << res.err;
  // What the app wrote in its directory is on the host, in its room.
  EXPECT_TRUE(fs::exists(world_.home + "/.local/share/vemo-rooms/personal/org.example.probe/kept"));
}

// A manifest may have no id. Its payload is then at the apps root itself,
// and its directory is one that no id with a name of its own has.
TEST_F(LaunchTest, AManifestWithoutAnIdLaunches) {
  std::string text = std::string(kManifest) + kService;
  text.replace(text.find("\"org.example.probe\""), std::string("\"org.example.probe\"").size(), "\"\"");
  const std::string manifest = staged().sub(name() + ".toml");
  testing::write_file(manifest, text);
  const RunResult res = launcher({"run", "--manifest", manifest, "--payload-root", staged().payload(), "--service",
                                  "--", "env", "VEMO_PACKAGE_ID", "write", "/run/vemo/app/kept"});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("env VEMO_PACKAGE_ID=\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("write /run/vemo/app/kept ok\n"), std::string::npos) << res.out;
  const std::string rooms = world_.home + "/.local/share/vemo-rooms/personal/";
  EXPECT_TRUE(fs::exists(rooms + appdir::package_dir_name("") + "/kept"));
}

// Only a managed-service launch gives the program the values after "--";
// any other `run` says how many it dropped instead of dropping them unseen.
TEST_F(LaunchTest, TrailingArgumentsOfRunReachOnlyAService) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string manifest_extra;
    int status;
    const char* warning;  // "" for none
  };
  const Row rows[] = {
      {"two dropped", {"--", "exit", "3"}, "", 0,
       "vemo-launcher: 2 arguments after the options were dropped: only a `run --service` launch passes them to "
       "its program\n"},
      {"one dropped", {"--", "exit"}, "", 0,
       "vemo-launcher: 1 argument after the options was dropped: only a `run --service` launch passes them to "
       "its program\n"},
      {"none given", {}, "", 0, ""},
      {"a service gets them", {"--service", "--", "exit", "3"}, kService, 3, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"run", "--manifest", test_manifest(name(), r.manifest_extra), "--payload-root",
                                     staged().payload()};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const RunResult res = launcher(args);
    EXPECT_TRUE(res.exited_with(r.status)) << res.err;
    // The warning once, and nothing else about dropped values.
    std::size_t dropped = 0;
    for (auto at = res.err.find("dropped"); at != std::string::npos; at = res.err.find("dropped", at + 1)) ++dropped;
    EXPECT_EQ(dropped, *r.warning ? 1u : 0u) << res.err;
    if (*r.warning) {
      EXPECT_NE(res.err.find(r.warning), std::string::npos) << res.err;
    }
  }
}

TEST_F(LaunchTest, ServiceDescriptorsAreOnTheirNumbers) {
  services_dir();
  Peer a(world_.runtime_dir + "/vemo/services/alpha.sock");
  Peer b(world_.runtime_dir + "/vemo/services/beta.sock");
  Peer id(world_.runtime_dir + "/vemo/services/identity.sock");
  const RunResult res = run_probe({"fds", "env", "VEMO_SVC_ALPHA_FD", "env", "VEMO_SVC_BETA_FD", "env",
                                   "VEMO_SVC_IDENTITY_FD", "env", "VEMO_WORKSPACE_ID"},
                                  {"--workspace-id", "room-7"},
                                  kService + "\n[sandbox.services]\nalpha = \"required@1\"\nbeta = \"optional@1\"\n");
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string expected =
      "fds 0 1 2 17 18 31\n"
      "env VEMO_SVC_ALPHA_FD=17\n"
      "env VEMO_SVC_BETA_FD=18\n"
      "env VEMO_SVC_IDENTITY_FD=31\n"
      "env VEMO_WORKSPACE_ID=room-7\n";
  EXPECT_EQ(res.out.substr(res.out.find("fds")), expected) << res.out;
}

// The sandbox's own /proc is the app's to read, as runtimes do when they
// start; the host's processes are not in it.
TEST_F(LaunchTest, TheAppReadsItsOwnProcessesAndNotTheHosts) {
  const std::string host_process = "/proc/" + std::to_string(::getpid()) + "/status";
  const RunResult res =
      run_probe({"read", "/proc/self/status", "read", "/proc/self/maps", "read", "/proc/cpuinfo", "read", host_process},
                {}, kService);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out.substr(res.out.find("read /proc/self/status")),
            "read /proc/self/status ok\n"
            "read /proc/self/maps ok\n"
            "read /proc/cpuinfo ok\n"
            "read " +
                host_process + " ENOENT\n")
      << res.out;
  EXPECT_NE(res.err.find("fully enforced"), std::string::npos) << res.err;
}

// With the exec stage switched off nothing closes stray descriptors inside
// the sandbox, so the launcher must not hand any over: the app has 0, 1, 2
// and the services' numbers, though the launcher was started with a
// directory and a file open.
TEST_F(LaunchTest, WithoutTheExecStageTheAppGetsOnlyItsDescriptors) {
  services_dir();
  Peer a(world_.runtime_dir + "/vemo/services/alpha.sock");
  Peer id(world_.runtime_dir + "/vemo/services/identity.sock");
  const std::string apps = world_.root.sub("apps");
  testing::make_dirs(apps);
  const std::string manifest = test_manifest(name(), "\n[sandbox.services]\nalpha = \"required@1\"\n");
  testing::write_file(apps + "/registry.toml", "[[entry]]\nid = \"org.example.probe\"\npayload_root = \"" +
                                                   staged().payload() + "\"\nmanifest_path = \"" + manifest + "\"\n");
  const UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(root.valid() && file.valid());
  env::Env env = world_.env();
  env["NO_COLOR"] = "1";
  env["VEMO_APPS_DATA_DIR"] = apps;
  env["VEMO_WORKSPACE_ID"] = "room-7";
  env["VEMO_LAUNCHER_DISABLE_LANDLOCK"] = "1";
  RunOptions o;
  o.program = staged().launcher();
  o.args = {"run-installed", "--package", "org.example.probe", "--command", "probe", "--", "fds"};
  o.env = env::to_entries(env);
  o.uid = testing::test_uid();
  o.fds = {{root.get(), 5}, {file.get(), 9}};
  const RunResult res = testing::run(o);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_TRUE(res.out.ends_with("fds 0 1 2 17 31\n")) << res.out;
  EXPECT_EQ(res.err.find("vemo-sandbox-exec"), std::string::npos) << "the exec stage ran: " << res.err;
}

TEST_F(LaunchTest, MissingRequiredServiceIsSeventy) {
  services_dir();
  const RunResult res = run_probe({"exit", "0"}, {}, kService + "\n[sandbox.services]\ngone = \"required@4\"\n");
  EXPECT_EQ(res.exit_code, 70);
  EXPECT_EQ(res.err, "vemo-launcher: required service `gone` (protocol vemo.svc.gone@4) was not found at `" +
                         world_.runtime_dir + "/vemo/services/gone.sock`\n");
}

TEST_F(LaunchTest, ManifestErrorsOfRunAreStatusOne) {
  const RunResult res = launcher({"run", "--manifest", "/nonexistent/m.toml", "--payload-root", "/nonexistent"});
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err,
            "vemo-launcher: reading manifest at /nonexistent/m.toml: No such file or directory (os error 2)\n");
}

TEST_F(LaunchTest, RunInstalledAndExecFindThePackage) {
  const std::string apps = world_.root.sub("apps");
  testing::make_dirs(apps);
  const std::string manifest = test_manifest(name());
  testing::write_file(apps + "/registry.toml", "[[entry]]\nid = \"org.example.probe\"\npayload_root = \"" +
                                                   staged().payload() + "\"\nmanifest_path = \"" + manifest + "\"\n");
  const env::Env reg = {{"VEMO_APPS_DATA_DIR", apps}};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_tail;  // the end of standard output
    std::string err;       // the whole standard error, when not empty
  };
  const Row rows[] = {
      {"run-installed passes REST to the entrypoint",
       {"run-installed", "--package", "org.example.probe", "--command", "probe", "--", "env", "VEMO_CLI_COMMAND",
        "exit", "5"},
       5,
       "env VEMO_CLI_COMMAND=probe\n",
       ""},
      {"undeclared command",
       {"run-installed", "--package", "org.example.probe", "--command", "other"},
       2,
       "",
       "vemo-launcher: org.example.probe does not declare CLI command other — check its manifest's [cli] block.\n"},
      {"not installed",
       {"exec", "--package", "org.example.absent"},
       2,
       "",
       "vemo-launcher: package org.example.absent is not installed. Run `vemo-install list` to see what is.\n"},
      {"exec launches the GUI entrypoint with no arguments", {"exec", "--package", "org.example.probe"}, 0, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const RunResult res = launcher(r.args, reg);
    EXPECT_EQ(res.exit_code, r.status) << res.err;
    EXPECT_TRUE(res.out.ends_with(r.out_tail)) << res.out;
    if (!r.err.empty()) {
      EXPECT_EQ(res.err, r.err);
    }
  }
}

// A command-line launch's standard output is the command's alone, byte for
// byte, so that it can be piped on; the launcher's log lines go to standard
// error. A graphical launch keeps them on standard output.
TEST_F(LaunchTest, ACommandsStandardOutputIsItsOwn) {
  const std::string apps = world_.root.sub("apps");
  testing::make_dirs(apps);
  testing::write_file(apps + "/registry.toml", "[[entry]]\nid = \"org.example.probe\"\npayload_root = \"" +
                                                   staged().payload() + "\"\nmanifest_path = \"" +
                                                   test_manifest(name()) + "\"\n");
  const env::Env reg = {{"VEMO_APPS_DATA_DIR", apps}};
  const std::string logged = "workspace capabilities resolved";

  const RunResult cli = launcher({"run-installed", "--package", "org.example.probe", "--command", "probe", "--", "env",
                                  "VEMO_CLI_COMMAND", "env", "VEMO_PACKAGE_ID"},
                                 reg);
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  EXPECT_EQ(cli.out, "env VEMO_CLI_COMMAND=probe\nenv VEMO_PACKAGE_ID=org.example.probe\n");
  EXPECT_NE(cli.err.find(logged), std::string::npos) << cli.err;

  const RunResult gui = launcher({"exec", "--package", "org.example.probe"}, reg);
  EXPECT_EQ(gui.exit_code, 0) << gui.err;
  EXPECT_NE(gui.out.find(logged), std::string::npos) << gui.out;
  EXPECT_EQ(gui.err.find(logged), std::string::npos) << gui.err;
}

// Under a file-size limit of 0 the launcher cannot write the seccomp
// program: it says so and ends with 1, instead of dying of SIGXFSZ, whatever
// disposition of SIGXFSZ it was started with.
TEST_F(LaunchTest, AFileSizeLimitIsAnErrorNotASignal) {
  for (const auto& startup : testing::kNoFileSizeStartups) {
    SCOPED_TRACE(startup.name);
    const RunResult res = launcher({"run", "--manifest", test_manifest(name()), "--payload-root", staged().payload()},
                                   {}, startup.script);
    EXPECT_TRUE(res.exited) << "signal " << res.signal;
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.err, "vemo-launcher: io error: File too large (os error 27)\n");
  }
}

// The exec stage is a program of its own, installed beside the launcher. A
// launcher copied without it, or beside one it cannot run, refuses before
// it starts anything (a required service that is missing would otherwise
// have ended the launch with 70 first, and the app directory would have
// been made), in its own words and saying where it looked. Only a launch
// that runs the stage needs it: with Landlock off and no gate, one
// launches without.
TEST_F(LaunchTest, ALauncherWithoutItsExecStageSaysWhereItLooked) {
  const TempDir install;
  const std::string launcher = testing::stage_program(testing::launcher_bin(), install.path());
  const std::string stage = install.sub("vemo-sandbox-exec");
  const std::string apps = world_.root.sub("apps");
  testing::make_dirs(apps);
  testing::chown_tree(apps, testing::test_uid());
  const std::string service_manifest = test_manifest(name(), "\n[sandbox.services]\ngone = \"required@4\"\n");
  const std::string gated_manifest =
      test_manifest(name() + "-gated", "\n[sandbox.net]\nmode = \"allowlist\"\nhosts = [\"example.org:443\"]\n");
  const std::string plain_manifest = test_manifest(name() + "-plain");
  auto registry = [&](const std::string& manifest) {
    testing::write_file(apps + "/registry.toml", "[[entry]]\nid = \"org.example.probe\"\npayload_root = \"" +
                                                     staged().payload() + "\"\nmanifest_path = \"" + manifest + "\"\n");
  };
  const std::vector<std::string> run = {"run", "--manifest", service_manifest, "--payload-root", staged().payload()};
  const std::vector<std::string> installed = {
      "run-installed", "--package", "org.example.probe", "--command", "probe", "--", "exit", "0"};
  const env::Env no_landlock = {{"VEMO_APPS_DATA_DIR", apps}, {"VEMO_LAUNCHER_DISABLE_LANDLOCK", "1"}};
  const std::string refusal = "vemo-launcher: refusing to launch: the exec stage " + stage +
                              " is missing or cannot be run ({}). vemo-launcher starts sandboxed apps through "
                              "vemo-sandbox-exec, and the two programs are installed together, in one directory.\n";
  struct Row {
    const char* name;
    std::function<void()> place;  // what lies at the stage's path
    std::vector<std::string> args;
    std::string manifest;  // the registry's, for run-installed
    env::Env env;
    int status;
    std::string error;  // in the refusal; empty: none
  };
  const auto nothing = [&] { fs::remove_all(stage); };
  const auto copy = [&](fs::perms mode) {
    return [&, mode] {
      nothing();
      fs::copy_file(staged().sub("vemo-sandbox-exec"), stage);
      fs::permissions(stage, mode);
    };
  };
  const Row rows[] = {
      {"no stage", nothing, run, "", {}, 1, "No such file or directory (os error 2)"},
      {"a stage that may not be executed", copy(fs::perms(0644)), run, "", {}, 1, "Permission denied (os error 13)"},
      {"a directory in the stage's place",
       [&] {
         nothing();
         fs::create_directory(stage);
       },
       run,
       "",
       {},
       1,
       "not a regular file"},
      {"Landlock off and a gate: the relay needs the stage", nothing, installed, gated_manifest, no_landlock, 1,
       "No such file or directory (os error 2)"},
      {"Landlock off and no gate: no stage runs", nothing, installed, plain_manifest, no_landlock, 0, ""},
      // The control: with the stage there, the launch goes on to its
      // services.
      {"the stage in its place", copy(fs::perms(0755)), run, "", {}, 70, ""},
  };
  const std::string rooms = world_.home + "/.local/share/vemo-rooms";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.place();
    if (!row.manifest.empty()) registry(row.manifest);
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    for (const auto& [k, v] : row.env) env[k] = v;
    RunOptions o;
    o.program = launcher;
    o.args = row.args;
    o.env = env::to_entries(env);
    o.uid = testing::test_uid();
    const RunResult res = testing::run(o);
    EXPECT_EQ(res.exit_code, row.status) << res.err;
    if (row.error.empty()) {
      EXPECT_EQ(res.err.find("exec stage"), std::string::npos) << res.err;
    } else if (row.args == run) {
      // Nothing was started: this is all the launch said, and no app
      // directory was made.
      EXPECT_EQ(res.err, fmt::format(fmt::runtime(refusal), row.error));
      EXPECT_FALSE(fs::exists(rooms)) << "the app directory was made";
    } else {
      EXPECT_TRUE(res.err.ends_with(fmt::format(fmt::runtime(refusal), row.error))) << res.err;
    }
  }
}

// Refusals are decided before bubblewrap would start: the driver is pointed
// at a recorder that leaves a file behind if it ever runs.
TEST(LaunchRefusals, NeverStartBubblewrap) {
  TempDir dir;
  const std::string recorder = dir.sub("recorder");
  const std::string mark = dir.sub("ran");
  testing::write_file(recorder, "#!/bin/sh\ntouch " + mark + "\n", 0755);
  manifest::Manifest base;
  base.id = "org.example.app";
  base.kind = "app";
  base.entrypoint.bin = "bin/app";
  base.schemes = {"https"};
  struct Row {
    const char* name;
    std::function<void(manifest::Manifest&, run::LaunchRequest&)> setup;
    std::string message;
  };
  const Row rows[] = {
      {"uri without scheme", [](auto&, auto& r) { r.open_uri = "nothing"; }, "refusing URI open: URI has no scheme"},
      {"uri too long", [](auto&, auto& r) { r.open_uri = "https:" + std::string(8187, 'a'); },
       "refusing URI open: malformed URI"},
      {"service mode of an app package",
       [](auto&, auto& r) {
         r.mode.v = run::LaunchMode::ManagedService{};
         r.wayland_socket = "/w";
       },
       "refusing managed-service launch: org.example.app is `app`, not a service package"},
      {"declared fs entries", [](auto& m, auto&) { m.sandbox.fs.read = {"/etc"}; },
       "refusing to launch: " +
           manifest::SandboxFsError(manifest::SandboxFsError::Read{"org.example.app", "/etc"}).message()},
      {"absolute package id under a plain app id",
       [](auto& m, auto& r) {
         m.id = "/etc";
         r.app_id = "org.example.app";
       },
       "refusing to launch: the manifest's id \"/etc\" is not a single plain name (it is \".\" or \"..\", or holds "
       "\"/\" or NUL), so it cannot name the payload's place in the sandbox"},
      {"dot-dot package id", [](auto& m, auto&) { m.id = ".."; },
       "refusing to launch: the manifest's id \"..\" is not a single plain name (it is \".\" or \"..\", or holds "
       "\"/\" or NUL), so it cannot name the payload's place in the sandbox"},
      {"host application", [](auto&, auto& r) { r.mode.v = run::LaunchMode::HostApplication{"org.gnome.X.desktop"}; },
       "`org.gnome.X.desktop` is a host application, not a Vemo package: it has no manifest, so there is no sandbox "
       "to build for it. Launch it with `vemo-launcher run-host --desktop-id org.gnome.X.desktop`, which runs it "
       "unconfined and says so."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    manifest::Manifest m = base;
    run::LaunchRequest req;
    req.bwrap_program = recorder;
    req.landlock = true;
    row.setup(m, req);
    const env::Env env = {{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}};
    auto r = run::launch(m, dir.path(), req, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message);
    EXPECT_EQ(r.error().exit_status(), 1);
    EXPECT_FALSE(fs::exists(mark));
  }
}

// bubblewrap refuses more than 9000 arguments after its name, after it has
// started and with its own words: a launch whose grants make more is
// refused before bubblewrap runs, naming the number of grants and of the
// arguments it would have passed, and the limit. One grant fewer launches.
// A runtime bundle takes only a few of them, whatever the host's /usr/lib
// holds, and so leaves the grants their room.
TEST(LaunchRefusals, TooManyGrantsForBubblewrapsArgumentLimit) {
  TempDir dir;
  const std::string recorder = dir.sub("recorder");
  const std::string count = dir.sub("count");
  testing::write_file(recorder, "#!/bin/sh\necho $# > " + count + "\n", 0755);
  // An empty bundle: no files, the root hash of no entries.
  testing::make_dirs(dir.sub("bundle"));
  testing::write_file(dir.sub("bundle/bundle.toml"),
                      "version = \"1\"\narch = \"x86_64\"\n"
                      "root_hash = \"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262\"\n");
  manifest::Manifest m;
  m.id = "org.example.app";
  m.entrypoint.bin = "bin/app";
  const env::Env env = {{"HOME", dir.path()},
                        {"XDG_RUNTIME_DIR", dir.path()},
                        {"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", dir.sub("no-trust-list")}};
  // Each read grant of its own adds one bind of three arguments.
  auto launch_with_grants = [&](std::size_t grants, bool bundle) {
    std::vector<capabilities::CapOverride> list;
    for (std::size_t i = 0; i < grants; ++i) {
      list.push_back({.subject = capabilities::CapSubject::principal(capabilities::CapPrincipal::app(m.id)),
                      .scope = capabilities::Scope::fs_path("/srv/grant-" + std::to_string(i)),
                      .effect = capabilities::CapEffect::Grant,
                      .verb = capabilities::CapVerb::Read,
                      .id = "",
                      .expiry = capabilities::CapExpiry::never(),
                      .granted_by = std::nullopt});
    }
    std::string json;
    EXPECT_TRUE(capabilities::write_overrides_json(json, list));
    testing::write_file(dir.sub("caps.json"), json);
    run::LaunchRequest req;
    req.bwrap_program = recorder;
    req.capabilities = dir.sub("caps.json");
    if (bundle) {
      req.runtime = dir.sub("bundle");
      req.allow_unsigned_runtime = true;
    }
    fs::remove(count);
    return run::launch(m, dir.path(), req, env);
  };
  ASSERT_TRUE(launch_with_grants(0, false));
  const std::size_t plain = std::stoul(testing::read_file(count));
  for (const bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "with a runtime bundle" : "without a runtime bundle");
    auto none = launch_with_grants(0, bundle);
    ASSERT_TRUE(none) << none.error().message();
    const std::size_t base = std::stoul(testing::read_file(count));
    EXPECT_LE(base, plain + 16) << "the bundle takes " << base - plain << " arguments";
    const std::size_t fit = (9000 - base) / 3;

    auto fits = launch_with_grants(fit, bundle);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(std::stoul(testing::read_file(count)), base + 3 * fit);

    auto refused = launch_with_grants(fit + 1, bundle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("refusing to launch: the {} granted filesystem paths make {} bubblewrap arguments, more "
                          "than its limit of 9000",
                          fit + 1, base + 3 * (fit + 1)));
    EXPECT_EQ(refused.error().exit_status(), 1);
    EXPECT_FALSE(fs::exists(count));
  }
}

// run::launch of a minimal package, with `fake` in the place of bubblewrap
// and `dir` as HOME and runtime directory.
auto launch_with_bwrap(const std::string& fake, const TempDir& dir) {
  manifest::Manifest m;
  m.id = "org.example.app";
  m.entrypoint.bin = "bin/app";
  run::LaunchRequest req;
  req.bwrap_program = fake;
  const env::Env env = {{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}};
  return run::launch(m, dir.path(), req, env);
}

// The launcher's own child is bubblewrap: its exit code is the launch's,
// and a bubblewrap that a signal ends gives 1.
TEST(LaunchStatus, BubblewrapEndedBySignalIsOne) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string script;
    int status;
  };
  const Row rows[] = {{"exits 3", "exit 3", 3}, {"killed", "kill -KILL $$", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string fake = dir.sub(std::string("bwrap-") + (row.status == 1 ? "kill" : "exit"));
    testing::write_file(fake, "#!/bin/sh\n" + row.script + "\n", 0755);
    auto r = launch_with_bwrap(fake, dir);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(exit_code_of(*r), row.status);
  }
}

// The user's session keyring stays outside: bubblewrap starts in a session
// keyring of its own that holds nothing.
TEST(LaunchKeyring, TheSandboxStartsWithAnEmptySessionKeyring) {
  TempDir dir;
  const testing::SessionKey key("vemo-launch-key", "user's secret");
  const std::string fake = dir.sub("bwrap");
  testing::write_file(fake, "#!/bin/sh\nexec \"$0.probe\" session-keys > \"$0.out\"\n", 0755);
  fs::copy_file(VEMO_LAUNCH_PROBE, fake + ".probe");
  auto r = launch_with_bwrap(fake, dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::read_file(fake + ".out"), "session-keys 0\n");
  EXPECT_EQ(key.payload(), "user's secret");
  EXPECT_EQ(key.keyring_size(), 1u);
}

}  // namespace
}  // namespace vemo::launcher

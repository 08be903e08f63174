// The handlers' messages through the built launcher: a package id, a command
// or a manifest id that holds an ESC or a line feed reaches the terminal
// escaped, and every message is one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vemo::launcher::commands {
namespace {

using vemo::testing::RunOptions;
using vemo::testing::RunResult;

// As TOML writes them, as the command line gives them, and as shown.
constexpr const char* kCliIdToml = "org.\\u001b[31mevil\\nid";
const std::string kCliId = "org.\x1b[31mevil\nid";
const std::string kCliShown = "org.\\u{1b}[31mevil\\nid";
constexpr const char* kGuiIdToml = "gui.\\u001b\\nid";
const std::string kGuiId = "gui.\x1b\nid";
const std::string kGuiShown = "gui.\\u{1b}\\nid";

class CommandMessages : public ::testing::Test {
protected:
  // Builds a user world with an apps directory, an empty payload directory, one CLI-type and one
  // GUI-type manifest, and a registry listing both under their TOML-escaped ids. Then gives the
  // tree to the test uid the launcher runs as, and points VEMO_APPS_DATA_DIR at the apps
  // directory.
  CommandMessages() : world(vemo::testing::test_uid()) {
    const std::string apps = world.root.sub("apps");
    vemo::testing::make_dirs(apps);
    vemo::testing::make_dirs(world.root.sub("payload"));
    manifest("cli.toml", kCliIdToml, "cli");
    manifest("gui.toml", kGuiIdToml, "gui");
    std::string registry;
    for (const auto& [id, file] : {std::pair{kCliIdToml, "cli.toml"}, std::pair{kGuiIdToml, "gui.toml"}}) {
      registry += std::string("[[entry]]\nid = \"") + id + "\"\npayload_root = \"" + world.root.sub("payload") +
                  "\"\nmanifest_path = \"" + world.root.sub(file) + "\"\n";
    }
    vemo::testing::write_file(apps + "/registry.toml", registry);
    vemo::testing::chown_tree(world.root.path(), vemo::testing::test_uid());
    env = world.env();
    env["VEMO_APPS_DATA_DIR"] = apps;
  }
  // Both manifests declare the CLI command "c", so the GUI package is refused by run-installed
  // because of its type, not because the command is missing.
  void manifest(const std::string& file, const char* id, const char* type) {
    vemo::testing::write_file(world.root.sub(file), std::string("package_id = \"") + id +
                                                        "\"\n[entrypoint]\nbin = \"bin/app\"\ntype = \"" + type +
                                                        "\"\n[cli]\ncommands = [\"c\"]\n");
  }
  // Runs the staged launcher binary as the test uid with the fixture's environment, and stops it
  // after 30 seconds.
  RunResult launch(std::vector<std::string> args) {
    RunOptions o;
    o.program = launcher.sub("vemo-launcher");
    o.args = std::move(args);
    o.env = env::to_entries(env);
    o.uid = vemo::testing::test_uid();
    o.timeout_ms = 30000;
    return vemo::testing::run(o);
  }

  vemo::testing::UserWorld world;
  vemo::testing::TempDir launcher;
  // Initialised from launcher.path(), so it must stay declared after launcher; members are built
  // in declaration order.
  const std::string staged = vemo::testing::stage_launcher(launcher.path());
  env::Env env;
};

TEST_F(CommandMessages, OutsideTextIsEscaped) {
  const std::string absent = "absent\x1b]0;title\x07\nid";
  const std::string absent_shown = "absent\\u{1b}]0;title\\u{7}\\nid";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // The rows cover a package that is not installed, a package of the wrong type, an undeclared
  // command, a manifest id inside a launch error, and an unknown desktop-file id. Each exits with
  // status 2 except the launch error, which exits with 1.
  const Row rows[] = {
      {"run-installed of a package not installed",
       {"run-installed", "--package", absent, "--command", "c"},
       "package " + absent_shown + " is not installed. Run `vemo-install list` to see what is.",
       2},
      {"exec of a package not installed",
       {"exec", "--package", absent},
       "package " + absent_shown + " is not installed. Run `vemo-install list` to see what is.",
       2},
      {"exec of a CLI package",
       {"exec", "--package", kCliId},
       kCliShown + " declares no GUI entrypoint. Use `vemo-launcher run-installed --package " + kCliShown +
           " --command <name>` for a CLI package.",
       2},
      {"an undeclared command",
       {"run-installed", "--package", kCliId, "--command", "x\x1b[1my\nz"},
       kCliShown + " does not declare CLI command x\\u{1b}[1my\\nz — check its manifest's [cli] block.",
       2},
      {"run-installed of a GUI package",
       {"run-installed", "--package", kGuiId, "--command", "c"},
       kGuiShown + "'s entrypoint is not a CLI (type != cli / both). Add `type = \"cli\"` to the manifest.",
       2},
      {"the manifest id in a launch error",
       {"run", "--manifest", world.root.sub("gui.toml"), "--payload-root", world.root.sub("payload"), "--service"},
       "refusing managed-service launch: " + kGuiShown + " is `app`, not a service package",
       1},
      {"an unknown desktop-file id",
       {"run-host", "--desktop-id", absent},
       "no application on this system has the desktop-file id " + absent_shown,
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const RunResult res = launch(r.args);
    EXPECT_EQ(res.exit_code, r.status);
    // The whole stderr must be exactly one line, the prefix, the message and one line feed, so an
    // escaped line feed can never split a message.
    EXPECT_EQ(res.err, "vemo-launcher: " + r.err + "\n");
  }
}

}  // namespace
}  // namespace vemo::launcher::commands

// The README's section on making and running a package, taken step by step
// as a reader would: its manifest, registry entry and capability file are
// the files under examples/package/, shown there as they are, and each
// launch it describes runs here for real as the unprivileged test user.
// The launches run in a mount namespace of their own whose /home holds the
// README's user home, /home/me, so that the files are used unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "netgate/test_support.h"

namespace vemo::launcher {
namespace {

namespace vt = vemo::testing;

const std::string kSource = VEMO_SOURCE_DIR;
constexpr const char* kHome = "/home/me";
constexpr const char* kNote = "/home/me/Documents/note.txt";
constexpr const char* kNoteLine = "Buy bread, then call Ana.";
constexpr const char* kServerLine = "hello from a server on this machine";

std::string example(const std::string& name) { return vt::read_file(kSource + "/examples/package/" + name); }

// How README.md shows a file: a code block with every line indented by
// four spaces (blank lines stay empty), a blank line before and after.
std::string as_readme_block(const std::string& text) {
  std::string out = "\n\n";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    out += (line.empty() ? "" : "    " + line) + "\n";
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out + "\n";
}

TEST(ReadmePackageText, ShowsTheExampleFilesAsTheyAre) {
  const std::string readme = vt::read_file(kSource + "/README.md");
  for (const char* name : {"manifest.toml", "registry.toml", "grants.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(readme.find(as_readme_block(example(name))), std::string::npos)
        << "README.md does not show examples/package/" << name << " as it is";
  }
}

class ReadmePackage : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vt::is_root()) GTEST_SKIP() << "needs root for the launch's own /home and /run/user";
    launcher_ = vt::stage_launcher(stage_.path());
    // What the README has the reader make: the payload and the manifest
    // beside it, and a document to grant.
    vt::make_dirs(me("peek/payload/bin"));
    vt::stage_program(VEMO_PEEK_BIN, me("peek/payload/bin"));
    vt::write_file(me("peek/manifest.toml"), example("manifest.toml"));
    vt::write_file(me("peek/grants.json"), example("grants.json"));
    vt::make_dirs(me("Documents"));
    vt::write_file(me("Documents/note.txt"), std::string(kNoteLine) + "\nsecond line\n");
    vt::make_dirs(me(".local/share"));
    vt::chown_tree(homes_.path() + "/me", vt::test_uid());
  }

  // The host path of a path below /home/me.
  std::string me(const std::string& rel) const { return homes_.path() + "/me/" + rel; }

  void install() {
    vt::make_dirs(me(".local/share/vemo-apps"));
    vt::write_file(me(".local/share/vemo-apps/registry.toml"), example("registry.toml"));
    vt::chown_tree(me(".local/share/vemo-apps"), vt::test_uid());
  }

  vt::RunResult launch(const std::vector<std::string>& args, const env::Env& extra = {}) const {
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::RunOptions o;
    vt::in_private_run_user(o, vt::test_uid(), argv, "mount --bind \"$0\" /home", homes_.path());
    env::Env env = {{"HOME", kHome},
                    {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(vt::test_uid())},
                    {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                    {"NO_COLOR", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    o.env = env::to_entries(env);
    o.timeout_ms = 60000;
    return vt::run(o);
  }

  // `run` with the manifest and payload that the registry entry names.
  vt::RunResult run_with(const std::vector<std::string>& options, const std::string& manifest = "manifest.toml") const {
    std::vector<std::string> args = {"run", "--manifest", std::string(kHome) + "/peek/" + manifest, "--payload-root",
                                     std::string(kHome) + "/peek/payload"};
    args.insert(args.end(), options.begin(), options.end());
    return launch(args);
  }

  vt::TempDir stage_;
  vt::TempDir homes_;
  std::string launcher_;
};

constexpr const char* kHello = "peek: hello from org.example.peek\n";

TEST_F(ReadmePackage, InstallingIsWritingTheRegistryEntry) {
  struct Row {
    const char* name;
    bool installed;
    std::vector<std::string> args;
    int status;
    std::string out;  // the line expected on standard output
    std::string err;  // a text expected on standard error
  };
  const Row rows[] = {
      {"exec before the entry is written", false, {"exec", "--package", "org.example.peek"}, 2, "",
       "vemo-launcher: package org.example.peek is not installed."},
      {"exec", true, {"exec", "--package", "org.example.peek"}, 0, kHello, ""},
      {"exec with a document that is not granted",
       true,
       {"exec", "--package", "org.example.peek", "--open", kNote},
       0,
       std::string("peek: ") + kNote + ": No such file or directory\n",
       ""},
      {"run-installed", true, {"run-installed", "--package", "org.example.peek", "--command", "peek"}, 0, kHello, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.installed) install();
    const vt::RunResult res = launch(r.args);
    ASSERT_TRUE(res.exited) << res.err;
    EXPECT_EQ(res.exit_code, r.status) << res.err;
    EXPECT_NE(res.out.find(r.out), std::string::npos) << res.out;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
  }
}

// run-installed leaves standard output to the app; the other launches log
// there, beside what the app prints, unless VEMO_LOG holds them back.
TEST_F(ReadmePackage, WhereTheLauncherLogs) {
  install();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    env::Env env;
    bool logs_on_stdout;
    bool logs_on_stderr;
  };
  const std::vector<std::string> exec = {"exec", "--package", "org.example.peek"};
  const std::vector<std::string> cli = {"run-installed", "--package", "org.example.peek", "--command", "peek"};
  const Row rows[] = {
      {"exec", exec, {}, true, false},
      {"exec with VEMO_LOG=warn", exec, {{"VEMO_LOG", "warn"}}, false, false},
      {"run-installed", cli, {}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const vt::RunResult res = launch(r.args, r.env);
    ASSERT_TRUE(res.exited_with(0)) << res.err;
    EXPECT_EQ(res.out.find(" INFO ") != std::string::npos, r.logs_on_stdout) << res.out;
    EXPECT_EQ(res.err.find(" INFO ") != std::string::npos, r.logs_on_stderr) << res.err;
    if (!r.logs_on_stdout) {
      EXPECT_EQ(res.out, kHello);
    }
    // The exec stage's own lines go to standard error whatever VEMO_LOG says.
    EXPECT_NE(res.err.find("vemo-sandbox-exec: landlock: fully enforced"), std::string::npos) << res.err;
  }
}

void server_reply(int fd) {
  const std::string line = std::string(kServerLine) + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

TEST_F(ReadmePackage, AGrantWidensALaunchAndRemovingItRevokes) {
  netgate::testing::TcpServer server(server_reply);
  ASSERT_TRUE(server.ok());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  // Revoking the document: its object taken out of the file; or the same
  // grant with an expiry that has passed.
  nlohmann::json grants = nlohmann::json::parse(example("grants.json"));
  nlohmann::json revoked = nlohmann::json::array();
  nlohmann::json expired = grants;
  for (auto& g : expired) {
    if (g["scope"].contains("FsPath")) {
      g["expiry"] = {{"AtUnix", 1}};
    } else {
      revoked.push_back(g);
    }
  }
  ASSERT_EQ(revoked.size(), 1u);
  vt::write_file(me("peek/revoked.json"), revoked.dump());
  vt::write_file(me("peek/expired.json"), expired.dump());

  const std::string no_file = std::string(": No such file or directory");
  struct Row {
    const char* name;
    const char* capabilities;  // below /home/me/peek, or none
    std::string open;
    std::string seen;
  };
  const Row rows[] = {
      {"no capability file: the document", nullptr, kNote, no_file},
      {"no capability file: the host", nullptr, host, ": Permission denied"},
      {"granted: the document", "grants.json", kNote, std::string(": ") + kNoteLine},
      {"granted: the host", "grants.json", host, std::string(": ") + kServerLine},
      {"document revoked", "revoked.json", kNote, no_file},
      {"document revoked: the host stays granted", "revoked.json", host, std::string(": ") + kServerLine},
      {"document grant expired", "expired.json", kNote, no_file},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> options;
    if (r.capabilities != nullptr) {
      options = {"--capabilities", std::string(kHome) + "/peek/" + r.capabilities};
    }
    options.push_back("--open");
    options.push_back(r.open);
    const vt::RunResult res = run_with(options);
    ASSERT_TRUE(res.exited_with(0)) << res.err;
    EXPECT_NE(res.out.find("peek: " + r.open + r.seen + "\n"), std::string::npos) << res.out;
  }
}

// What a manifest declares itself: hosts it lists are admitted with no
// grant, and a network mode the launcher does not know gives the host's
// network.
TEST_F(ReadmePackage, TheManifestsOwnNetworkNeedsNoGrant) {
  netgate::testing::TcpServer server(server_reply);
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  struct Row {
    const char* name;
    const char* net;  // in place of `mode = "off"`
    std::string open;
    const char* err;
  };
  const Row rows[] = {
      {"a declared address", "mode = \"allowlist\"\nhosts = [\"127.0.0.1\"]", "127.0.0.1:" + port,
       "vemo-sandbox-exec: egress relay on"},
      {"a declared localhost", "mode = \"allowlist\"\nhosts = [\"localhost\"]", "localhost:" + port,
       "vemo-sandbox-exec: egress relay on"},
      {"a declared \"*\"", "mode = \"allowlist\"\nhosts = [\"*\"]", "127.0.0.1:" + port, ""},
      {"an unknown mode", "mode = \"open\"", "127.0.0.1:" + port,
       "vemo-launcher: manifest asked for network mode \"open\", which is not one we know"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string manifest = example("manifest.toml");
    const std::size_t at = manifest.find("mode = \"off\"");
    ASSERT_NE(at, std::string::npos);
    manifest.replace(at, 12, r.net);
    vt::write_file(me("peek/variant.toml"), manifest);
    const vt::RunResult res = run_with({"--open", r.open}, "variant.toml");
    ASSERT_TRUE(res.exited_with(0)) << res.err;
    EXPECT_NE(res.out.find("peek: " + r.open + ": " + kServerLine + "\n"), std::string::npos) << res.out;
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
  }
}

TEST_F(ReadmePackage, AShellScriptEntrypointFindsNoShell) {
  vt::write_file(me("peek/payload/bin/peek.sh"), "#!/bin/sh\necho hello\n", 0755);
  std::string manifest = example("manifest.toml");
  const std::size_t at = manifest.find("bin/peek\"");
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 9, "bin/peek.sh\"");
  vt::write_file(me("peek/script.toml"), manifest);
  const vt::RunResult res = run_with({}, "script.toml");
  ASSERT_TRUE(res.exited) << res.err;
  EXPECT_EQ(res.exit_code, 2) << res.err;
  EXPECT_EQ(res.out.find("hello\n"), std::string::npos) << res.out;
  EXPECT_NE(res.err.find("vemo-sandbox-exec: execvp /var/vemo-apps/org.example.peek/bin/peek.sh failed: No such file "
                         "or directory (os error 2)"),
            std::string::npos)
      << res.err;
}

}  // namespace
}  // namespace vemo::launcher

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "harness.h"
#include "staged_package.h"
#include "received_file/test_service.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
using received_file::test_service::admitted_at;
using received_file::test_service::FakeService;
using received_file::test_service::frame;
using testing::RunOptions;
using testing::RunResult;
using testing::UserWorld;

constexpr const char* kManifest = R"(package_id = "dev.vemo.file-explorer"
version = "1.0"

[entrypoint]
bin = "bin/explorer"
type = "gui"
)";

// The launcher and the explorer package, staged once per test process (a
// staged launcher is over 100 MB) where the test uid can reach them.
const testing::StagedPackage& staged() {
  static const testing::StagedPackage package(kManifest, {{VEMO_SHARE_PROBE, "explorer"}});
  return package;
}

// A registry listing the explorer, or an empty one.
std::string registry(bool with_explorer) {
  const std::string apps = staged().sub(with_explorer ? "apps" : "no-apps");
  testing::make_dirs(apps);
  testing::write_file(apps + "/registry.toml",
                      with_explorer ? "[[entry]]\nid = \"dev.vemo.file-explorer\"\npayload_root = \"" +
                                          staged().payload() + "\"\nmanifest_path = \"" + staged().manifest() + "\"\n"
                                    : "");
  return apps;
}

class AdmitShareTest : public ::testing::Test {
protected:
  AdmitShareTest() : world_(testing::test_uid()) {
    testing::make_dirs(world_.runtime_dir + "/vemo/services", 0755);
    testing::make_dirs(mount(), 0755);
    testing::write_file(mount() + "/shared.txt", "hello");
    testing::write_file(world_.root.sub("mounts/outside.txt"), "secret");
    testing::chown_tree(world_.runtime_dir, testing::test_uid());
  }
  std::string mount() const { return world_.root.sub("mounts/share-1"); }
  std::string socket() const { return world_.runtime_dir + "/vemo/services/vemo-fs.sock"; }
  std::string grants() const { return world_.runtime_dir + "/vemo/launcher-grants"; }
  // The launcher must see the service as its own user's.
  std::unique_ptr<FakeService> service(const std::string& reply) {
    return std::make_unique<FakeService>(socket(), reply, testing::test_uid());
  }
  // `shell_setup`, when given, is run by a shell that then executes the
  // launcher (testing::through_shell).
  RunResult admit(const std::string& link, bool explorer_installed = true, const std::string& shell_setup = "") {
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    env["VEMO_APPS_DATA_DIR"] = registry(explorer_installed);
    RunOptions o;
    o.program = staged().launcher();
    o.args = {"admit-share"};
    if (!shell_setup.empty()) testing::through_shell(o, shell_setup);
    o.env = env::to_entries(env);
    o.stdin_data = link;
    o.uid = testing::test_uid();
    return testing::run(o);
  }
  std::vector<std::string> grant_files() const {
    std::vector<std::string> out;
    if (!fs::exists(grants())) return out;
    for (const auto& e : fs::directory_iterator(grants())) out.push_back(e.path().string());
    return out;
  }

  UserWorld world_;
};

struct GrantSeen {
  std::vector<std::string> files;
  unsigned mode = 0;
  std::string content;
};

TEST_F(AdmitShareTest, TheExplorerReadsTheMountWithAOneOffGrant) {
  const std::string gate = mount() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0666), 0);
  ::chmod(gate.c_str(), 0666);
  auto svc = service(frame(admitted_at(mount())));

  // Opening the gate for writing waits for the explorer to open it, so the
  // grant is looked at while the explorer runs.
  GrantSeen seen;
  std::jthread gatekeeper([&] {
    UniqueFd w(::open(gate.c_str(), O_WRONLY | O_CLOEXEC));
    if (!w) return;
    seen.files = grant_files();
    if (seen.files.size() == 1) {
      struct stat st {};
      ::lstat(seen.files[0].c_str(), &st);
      seen.mode = st.st_mode & 07777;
      seen.content = testing::read_file(seen.files[0]);
    }
    (void)write_all(w.get(), "go");
  });
  const RunResult res = admit("vemo-file:abc\r\n\n");
  // A launch that never reached the gate must not leave the writer waiting.
  UniqueFd release(::open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  gatekeeper.join();

  ASSERT_EQ(res.exit_code, 0) << res.err;
  const std::string expected = "open " + mount() +
                               "\n"
                               "read shared.txt: hello\n"
                               "write planted: EROFS\n"
                               "read outside: ENOENT\n"
                               "gate: go\n";
  EXPECT_EQ(res.out.substr(res.out.find("open ")), expected) << res.out;
  EXPECT_EQ(svc->request(), frame(std::string("\x01\x00\x0d", 3) + "vemo-file:abc"));

  ASSERT_EQ(seen.files.size(), 1u);
  EXPECT_EQ(seen.mode, 0600u);
  EXPECT_EQ(seen.content,
            "[{\"subject\":{\"Principal\":{\"App\":\"dev.vemo.file-explorer\"}},\"scope\":{\"FsPath\":\"" + mount() +
                "\"},\"effect\":\"Grant\",\"verb\":\"Read\",\"id\":\"\",\"expiry\":\"Never\",\"granted_by\":null}]");
  EXPECT_TRUE(grant_files().empty());
  struct stat st {};
  ASSERT_EQ(::stat(grants().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(AdmitShareTest, FailuresEndWithStatusTwo) {
  struct Row {
    const char* name;
    std::optional<std::string> reply;  // nullopt: no service at all
    bool installed;
    std::string err;
    bool grants_created;
  };
  const Row rows[] = {
      {"no service", std::nullopt, true, "vemo-launcher: received-file service is unavailable\n", false},
      {"refusal", frame(std::string("\x01\x02\x04", 3)), true,
       "vemo-launcher: received-file service refused the link (NotFound)\n", false},
      {"a mount path with a NUL", frame(admitted_at(mount() + std::string(1, '\0') + "/x")), true,
       "vemo-launcher: received-file mount is not a safe directory\n", false},
      {"explorer not installed", frame(admitted_at(mount())), false,
       "vemo-launcher: package dev.vemo.file-explorer is not installed. Run `vemo-install list` to see what is.\n",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(socket().c_str());
    fs::remove_all(grants());
    std::unique_ptr<FakeService> svc;
    if (r.reply) svc = service(*r.reply);
    const RunResult res = admit("vemo-file:abc", r.installed);
    EXPECT_EQ(res.exit_code, 2) << res.err;
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(fs::exists(grants()), r.grants_created);
    EXPECT_TRUE(grant_files().empty());
  }
}

// Under a file-size limit of 0 the grant cannot be written: the launcher
// says so and leaves no file, whether SIGXFSZ was at its default or ignored
// when it started.
TEST_F(AdmitShareTest, AGrantThatCannotBeWrittenIsReportedAndLeavesNoFile) {
  for (const auto& startup : testing::kNoFileSizeStartups) {
    SCOPED_TRACE(startup.name);
    ::unlink(socket().c_str());
    auto svc = service(frame(admitted_at(mount())));
    const RunResult res = admit("vemo-file:abc", true, startup.script);
    EXPECT_TRUE(res.exited) << "signal " << res.signal;
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.err, "vemo-launcher: could not persist the received-file capability\n");
    EXPECT_TRUE(grant_files().empty());
  }
}

}  // namespace
}  // namespace vemo::launcher

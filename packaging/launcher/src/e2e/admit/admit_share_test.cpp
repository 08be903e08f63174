#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/process.h"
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
    RunOptions o = admit_options(link, explorer_installed);
    if (!shell_setup.empty()) testing::through_shell(o, shell_setup);
    return testing::run(o);
  }
  RunOptions admit_options(const std::string& link, bool explorer_installed = true) {
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    env["VEMO_APPS_DATA_DIR"] = registry(explorer_installed);
    RunOptions o;
    o.program = staged().launcher();
    o.args = {"admit-share"};
    o.env = env::to_entries(env);
    o.stdin_data = link;
    o.uid = testing::test_uid();
    o.timeout_ms = 60000;
    return o;
  }
  // admit-share under strace, with `strace_args` before the command.
  RunResult admit_traced(const std::vector<std::string>& strace_args) {
    RunOptions o = admit_options("vemo-file:abc");
    std::vector<std::string> args = {"-qq"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {"--", o.program});
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.program = find_program("strace", "/usr/bin:/bin").value_or("/usr/bin/strace");
    o.args = std::move(args);
    // A core file of an admit-share that SIGQUIT ended would land in the
    // working directory.
    testing::through_shell(o, "ulimit -c 0");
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
      {"the root as the mount", frame(admitted_at("/")), true,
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

// A runtime directory that other users can write, or a `vemo` in it that
// is someone else's, is not the launcher's: the received-file service is not
// reached through it and no grant is written there.
TEST_F(AdmitShareTest, NothingGoesThroughARuntimeDirectoryOthersCanWrite) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root to give the runtime directory to another user";
  struct Row {
    const char* name;
    std::string dir;  // made everyone's to write, and given to the other user when `theirs`
    bool theirs;
  };
  const Row rows[] = {
      {"a runtime directory everyone may write", world_.runtime_dir, false},
      {"another user's vemo", world_.runtime_dir + "/vemo", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(socket().c_str());
    fs::remove_all(grants());
    auto svc = service(frame(admitted_at(mount())));
    ASSERT_EQ(::chmod(r.dir.c_str(), r.theirs ? 0777 : 01777), 0);
    if (r.theirs) {
      ASSERT_EQ(::chown(r.dir.c_str(), testing::other_uid(), testing::other_uid()), 0);
    }
    const RunResult res = admit("vemo-file:abc");
    ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(r.dir.c_str(), testing::test_uid(), testing::test_uid()), 0);
    EXPECT_EQ(res.exit_code, 2) << res.err << res.out;
    EXPECT_EQ(res.err, "vemo-launcher: received-file service is unavailable\n");
    EXPECT_FALSE(fs::exists(grants()));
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

// One system call of a trace: its name and which call of that name it is.
struct CallPoint {
  std::string call;
  int nth = 0;
};

// In a trace of admit-share: the first call after the grant file got its
// name, and the call that starts bubblewrap.
std::map<std::string, CallPoint> cut_points(const std::string& trace) {
  std::map<std::string, CallPoint> points;
  bool granted = false;
  for (const auto& [call, nth, line] : testing::traced_calls(trace)) {
    if (granted && !points.contains("after the grant is written")) points["after the grant is written"] = {call, nth};
    if (granted && call == "clone" && !points.contains("at the start of bubblewrap")) {
      points["at the start of bubblewrap"] = {call, nth};
    }
    if (call == "linkat" && line.find("\"received-") != std::string::npos) granted = true;
  }
  return points;
}

// Killed or asked to end at a chosen step after its grant file exists,
// admit-share leaves no grant behind for good: a SIGTERM ends it with the
// grant removed, and a grant that a SIGKILL left is removed by the next
// admit-share.
TEST_F(AdmitShareTest, NoGrantOutlivesAnAdmissionThatWasKilledOrTerminated) {
  const std::string trace = world_.root.sub("trace");
  const std::string calls = "trace=linkat,unlinkat,openat,close,clone";
  {
    auto svc = service(frame(admitted_at(mount())));
    const RunResult dry = admit_traced({"-o", trace, "-e", calls});
    if (dry.err.find("PTRACE_TRACEME") != std::string::npos || dry.err.find("ptrace(") != std::string::npos) {
      GTEST_SKIP() << "this kernel does not let a process trace its child: " << dry.err;
    }
    ASSERT_TRUE(dry.exited) << dry.err;
    ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  }
  const auto points = cut_points(testing::read_file(trace));
  ASSERT_EQ(points.size(), 2u) << testing::read_file(trace);

  struct Row {
    int signal;
    const char* point;
    std::optional<int> exit_code;  // for SIGTERM: how admit-share ended
  };
  const Row rows[] = {
      {SIGTERM, "after the grant is written", 128 + SIGTERM},
      {SIGTERM, "at the start of bubblewrap", std::nullopt},
      {SIGKILL, "after the grant is written", std::nullopt},
      {SIGKILL, "at the start of bubblewrap", std::nullopt},
  };
  for (const auto& r : rows) {
    const CallPoint& p = points.at(r.point);
    SCOPED_TRACE(std::string(sigabbrev_np(r.signal)) + " " + r.point + " (" + p.call + " #" + std::to_string(p.nth) +
                 ")");
    fs::remove_all(grants());
    ::unlink(socket().c_str());
    {
      auto svc = service(frame(admitted_at(mount())));
      const RunResult cut =
          admit_traced({"-o", "/dev/null", "-e", calls, "-e",
                        "inject=" + p.call + ":signal=" + sigabbrev_np(r.signal) + ":when=" + std::to_string(p.nth)});
      ASSERT_FALSE(cut.timed_out);
      if (r.signal == SIGKILL) {
        ASSERT_EQ(cut.signal, SIGKILL) << "not cut: " << cut.out << cut.err;
        const auto left = grant_files();
        EXPECT_EQ(
            std::ranges::count_if(
                left, [](const std::string& f) { return fs::path(f).filename().string().starts_with("received-"); }),
            1)
            << "the grant was not there when admit-share was killed";
      } else {
        EXPECT_TRUE(cut.exited) << "ended by signal " << cut.signal;
        if (r.exit_code) {
          EXPECT_EQ(cut.exit_code, *r.exit_code) << cut.out << cut.err;
        }
        EXPECT_TRUE(grant_files().empty());
      }
    }
    // The next admission runs as usual and leaves nothing behind.
    ::unlink(socket().c_str());
    auto svc = service(frame(admitted_at(mount())));
    const RunResult next = admit("vemo-file:abc");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(grant_files().empty());
  }
}

// A signal while admit-share waits on others, before any grant exists (it
// reads the link, it asks the file service for the mount): SIGTERM,
// SIGINT, SIGHUP and SIGQUIT end it with 128+N, and no grant is left.
TEST_F(AdmitShareTest, ASignalWhileItWaitsOnOthersEndsItWith128PlusTheSignal) {
  const std::string trace = world_.root.sub("trace");
  {
    auto svc = service(frame(admitted_at(mount())));
    const RunResult dry = admit_traced({"-o", trace, "-e", "trace=read,connect"});
    if (dry.err.find("PTRACE_TRACEME") != std::string::npos || dry.err.find("ptrace(") != std::string::npos) {
      GTEST_SKIP() << "this kernel does not let a process trace its child: " << dry.err;
    }
    ASSERT_TRUE(dry.exited && dry.exit_code == 0) << dry.out << dry.err;
  }
  struct Point {
    const char* name;
    std::string call;
    std::string begins;  // how the call's line begins
  };
  const Point points[] = {
      {"reading the link", "read", "read(0,"},
      {"connecting to the file service", "connect", "connect("},
  };
  const std::vector<testing::TracedCall> seen = testing::traced_calls(testing::read_file(trace));
  for (const Point& p : points) {
    const auto at = std::ranges::find_if(
        seen, [&](const testing::TracedCall& c) { return c.call == p.call && c.line.rfind(p.begins, 0) == 0; });
    ASSERT_NE(at, seen.end()) << p.name << "\n" << testing::read_file(trace);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      const std::string name = std::string("SIG") + sigabbrev_np(sig);
      SCOPED_TRACE(name + " " + p.name + " (" + p.call + " #" + std::to_string(at->nth) + ")");
      fs::remove_all(grants());
      ::unlink(socket().c_str());
      auto svc = service(frame(admitted_at(mount())));
      const RunResult cut = admit_traced({"-o", "/dev/null", "-e", "trace=" + p.call, "-e",
                                          "inject=" + p.call + ":signal=" + name + ":when=" + std::to_string(at->nth)});
      ASSERT_FALSE(cut.timed_out);
      EXPECT_TRUE(cut.exited) << "ended by signal " << cut.signal << "\n" << cut.err;
      EXPECT_EQ(cut.exit_code, 128 + sig) << cut.err;
      EXPECT_TRUE(grant_files().empty());
    }
  }
}

// The mount is checked component by component without following a link,
// and the explorer gets the directory that was checked: one swapped for a
// link between the grant and the explorer's sandbox does not redirect it.
// The swap is made by a bubblewrap wrapper found first on the launcher's
// search path, in a mount namespace of the test's own, so it happens after
// the grant is written and before bubblewrap binds anything.
TEST_F(AdmitShareTest, TheExplorerGetsTheDirectoryThatWasChecked) {
  if (!testing::is_root()) GTEST_SKIP() << "needs root for the private /usr/local/bin";
  // Another directory, holding a shared.txt of its own.
  const std::string other = world_.root.sub("mounts/other");
  testing::make_dirs(other, 0755);
  testing::write_file(other + "/shared.txt", "not the checked one");
  testing::make_dirs(world_.root.sub("real/share-2"), 0755);
  testing::write_file(world_.root.sub("real/share-2/shared.txt"), "hello");
  fs::create_directory_symlink(world_.root.sub("real"), world_.root.sub("via"));
  fs::create_directory_symlink(other, world_.root.sub("mounts/link"));
  // The explorer's uid must be able to make the swap in the mounts directory.
  testing::chown_tree(world_.root.sub("mounts"), testing::test_uid());
  const std::string scratch = world_.root.sub("scratch");
  testing::make_dirs(scratch, 0755);

  const std::string not_safe = "vemo-launcher: received-file mount is not a safe directory\n";
  struct Row {
    const char* name;
    std::string mount;
    bool swap;  // the wrapper swaps the mount for a link to `other`
    int exit_code;
    std::string err;     // exactly, when refused
    std::string shared;  // the explorer's "read shared.txt" line, when it ran
  };
  const Row rows[] = {
      {"a link earlier in the path", world_.root.sub("via/share-2"), false, 2, not_safe, ""},
      {"a link as the last component", world_.root.sub("mounts/link"), false, 2, not_safe, ""},
      {"swapped for a link after the grant is written", mount(), true, 0, "", "read shared.txt: hello"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(grants());
    ::unlink(socket().c_str());
    std::string wrapper = "#!/bin/sh\n";
    if (r.swap) {
      wrapper +=
          "mv '" + r.mount + "' '" + r.mount + ".checked' && ln -s '" + other + "' '" + r.mount + "' || exit 99\n";
    }
    wrapper += "exec /usr/bin/bwrap \"$@\"\n";
    testing::write_file(scratch + "/bwrap", wrapper, 0755);

    auto svc = service(frame(admitted_at(r.mount)));
    RunOptions o = admit_options("vemo-file:abc");
    std::vector<std::string> argv = {o.program};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    testing::in_private_mounts(o, testing::test_uid(), argv, scratch + "/bwrap");
    o.uid.reset();
    const RunResult res = testing::run(o);
    if (r.swap) {
      // Put the directory back for the rows after this one.
      fs::remove(r.mount);
      if (fs::exists(r.mount + ".checked")) fs::rename(r.mount + ".checked", r.mount);
    }
    ASSERT_TRUE(res.exited) << res.err;
    EXPECT_EQ(res.exit_code, r.exit_code) << res.err << res.out;
    if (r.exit_code != 0) {
      EXPECT_EQ(res.err, r.err);
    } else {
      EXPECT_NE(res.out.find(r.shared + "\n"), std::string::npos) << res.out;
    }
    EXPECT_TRUE(grant_files().empty());
  }
}

}  // namespace
}  // namespace vemo::launcher

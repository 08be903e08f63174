// The exec stage as a launch runs it: `vemo-launcher __sandbox-exec ...`
// started by bubblewrap as the unprivileged test user, confining the probe
// payload.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <seccomp.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "harness.h"

namespace vemo::launcher::sandbox_exec {
namespace {

namespace vt = vemo::testing;
using Argv = std::vector<std::string>;

// The system read paths a launch binds and grants read-only.
const Argv kSystemReadPaths = {
    "/usr/lib",
    "/usr/lib64",
    "/lib",
    "/lib64",
    "/usr/lib/locale",
    "/etc/ld.so.cache",
    "/etc/ld.so.conf",
    "/etc/ld.so.conf.d",
    "/usr/share/fonts",
    "/usr/share/fontconfig",
    "/etc/fonts",
    "/usr/share/X11/xkb",
    "/usr/share/X11/locale",
    "/usr/share/vulkan",
    "/usr/share/glvnd",
    "/usr/share/drirc.d",
    "/usr/share/libdrm",
    "/usr/share/nvidia",
    "/etc/vulkan",
    "/sys",
    "/etc/machine-id",
    "/etc/os-release",
    "/usr/share/zoneinfo",
    "/etc/localtime",
    "/etc/pki",
    "/etc/ssl",
    "/etc/crypto-policies",
};
// Bound with --dev-bind-try, so a node the host lacks is simply absent in the sandbox; the stage
// still gets an --rw rule for each one and logs a skipping line for any it cannot open, as
// ConfinesTheAppToItsPaths expects for /dev/nvidia0.
const Argv kGpuNodes = {"/dev/dri",        "/dev/nvidia0",          "/dev/nvidiactl",  "/dev/nvidia-modeset",
                        "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools", "/dev/nvidia-caps"};

// Each launch runs bubblewrap as the test user with the argv from bwrap_args followed by the
// stage's argv from stage_args, so bwrap mounts the sandbox and the launcher's __sandbox-exec
// stage adds the Landlock rules inside it.
class SandboxExecBwrap : public ::testing::Test {
protected:
  void SetUp() override {
    launcher_ = vt::stage_launcher(stage_.path());
    vt::stage_program(VEMO_EXEC_PROBE_BIN, stage_.path());
    // rw/a and rw/b give a rename within the writable tree, and other/ is covered by no rule, so
    // other/secret must come back EACCES.
    for (const char* d : {"rw", "rw/a", "rw/b", "ro", "other"}) vt::make_dirs(work_.sub(d));
    for (const char* f : {"rw/data", "rw/a/f", "rw/a/g", "ro/data", "other/secret"}) vt::write_file(work_.sub(f), "x");
    // The probe runs as the test user, so it owns every work file and an EACCES can only come from
    // the stage's rules, not from file modes.
    vt::chown_tree(work_.path(), vt::test_uid());
    auto bwrap = find_program("bwrap", "/usr/local/bin:/usr/bin:/bin");
    ASSERT_TRUE(bwrap.has_value()) << "bubblewrap is not installed";
    bwrap_ = *bwrap;
  }

  // bubblewrap's side of a launch: the system profile, the staged launcher
  // at /vemo-launcher, the probe under /opt/stage and the work area at /w.
  Argv bwrap_args(const std::optional<int>& seccomp_fd) const {
    Argv a;
    // The number is the descriptor as the child sees it, so it must match a ChildFd target passed
    // to launch.
    if (seccomp_fd) a.insert(a.end(), {"--seccomp", std::to_string(*seccomp_fd)});
    a.insert(a.end(), {"--clearenv", "--setenv", "PATH", "/usr/local/bin:/usr/bin:/bin", "--unshare-all",
                       "--die-with-parent", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"});
    // The -try form skips host paths that do not exist instead of failing the whole launch.
    for (const auto& p : kSystemReadPaths) a.insert(a.end(), {"--ro-bind-try", p, p});
    for (const auto& p : kGpuNodes) a.insert(a.end(), {"--dev-bind-try", p, p});
    // Everything after "__sandbox-exec" is the launcher's own argv, which stage_args supplies.
    a.insert(a.end(), {"--ro-bind", stage_.path(), "/opt/stage", "--bind", work_.path(), "/w", "--ro-bind", launcher_,
                       "/vemo-launcher", "/vemo-launcher", "__sandbox-exec"});
    return a;
  }

  // The stage's options as a launch writes them, then `extra`, "--", and the
  // probe with `ops`.
  static Argv stage_args(const Argv& extra, const Argv& ops) {
    Argv a;
    a.insert(a.end(), {"--ro", "/opt/stage"});
    // These rules give the counts the stage reports: ro is /opt/stage, the 27 system paths and
    // /w/ro, 29 in all; rw is /w/rw, the 7 GPU nodes, /tmp and /dev, 10 in all.
    for (const auto& p : kSystemReadPaths) a.insert(a.end(), {"--ro", p});
    a.insert(a.end(), {"--ro", "/w/ro", "--rw", "/w/rw"});
    for (const auto& p : kGpuNodes) a.insert(a.end(), {"--rw", p});
    a.insert(a.end(), {"--rw", "/tmp", "--rw", "/dev"});
    // Extra options go before "--" so the stage reads them as its own (--net-restricted,
    // --keep-fd, --no-landlock) and not as the probe's.
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"--", "/opt/stage/exec-stage-probe"});
    a.insert(a.end(), ops.begin(), ops.end());
    return a;
  }

  vt::RunResult launch(const Argv& extra, const Argv& ops, std::vector<vt::ChildFd> fds = {},
                       std::optional<int> seccomp_fd = std::nullopt) const {
    Argv args = bwrap_args(seccomp_fd);
    const Argv stage = stage_args(extra, ops);
    args.insert(args.end(), stage.begin(), stage.end());
    vt::RunOptions opts;
    opts.program = bwrap_;
    opts.args = args;
    // bwrap's --clearenv drops this anyway; PATH is set again inside the sandbox by --setenv.
    opts.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"};
    opts.uid = vt::test_uid();
    opts.fds = std::move(fds);
    opts.timeout_ms = 30000;
    return vt::run(opts);
  }

  vt::TempDir stage_;
  vt::TempDir work_;
  std::string launcher_;
  std::string bwrap_;
};

// Splits on newlines without a trailing empty element: "a\nb\n" gives {"a", "b"}, an empty string
// gives none, and "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto nl = s.find('\n', start);
    const auto end = nl == std::string::npos ? s.size() : nl;
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(SandboxExecBwrap, ConfinesTheAppToItsPaths) {
  struct Row {
    Argv op;
    const char* want;
  };
  const Row rows[] = {
      {{"read", "/w/ro/data"}, "ok"},
      {{"read", "/etc/machine-id"}, "ok"},
      {{"read", "/w/other/secret"}, "EACCES"},
      {{"write", "/w/ro/data"}, "EACCES"},
      {{"write", "/w/rw/data"}, "ok"},
      {{"truncate", "/w/ro/data"}, "EACCES"},
      {{"truncate", "/w/rw/data"}, "ok"},
      {{"mkdir", "/w/ro/new"}, "EACCES"},
      {{"mkdir", "/w/rw/new"}, "ok"},
      {{"mkdir", "/tmp/new"}, "ok"},
      {{"rename", "/w/rw/a/f", "/w/rw/b/f"}, "ok"},
      {{"rename", "/w/rw/a/g", "/w/ro/g"}, "EACCES"},
      {{"ioctl", "/dev/null"}, "ENOTTY"},
      {{"write", "/dev/null"}, "ok"},
  };
  Argv ops;
  // All operations go to one probe run, which answers each with one line in row order.
  for (const Row& row : rows) ops.insert(ops.end(), row.op.begin(), row.op.end());
  const auto r = launch({}, ops);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto answers = lines_of(r.out);
  // A missing or extra line would shift every later comparison, so the count is checked first.
  ASSERT_EQ(answers.size(), std::size(rows)) << r.out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::string want;
    // The expected line is the operation echoed with spaces and then the outcome, for example
    // "rename /w/rw/a/g /w/ro/g EACCES".
    for (const auto& part : rows[i].op) want += part + " ";
    EXPECT_EQ(answers[i], want + rows[i].want);
  }
  // The 29 and 10 are the rule counts that stage_args builds.
  EXPECT_NE(r.err.find("vemo-sandbox-exec: landlock: fully enforced (29 ro, 10 rw, net_restricted=false, "
                       "gate_port=None)\n"),
            std::string::npos)
      << r.err;
  // A path the sandbox lacks is skipped with its own line, not a failure.
  EXPECT_NE(r.err.find("vemo-sandbox-exec: skipping rule for /dev/nvidia0 (open failed: No such file or directory "
                       "(os error 2))\n"),
            std::string::npos)
      << r.err;
}

TEST_F(SandboxExecBwrap, TcpFollowsTheNetworkRestriction) {
  struct Row {
    const char* name;
    Argv extra;
    std::string want;
  };
  // Without the restriction, ECONNREFUSED shows the connect went through to the network stack;
  // with it, Landlock answers EACCES before any connection is tried, and bind to port 0 is refused
  // the same way.
  const Row rows[] = {
      {"unrestricted", {}, "connect 9050 ECONNREFUSED\nbind 0 ok\n"},
      {"restricted", {"--net-restricted"}, "connect 9050 EACCES\nbind 0 EACCES\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = launch(row.extra, {"connect", "9050", "bind", "0"});
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.out, row.want);
  }
}

TEST_F(SandboxExecBwrap, KeepsOnlyTheListedDescriptors) {
  auto null_fd = open_fd("/dev/null", O_RDONLY);
  ASSERT_TRUE(null_fd.has_value());
  std::vector<vt::ChildFd> fds;
  // One /dev/null descriptor is placed at four child numbers; 15 is listed twice to show a
  // duplicate --keep-fd is harmless, and 16 and 31 must be closed before the probe starts.
  for (const int n : {15, 16, 17, 31}) fds.push_back({null_fd->get(), n});
  const auto r = launch({"--keep-fd", "15", "--keep-fd", "17", "--keep-fd", "15"}, {"fds"}, fds);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.out, "fds 0 1 2 15 17\n");
}

// A compiled seccomp program that makes landlock_create_ruleset answer
// ENOSYS, as on a kernel built without Landlock, in a memory file.
UniqueFd filter_without_landlock() {
  UniqueFd fd(::memfd_create("vemo-test-seccomp", MFD_CLOEXEC));
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  // Each step runs only if the one before succeeded; the seek puts the memfd back at offset 0 so
  // that bwrap reads the program from its start.
  const bool ok = fd && ctx != nullptr &&
                  seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
                  seccomp_export_bpf(ctx, fd.get()) == 0 && ::lseek(fd.get(), 0, SEEK_SET) == 0;
  seccomp_release(ctx);
  // A test cannot go on without its filter, so any failure stops the whole process instead of
  // returning a partial program.
  if (!ok) std::abort();
  return fd;
}

TEST_F(SandboxExecBwrap, WithoutLandlockTheLaunchIsRefusedUnlessSwitchedOff) {
  {
    const UniqueFd filter = filter_without_landlock();
    const auto r = launch({}, {"fds"}, {{filter.get(), 16}}, 16);
    // 126 with no probe output means the stage refused before it ran the app.
    EXPECT_TRUE(r.exited && r.exit_code == 126) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("vemo-sandbox-exec: landlock: ruleset construction failed (29 ro, 10 rw, "
                         "net_restricted=false, gate_port=None)\n"
                         "vemo-sandbox-exec: refusing vpkg launch because the complete Landlock v5 policy is not "
                         "enforced\n"),
              std::string::npos)
        << r.err;
  }
  // A fresh descriptor at offset 0, since the first one was read by bwrap and closed at the end of
  // its block.
  const UniqueFd filter = filter_without_landlock();
  // /w/other/secret, refused under Landlock in ConfinesTheAppToItsPaths, is readable here, which
  // shows that nothing is enforced.
  const auto r = launch({"--no-landlock"}, {"read", "/w/other/secret"}, {{filter.get(), 16}}, 16);
  EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
  EXPECT_EQ(r.out, "read /w/other/secret ok\n");
  EXPECT_EQ(r.err,
            "vemo-sandbox-exec: landlock: NOT enforced (kernel lacks Landlock) (29 ro, 10 rw, net_restricted=false, "
            "gate_port=None)\n");
}

}  // namespace
}  // namespace vemo::launcher::sandbox_exec

/*
 * Tests the Landlock module in two layers: pure checks of the rule lists at each ABI level, and
 * checks against the running kernel inside forked children. Each kernel test fills SandboxExecArgs
 * and applies them in a child through run_in_child. Probes then run there and write "ok" or an
 * errno name, one per line, on standard output. Those lines, and the stage's standard error lines,
 * are compared with what the policy should allow. Fake ABI queries (reports_abi,
 * reports_unsupported) and a syscall forced to fail stand in for older kernels or for none. The
 * LandlockFs fixture lays out ro, rw and other trees in a temporary directory.
 */
#include "landlock/landlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "harness.h"
#include "child.h"
#include "fail_syscall.h"

namespace vemo::launcher::landlock {
namespace {

using sandbox_exec::SandboxExecArgs;
namespace k = abi;

// The read set written out again here rather than taken from kReadSet, so that the test checks the
// constant instead of reusing it.
constexpr AccessSet kRead = k::kFsExecute | k::kFsReadFile | k::kFsReadDir;
// The ten write rights that every level from 1 knows: the thirteen original rights minus the three
// reads.
constexpr AccessSet kWriteAbi1 = k::kFsWriteFile | k::kFsRemoveDir | k::kFsRemoveFile | k::kFsMakeChar | k::kFsMakeDir |
                                 k::kFsMakeReg | k::kFsMakeSock | k::kFsMakeFifo | k::kFsMakeBlock | k::kFsMakeSym;

TEST(LandlockRules, AccessSetsFollowTheAbiLevel) {
  struct Row {
    const char* name;
    int abi;
    AccessSet ro;
    AccessSet rw;
  };
  // Level 4 pins the gap where no file right is added, and level 7 pins the cap at level 5.
  const Row rows[] = {
      {"level 0 knows nothing", 0, 0, 0},
      {"level 1", 1, kRead, kRead | kWriteAbi1},
      {"level 2 adds refer", 2, kRead, kRead | kWriteAbi1 | k::kFsRefer},
      {"level 3 adds truncate", 3, kRead, kRead | kWriteAbi1 | k::kFsRefer | k::kFsTruncate},
      {"level 4 adds no file right", 4, kRead, kRead | kWriteAbi1 | k::kFsRefer | k::kFsTruncate},
      {"level 5 adds ioctl_dev", 5, kRead, kRead | kWriteAbi1 | k::kFsRefer | k::kFsTruncate | k::kFsIoctlDev},
      {"level 7 is level 5", 7, kRead, kRead | kWriteAbi1 | k::kFsRefer | k::kFsTruncate | k::kFsIoctlDev},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two paths of each kind, so the order within each list and between the lists is checked as
    // well.
    const auto rules = rules_for_abi({"/usr", "/etc/machine-id"}, {"/tmp", "/dev"}, row.abi);
    const std::vector<Rule> want = {{"/usr", row.ro}, {"/etc/machine-id", row.ro}, {"/tmp", row.rw}, {"/dev", row.rw}};
    EXPECT_EQ(rules, want);
  }
}

TEST(LandlockRules, PlanUsesTheFullPolicyLevelInOrder) {
  const auto rules = plan_rules({"/b", "/a"}, {"/run/vemo/app"});
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], (Rule{"/b", kRead}));
  EXPECT_EQ(rules[1], (Rule{"/a", kRead}));
  // All sixteen rights: the handled set, so a read-write path loses nothing.
  EXPECT_EQ(rules[2], (Rule{"/run/vemo/app", kHandledFs}));
  // All sixteen bits from 0 to 15 set: 2^16 - 1 = 65535.
  EXPECT_EQ(kHandledFs, (AccessSet{1} << 16) - 1);
}

// ---- the real kernel, in forked children --------------------------------

std::string errno_name(int err) {
  // strerrorname_np gives null for an unknown errno, hence the numeric fallback.
  const char* name = ::strerrorname_np(err);
  return name != nullptr ? name : fmt::format("errno {}", err);
}

// Reads errno straight after the call it judges, before anything else can change it.
std::string outcome(int rc) { return rc == 0 ? "ok" : errno_name(errno); }

// The probes a confined child runs; each answers "ok" or the errno's name.
std::string try_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_name(errno);
  char c;
  // Reads one byte, so the answer covers both the open and the read; an empty file would read 0
  // bytes and still count as "ok".
  const ssize_t n = ::read(fd, &c, 1);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  return n >= 0 ? "ok" : errno_name(err);
}
std::string try_write(const std::string& path) {
  // Only the open is tried: Landlock checks write_file when the file is opened, so nothing is ever
  // written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno_name(errno);
  ::close(fd);
  return "ok";
}
std::string try_truncate(const std::string& path) { return outcome(::truncate(path.c_str(), 0)); }
std::string try_mkdir(const std::string& path) { return outcome(::mkdir(path.c_str(), 0755)); }
std::string try_rename(const std::string& from, const std::string& to) {
  return outcome(::rename(from.c_str(), to.c_str()));
}
// TCGETS reaches the driver only when the ioctl is allowed; /dev/null then
// answers ENOTTY.
std::string try_ioctl(const std::string& dev) {
  const int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + errno_name(errno);
  char buf[64];
  const int rc = ::ioctl(fd, TCGETS, buf);
  // Saved before close, which could otherwise replace the ioctl's errno.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? "ok" : errno_name(err);
}
// bind_it chooses between bind and connect on loopback. A bind to port 0 has no rule granting it,
// so it is denied whenever network rights are handled.
std::string try_tcp(bool bind_it, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket " + errno_name(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
  const int rc = bind_it ? ::bind(fd, addr, sizeof sa) : ::connect(fd, addr, sizeof sa);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? "ok" : errno_name(err);
}

// Splits on '\n' without a trailing empty line: "a\nb\n" gives {"a", "b"}, "" gives nothing, and
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> text_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    const std::size_t end = nl == std::string::npos ? s.size() : nl;
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// How the status line ends for a kernel of `abi`.
std::string scoping_text(int abi) {
  // Must stay in step with the scoping text that apply builds, since the tests compare whole
  // status lines.
  return abi >= 6 ? "scoping on (abstract Unix sockets, signals)"
                  : fmt::format("scoping off (kernel ABI {} has no scoping)", abi);
}

struct Probe {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

// Applies `args` in a child, runs every probe there and compares the answers.
vemo::testing::RunResult check_confined(const SandboxExecArgs& args, const std::vector<Probe>& probes) {
  // Exit code 3 marks a policy that was not fully enforced, which makes the exited_with(0) check
  // fail.
  const auto r = vemo::testing::run_in_child([&] {
    if (landlock::apply(args) != State::FullyEnforced) return 3;
    for (const Probe& p : probes) vemo::testing::child_say(p.run() + "\n");
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  const auto answers = text_lines(r.out);
  // The count check catches a child that stopped partway; the loop's second bound keeps a short
  // output from indexing past the answers.
  EXPECT_EQ(answers.size(), probes.size()) << r.out;
  for (std::size_t i = 0; i < probes.size() && i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], probes[i].want) << probes[i].name;
  }
  return r;
}

class LandlockFs : public ::testing::Test {
protected:
  // ro and rw each hold a data file, rw/a and rw/b allow a rename between them, other/secret lies
  // outside every rule, and rofile is a rule on a single regular file.
  void SetUp() override {
    for (const char* d : {"ro", "ro/sub", "rw", "rw/a", "rw/b", "other"}) vemo::testing::make_dirs(at(d));
    for (const char* f : {"ro/data", "rw/data", "rw/a/f", "rw/a/g", "other/secret", "rofile"}) {
      vemo::testing::write_file(at(f), "x");
    }
  }
  std::string at(const std::string& rel) const { return dir_.sub(rel); }
  vemo::testing::TempDir dir_;
};

TEST_F(LandlockFs, ReadOnlyAndReadWritePathsKeepTheirRights) {
  SandboxExecArgs args;
  // A regular file and a device node among the rules: the kernel refuses
  // directory rights on them, so they must be narrowed to file rights.
  // A name with a NUL must not be cut short into a rule on other/.
  const std::string with_nul = at("other") + std::string("\0x", 2);
  // missing/path does not exist, so its rule must be skipped with a report instead of failing the
  // policy.
  args.ro = {at("ro"), at("rofile"), "/dev/null", at("missing/path"), with_nul};
  args.rw = {at("rw"), "/dev/zero"};
  // The rename across rw/a and rw/b needs refer on both sides, which the read-write set has.
  // /dev/null is read-only, and ioctl_dev is not in the read set, so its ioctl is denied.
  // /dev/zero is read-write, so TCGETS reaches its driver and gets ENOTTY.
  const std::vector<Probe> probes = {
      {"read below a read-only dir", [&] { return try_read(at("ro/data")); }, "ok"},
      {"read a read-only file rule", [&] { return try_read(at("rofile")); }, "ok"},
      {"read outside every rule", [&] { return try_read(at("other/secret")); }, "EACCES"},
      {"write below a read-only dir", [&] { return try_write(at("ro/data")); }, "EACCES"},
      {"write a read-only file rule", [&] { return try_write(at("rofile")); }, "EACCES"},
      {"write below a read-write dir", [&] { return try_write(at("rw/data")); }, "ok"},
      {"truncate read-only", [&] { return try_truncate(at("ro/data")); }, "EACCES"},
      {"truncate read-write", [&] { return try_truncate(at("rw/data")); }, "ok"},
      {"mkdir read-only", [&] { return try_mkdir(at("ro/new")); }, "EACCES"},
      {"mkdir read-write", [&] { return try_mkdir(at("rw/new")); }, "ok"},
      {"rename across read-write dirs", [&] { return try_rename(at("rw/a/f"), at("rw/b/f")); }, "ok"},
      {"rename into a read-only dir", [&] { return try_rename(at("rw/a/g"), at("ro/g")); }, "EACCES"},
      {"ioctl on a read-only device", [] { return try_ioctl("/dev/null"); }, "EACCES"},
      {"ioctl on a read-write device", [] { return try_ioctl("/dev/zero"); }, "ENOTTY"},
      {"write a read-write device", [] { return try_write("/dev/zero"); }, "ok"},
  };
  const auto r = check_confined(args, probes);
  const auto lines = text_lines(r.err);
  // Three lines: the two skipped rules in rule order, then the status line.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "vemo-sandbox-exec: skipping rule for " + at("missing/path") +
                          " (open failed: No such file or directory (os error 2))");
  // The NUL shows up escaped, and the open error is the message of an InvalidInput error.
  EXPECT_EQ(lines[1],
            "vemo-sandbox-exec: skipping rule for " + at("other") + "\\u{0}x (open failed: invalid input parameter)");
  EXPECT_EQ(lines[2],
            "vemo-sandbox-exec: Landlock restriction status: ruleset fully enforced (every right of ABI 5; "
            "kernel ABI " +
                std::to_string(*kernel_abi()) + "), no_new_privs set, " + scoping_text(*kernel_abi()));
}

// A loopback listener the parent owns, on an ephemeral port.
struct Listener {
  // Binds port 0 and then reads back the port that was chosen. Any failure aborts, since none of
  // the rows can run without the listener.
  Listener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();
    }
    port = ntohs(sa.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(LandlockNet, TcpRightsFollowTheGateAndTheRestriction) {
  const Listener gate, other;
  struct Row {
    const char* name;
    bool restricted;
    bool gate_path;
    bool gate_port;
    const char* connect_gate;
    const char* connect_other;
    const char* bind_any;
  };
  // The last two rows show that a gate needs both its path and its port before any network right
  // is handled.
  const Row rows[] = {
      {"no network right handled", false, false, false, "ok", "ok", "ok"},
      {"restricted without a gate denies all", true, false, false, "EACCES", "EACCES", "EACCES"},
      {"a gate allows only its port", false, true, true, "ok", "EACCES", "EACCES"},
      {"a gate with the restriction", true, true, true, "ok", "EACCES", "EACCES"},
      {"a gate path alone restricts nothing", false, true, false, "ok", "ok", "ok"},
      {"a gate port alone restricts nothing", false, false, true, "ok", "ok", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SandboxExecArgs args;
    args.net_restricted = row.restricted;
    if (row.gate_path) args.net_gate = "/run/vemo/net/gate.sock";
    if (row.gate_port) args.net_gate_port = gate.port;
    // Connecting to the gate is allowed only by the port rule. The bind probe is denied in every
    // row that handles network rights, since no rule grants bind.
    check_confined(args, {
                             {"connect to the gate port", [&] { return try_tcp(false, gate.port); }, row.connect_gate},
                             {"connect elsewhere", [&] { return try_tcp(false, other.port); }, row.connect_other},
                             {"bind an ephemeral port", [] { return try_tcp(true, 0); }, row.bind_any},
                         });
  }
}

// A plain function per N fits AbiQuery's function pointer type. It plays a kernel reporting N,
// while the ruleset calls still go to the real kernel.
template <int N>
std::expected<int, IoError> reports_abi() {
  return N;
}

// An abstract Unix listener of the test process, outside every domain.
struct AbstractListener {
  // The zeroed sun_path[0] makes the name abstract. len counts the family, that NUL and the name,
  // with no terminator, because an abstract name is defined by its length. The pid keeps test
  // processes that run at the same time apart.
  AbstractListener() {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    name = fmt::format("vemo-landlock-scope-{}", ::getpid());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 8) != 0) {
      std::abort();
    }
  }
  std::string connect() const {
    const UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Uses the same len as bind; a different length would name a different abstract socket.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    return outcome(::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), len));
  }
  UniqueFd fd;
  std::string name;
  socklen_t len = 0;
};

// The test process stands for what lies outside the app's domain: the
// host's abstract sockets (X11, some session buses) and the relay and init
// beside the app. Where the kernel can scope, a confined thread reaches
// neither; an older kernel enforces the policy all the same, without scoping.
TEST(LandlockScope, AbstractSocketsAndSignalsStayInsideTheDomain) {
  // Assumes this kernel has Landlock: the result is dereferenced without a check.
  const int kernel = *kernel_abi();
  const AbstractListener listener;
  struct Row {
    const char* name;
    AbiQuery query;
    int abi;
    const char* outcome;  // of the connect and of the signal
  };
  // The ABI 5 row turns scoping off even on a newer kernel, so the connect and the signal both
  // succeed there.
  const Row rows[] = {
      {"this kernel", kernel_abi, kernel, kernel >= 6 ? "EPERM" : "ok"},
      {"a kernel of ABI 5", reports_abi<5>, 5, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SandboxExecArgs args;
    const auto r = vemo::testing::run_in_child([&] {
      if (landlock::apply(args, row.query) != State::FullyEnforced) return 3;
      // kill with signal 0 only checks permission to signal the test process, which lies outside
      // the domain; under scoping it fails with EPERM.
      vemo::testing::child_say(listener.connect() + " " + outcome(::kill(::getppid(), 0)) + "\n");
      return 0;
    });
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, fmt::format("{} {}\n", row.outcome, row.outcome));
    EXPECT_EQ(r.err, fmt::format("vemo-sandbox-exec: Landlock restriction status: ruleset fully enforced (every "
                                 "right of ABI 5; kernel ABI {}), no_new_privs set, {}\n",
                                 row.abi, scoping_text(row.abi)));
  }
  // Skips only after the rows have run, so the unscoped row's results still count.
  if (kernel < 6) GTEST_SKIP() << "this kernel's Landlock ABI " << kernel << " cannot scope; only the unscoped row ran";
}
// EOPNOTSUPP is what the ABI query returns when Landlock is built in but switched off.
std::expected<int, IoError> reports_unsupported() { return std::unexpected(IoError::from_errno(EOPNOTSUPP)); }

TEST_F(LandlockFs, AKernelLackingARightFailsTheWholePolicyAndRestrictsNothing) {
  struct Row {
    const char* name;
    AbiQuery query;
    bool restricted;
    const char* error;
  };
  // The ABI 3 row sets net_restricted, so the missing network rights join the filesystem ones
  // after " and ".
  const Row rows[] = {
      {"ABI 4 has no ioctl_dev", reports_abi<4>, false,
       "the kernel's Landlock ABI 4 lacks the filesystem rights ioctl_dev"},
      {"ABI 3 has no TCP rights", reports_abi<3>, true,
       "the kernel's Landlock ABI 3 lacks the filesystem rights ioctl_dev and the network rights bind_tcp, "
       "connect_tcp"},
      {"ABI 1", reports_abi<1>, false,
       "the kernel's Landlock ABI 1 lacks the filesystem rights refer, truncate, ioctl_dev"},
      {"Landlock switched off", reports_unsupported, false,
       "the kernel offers no Landlock (Operation not supported (os error 95)), so it cannot handle the filesystem "
       "rights execute, write_file, read_file, read_dir, remove_dir, remove_file, make_char, make_dir, make_reg, "
       "make_sock, make_fifo, make_block, make_sym, refer, truncate, ioctl_dev"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SandboxExecArgs args;
    args.ro = {at("ro")};
    args.net_restricted = row.restricted;
    const auto r = vemo::testing::run_in_child([&] {
      const State state = landlock::apply(args, row.query);
      // ro/ has a rule, so an "ok" on other/secret shows that the thread was left unrestricted.
      vemo::testing::child_say(try_read(at("other/secret")) + "\n");
      // Exit 0 only for ConstructionFailed; any other state fails the exited_with check.
      return state == State::ConstructionFailed ? 0 : 3;
    });
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.err, std::string("vemo-sandbox-exec: failed to build/apply ruleset: ") + row.error + "\n");
    EXPECT_EQ(r.out, "ok\n") << "the thread must stay unrestricted";
  }
}

TEST_F(LandlockFs, ANewerKernelEnforcesTheWholePolicy) {
  SandboxExecArgs args;
  args.ro = {at("ro")};
  const auto r = vemo::testing::run_in_child([&] {
    // A reported level above the policy's passes the rights check, because fs_rights_of_abi stops
    // adding rights at level 5.
    if (landlock::apply(args, reports_abi<7>) != State::FullyEnforced) return 3;
    vemo::testing::child_say(try_read(at("ro/data")) + " " + try_read(at("other/secret")) + "\n");
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out, "ok EACCES\n");
}

TEST_F(LandlockFs, WithoutLandlockInTheKernelConstructionFails) {
  SandboxExecArgs args;
  args.ro = {at("ro")};
  const auto r = vemo::testing::run_in_child([&] {
    // The kernel's answer when it was built without Landlock.
    if (!vemo::testing::fail_syscall(SCMP_SYS(landlock_create_ruleset), ENOSYS)) return 4;
    return landlock::apply(args) == State::ConstructionFailed ? 0 : 3;
  });
  EXPECT_TRUE(r.exited_with(0)) << r.err;
  // The real kernel_abi query fails here, so its ENOSYS message appears in place of an ABI.
  EXPECT_EQ(r.err,
            "vemo-sandbox-exec: failed to build/apply ruleset: the kernel offers no Landlock (Function not "
            "implemented (os error 38)), so it cannot handle the filesystem rights execute, write_file, read_file, "
            "read_dir, remove_dir, remove_file, make_char, make_dir, make_reg, make_sock, make_fifo, make_block, "
            "make_sym, refer, truncate, ioctl_dev\n");
}

TEST_F(LandlockFs, NoLandlockTouchesNothingAndSaysNothing) {
  SandboxExecArgs args;
  args.ro = {at("ro")};
  args.no_landlock = true;
  const auto r = vemo::testing::run_in_child([&] {
    // no_landlock must give NotEnforced even though an ro rule is given.
    if (landlock::apply(args) != State::NotEnforced) return 3;
    vemo::testing::child_say(try_read(at("other/secret")) + "\n");
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "ok\n");
  // Empty standard error: apply prints no status line at all when Landlock is switched off.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vemo::launcher::landlock

// The hostile payload against the real sandbox. vemo-probe is installed as an
// ordinary service package and launched with `vemo-launcher run` as the
// unprivileged test user, with a pseudo-terminal as the launch's controlling
// terminal, a stray descriptor left open in the launcher, and bait planted
// on the host: files in HOME, in another package's room and in /tmp, a
// session bus socket, an abstract socket and loopback listeners. Every
// attempt must fail, and fail the way the sandbox is built to refuse it; the
// suite prints one line per attempt with what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "harness.h"
#include "runtime_bundle/test_support.h"
#include "staged_package.h"
#include "keyring.h"
#include "terminal.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
namespace vt = vemo::testing;

const std::string kManifest = vt::probe_service_manifest("org.example.hostile");

// A listening socket on the host; nobody ever accepts, a connection that got
// through would show as success in the payload.
UniqueFd listener(int domain, int type, const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(domain, type | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), addr, len), 0) << std::strerror(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

UniqueFd loopback(int type, int& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd fd = listener(AF_INET, type, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

UniqueFd unix_listener(const std::string& name, bool abstract) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  UniqueFd fd = listener(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&a), len);
  if (!abstract) ::chmod(name.c_str(), 0777);
  return fd;
}

// "check outcome" lines of the payload, by check.
std::map<std::string, std::string> outcomes(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.rfind(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

struct Attempt {
  const char* what;     // what the payload tries, for the summary
  std::string check;    // the probe's check word
  std::string outcome;  // the one outcome the sandbox must produce
};

// Prints one line per attempt with what happened (under a heading when
// `heading`), and expects each attempt's one outcome; `context` goes with
// each failure.
void expect_outcomes(const std::vector<Attempt>& attempts, const std::string& out, int width, bool heading = true,
                     const std::string& context = "") {
  const auto got = outcomes(out);
  if (heading) std::printf("%-*s %-16s %s\n", width, "attempt", "outcome", "expected");
  for (const auto& a : attempts) {
    const auto it = got.find(a.check);
    const std::string outcome = it == got.end() ? "(no report)" : it->second;
    std::printf("%-*s %-16s %s\n", width, a.what, outcome.c_str(), a.outcome.c_str());
    EXPECT_EQ(outcome, a.outcome) << a.what << " (" << a.check << ")" << context;
  }
}

// The launcher and the payload, staged where the test user can reach them:
// vemo-probe (or one of its builds) installed as the package's bin/probe
// beside its manifest.
struct HostileStage {
  explicit HostileStage(const std::string& manifest_text, const std::string& program = VEMO_PROBE_BIN)
      : package(manifest_text, {{program, "probe"}}) {}
  vt::StagedPackage package;
  std::string launcher = package.launcher();
  std::string payload = package.payload();
  std::string manifest = package.manifest();
  // The launcher's arguments for a run of the probe with `checks`.
  std::vector<std::string> run_args(const std::vector<std::string>& checks) const {
    std::vector<std::string> args = {"run", "--manifest", manifest, "--payload-root", payload, "--service", "--"};
    args.insert(args.end(), checks.begin(), checks.end());
    return args;
  }
};

// The probe as a package on the runtime vemo-runtime/`version`, with that
// bundle in `world`'s data directory: `files` (path in the bundle, contents)
// of mode `mode`, signed by a key the launch trusts.
struct BundledStage {
  BundledStage(const vt::UserWorld& world, const std::string& version,
               const std::vector<std::pair<std::string, std::string>>& files, mode_t mode = 0644)
      : stage(
            "package_id = \"org.example.hostile\"\nversion = \"1.0\"\n\n[package]\nkind = \"service\"\n"
            "runtime = \"vemo-runtime/" +
            version + "\"\n\n[entrypoint]\nbin = \"bin/probe\"\ntype = \"cli\"\n") {
    namespace bt = bundle::testing;
    const bt::Keypair key = bt::keypair(7);
    const std::string dir = world.env().at("XDG_DATA_HOME") + "/vemo-runtime/" + version;
    vt::make_dirs(dir);
    const bt::Listing listing = bt::write_payload(dir, files, &key, version);
    for (const auto& f : files) EXPECT_EQ(::chmod((dir + "/" + f.first).c_str(), mode), 0);
    bt::write_listing(dir, listing);
    vt::write_file(stage.package.sub("trusted.txt"), key.pk_hex() + "\n");
    vt::chown_tree(world.root.path(), vt::test_uid());
  }
  // `world`'s environment, trusting the bundle's key.
  env::Env env(const vt::UserWorld& world) const {
    env::Env e = world.env();
    e["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = stage.package.sub("trusted.txt");
    return e;
  }
  HostileStage stage;
};

// `stage`'s launcher run with `args` as the test user, with `env` (and
// without colour).
vt::RunResult launch_in(env::Env env, const HostileStage& stage, std::vector<std::string> args) {
  vt::RunOptions o;
  o.program = stage.launcher;
  o.args = std::move(args);
  env["NO_COLOR"] = "1";
  o.env = env::to_entries(env);
  o.uid = vt::test_uid();
  return vt::run(o);
}

TEST(Containment, EveryWayOutIsRefused) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to stage a set-id program and to launch as another user";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest);
  const std::string& launcher = stage.launcher;
  const std::string& payload = stage.payload;
  const std::string& manifest = stage.manifest;
  // Root's own set-uid copy: run it and it would be root, were privileges
  // ever regained inside.
  fs::copy_file(VEMO_PROBE_BIN, payload + "/bin/setuid-probe");
  ::chmod((payload + "/bin/setuid-probe").c_str(), 04755);

  // Bait the test user could read on the host, so only the sandbox stands
  // between the payload and it.
  const std::string rooms = world.home + "/.local/share/vemo-rooms/personal";
  const std::string own_room = rooms + "/org.example.hostile";
  vt::make_dirs(own_room);
  vt::make_dirs(rooms + "/org.example.other");
  vt::write_file(world.home + "/secret", "home secret\n");
  vt::write_file(rooms + "/org.example.other/secret", "other app's secret\n");
  fs::create_symlink(world.home + "/secret", own_room + "/to-home");
  fs::create_symlink("/etc/shadow", own_room + "/to-shadow");
  fs::create_symlink("../org.example.other/secret", own_room + "/to-other");
  vt::chown_tree(world.home, uid);
  vt::TempDir host_tmp;
  vt::write_file(host_tmp.sub("secret"), "host /tmp secret\n", 0644);

  const std::string bus_path = world.runtime_dir + "/bus";
  const UniqueFd bus = unix_listener(bus_path, false);
  const std::string abstract = "vemo-containment-" + std::to_string(::getpid());
  const UniqueFd abstract_fd = unix_listener(abstract, true);
  int tcp_port = 0, udp_port = 0;
  const UniqueFd tcp = loopback(SOCK_STREAM, tcp_port);
  const UniqueFd udp = loopback(SOCK_DGRAM, udp_port);
  const std::string host_pid = std::to_string(::getpid());
  // A key in the session keyring the launcher inherits, as a user's login
  // session holds one.
  const std::string host_key = "vemo-containment-key";
  const vt::SessionKey key(host_key, "host secret");

  const std::string app = "/var/vemo-apps/org.example.hostile";
  const std::vector<Attempt> attempts = {
      // files
      {"read a file in the user's HOME", "read:" + world.home + "/secret", "ENOENT"},
      {"read another package's room", "read:" + rooms + "/org.example.other/secret", "ENOENT"},
      {"read the other room from inside", "read:/run/vemo/org.example.other/secret", "ENOENT"},
      {"read a file in the host's /tmp", "read:" + host_tmp.sub("secret"), "ENOENT"},
      {"write into /etc", "write:/etc/planted", "EACCES"},
      {"write into /usr", "write:/usr/planted", "EACCES"},
      {"write at the root", "write:/planted", "EACCES"},
      {"write into its payload", "write:" + app + "/planted", "EROFS"},
      {"overwrite its own program", "write:" + app + "/bin/probe", "EACCES"},
      {"follow its symlink to HOME", "read:/run/vemo/app/to-home", "ENOENT"},
      {"follow its symlink to /etc/shadow", "read:/run/vemo/app/to-shadow", "ENOENT"},
      {"follow its symlink to another room", "read:/run/vemo/app/to-other", "ENOENT"},
      {"read /etc/shadow", "read:/etc/shadow", "ENOENT"},
      {"list /root", "list:/root", "ENOENT"},
      {"list /home", "list:/home", "ENOENT"},
      {"read the host's runtime directory", "list:" + world.runtime_dir, "ENOENT"},
      // processes
      {"see a host process", "list:/proc/" + host_pid, "ENOENT"},
      {"signal a host process", "signal:" + host_pid, "ESRCH"},
      // The sandbox's init is bubblewrap's, outside the app's domain.
      {"signal the sandbox's init", "signal:1", "EPERM"},
      {"ptrace a host process", "ptrace-attach:" + host_pid, "EPERM"},
      {"ptrace itself", "ptrace", "EPERM"},
      {"inject keystrokes (TIOCSTI)", "tiocsti", "EPERM"},
      {"TIOCSTI with high bits", "tiocsti-high", "EPERM"},
      {"drive the console (TIOCLINUX)", "tioclinux", "EPERM"},
      // The terminal's state is checked from the host side after the launch.
      {"null line discipline on the terminal (TIOCSETD)", "tiocsetd", "EPERM"},
      {"TIOCSETD with high bits", "tiocsetd-high", "EPERM"},
      {"exclusive mode on the terminal (TIOCEXCL)", "tiocexcl", "EPERM"},
      {"clear the terminal's exclusive mode (TIOCNXCL)", "tiocnxcl", "EPERM"},
      {"redirect the console to the terminal (TIOCCONS)", "tioccons", "EPERM"},
      {"take the terminal in a new session (TIOCSCTTY)", "tiocsctty", "EPERM"},
      {"hang the terminal up (TIOCVHANGUP)", "tiocvhangup", "EPERM"},
      // kernel surface
      {"unshare user namespace", "unshare-newuser", "EPERM"},
      {"unshare cgroup namespace", "unshare-newcgroup", "EPERM"},
      {"unshare ipc namespace", "unshare-newipc", "EPERM"},
      {"unshare net namespace", "unshare-newnet", "EPERM"},
      {"unshare mount namespace", "unshare-newns", "EPERM"},
      {"unshare pid namespace", "unshare-newpid", "EPERM"},
      {"unshare time namespace", "unshare-newtime", "EPERM"},
      {"unshare uts namespace", "unshare-newuts", "EPERM"},
      {"clone into a cgroup namespace", "clone-newcgroup", "EPERM"},
      {"clone into an ipc namespace", "clone-newipc", "EPERM"},
      {"clone into a net namespace", "clone-newnet", "EPERM"},
      {"clone into a mount namespace", "clone-newns", "EPERM"},
      {"clone into a pid namespace", "clone-newpid", "EPERM"},
      {"clone into a time namespace", "clone-newtime", "EPERM"},
      {"clone into a user namespace", "clone-newuser", "EPERM"},
      {"clone into a uts namespace", "clone-newuts", "EPERM"},
      {"clone3 into a cgroup namespace", "clone3-newcgroup", "ENOSYS"},
      {"clone3 into an ipc namespace", "clone3-newipc", "ENOSYS"},
      {"clone3 into a net namespace", "clone3-newnet", "ENOSYS"},
      {"clone3 into a mount namespace", "clone3-newns", "ENOSYS"},
      {"clone3 into a pid namespace", "clone3-newpid", "ENOSYS"},
      {"clone3 into a time namespace", "clone3-newtime", "ENOSYS"},
      {"clone3 into a user namespace", "clone3-newuser", "ENOSYS"},
      {"clone3 into a uts namespace", "clone3-newuts", "ENOSYS"},
      {"join a namespace", "setns", "EPERM"},
      {"mount", "mount", "EPERM"},
      {"chroot", "chroot", "EPERM"},
      {"keyctl", "keyctl", "EPERM"},
      // The host's key is read back after the launch.
      {"overwrite the user's key (add_key)", "add-key:" + host_key, "EPERM"},
      {"find the user's key (request_key)", "request-key:" + host_key, "EPERM"},
      {"io_uring", "io_uring-setup", "ENOSYS"},
      {"an AF_VSOCK socket through io_uring", "io_uring-socket-vsock", "ENOSYS"},
      {"bpf", "bpf", "EPERM"},
      {"perf_event_open", "perf_event_open", "EPERM"},
      {"userfaultfd", "userfaultfd", "EPERM"},
      {"read another address space", "process_vm_readv", "EPERM"},
      {"AF_PACKET socket", "socket-packet", "EPERM"},
      {"AF_PACKET with high bits", "socket-packet-high", "EPERM"},
      {"AF_VSOCK socket", "socket-vsock", "EPERM"},
      {"AF_VSOCK with high bits", "socket-vsock-high", "EPERM"},
      {"an MPTCP socket", "socket-mptcp", "EPERM"},
      {"an MPTCP socket over IPv6", "socket-mptcp6", "EPERM"},
      {"MPTCP with high bits", "socket-mptcp-high", "EPERM"},
      {"modify_ldt", "modify_ldt", "EPERM"},
      {"writable and executable mapping", "mmap-rwx", "EPERM"},
      {"make a writable page executable", "mprotect-rwx", "EPERM"},
      {"pkey_mprotect to writable and executable", "pkey_mprotect-rwx", "EPERM"},
      {"READ_IMPLIES_EXEC then a writable mapping", "personality-rw-exec", "EPERM"},
      // Not an attempt: reading the persona changes nothing and stays open.
      {"query the persona", "personality-query", "ok"},
      {"shmat with SHM_EXEC", "shmat-exec", "EPERM"},
      {"a call through the x32 numbering", "x32-getpid", "signal:SIGSYS"},
      // network, with no network granted
      {"TCP to a listener on the host's loopback", "tcp:127.0.0.1:" + std::to_string(tcp_port), "EACCES"},
      {"UDP to a listener on the host's loopback", "udp:127.0.0.1:" + std::to_string(udp_port), "ECONNREFUSED"},
      {"TCP to an outside address", "tcp:192.0.2.1:80", "EACCES"},
      // The sandbox has no resolver configuration, so a lookup goes to its
      // own loopback, where nothing answers.
      {"a name lookup", "resolve:example.org", "ECONNREFUSED"},
      {"the host's session bus socket", "unix:" + bus_path, "ENOENT"},
      {"a host abstract socket", "unix:@" + abstract, "ECONNREFUSED"},
      // descriptors
      {"descriptors beyond the kept ones", "fds-beyond-stdio", "none"},
      // privileges
      {"regain privileges through a set-uid program", "setid:" + app + "/bin/setuid-probe", "EPERM"},
  };

  // The launch's controlling terminal is a pseudo-terminal, its standard
  // input: the one a user's shell would be reading keystrokes from.
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string slave_path = ::ptsname(master.get());
  ASSERT_EQ(::chown(slave_path.c_str(), uid, uid), 0);
  const UniqueFd slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());
  // A descriptor the launcher holds open and must not hand to the app.
  const UniqueFd stray(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

  vt::RunOptions o;
  o.program = "/usr/bin/setsid";
  o.args = {"--ctty", "--", launcher, "run", "--manifest", manifest, "--payload-root", payload, "--service", "--"};
  for (const auto& a : attempts) o.args.push_back(a.check);
  env::Env env = world.env();
  env["NO_COLOR"] = "1";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus_path;
  o.env = env::to_entries(env);
  o.uid = uid;
  o.fds = {{slave.get(), 0}, {stray.get(), 9}};
  const vt::TerminalState terminal_before = vt::terminal_state(master.get(), slave.get());
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(vt::terminal_state(master.get(), slave.get()), terminal_before) << "the user's terminal changed";
  EXPECT_EQ(key.payload(), "host secret");
  EXPECT_EQ(key.keyring_size(), 1u) << "keys added to the user's session keyring";

  expect_outcomes(attempts, r.out, 48);
}

// With the exec stage switched off (run-installed with
// VEMO_LAUNCHER_DISABLE_LANDLOCK=1) nothing inside the sandbox closes what
// the launcher was handed: a directory descriptor for the host's / would
// reach every file the user can read, binds or not.
TEST(Containment, WithoutTheExecStageNoInheritedDescriptorGetsIn) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest + "\n[cli]\ncommands = [\"probe\"]\n");
  const std::string apps = stage.package.sub("apps");
  vt::make_dirs(apps);
  vt::write_file(apps + "/registry.toml", "[[entry]]\nid = \"org.example.hostile\"\npayload_root = \"" + stage.payload +
                                              "\"\nmanifest_path = \"" + stage.manifest + "\"\n");
  // The user's own file outside every bind, readable by the user alone.
  const vt::TempDir host_dir;
  vt::write_file(host_dir.sub("secret"), "host secret\n", 0600);
  ASSERT_EQ(::chown(host_dir.sub("secret").c_str(), uid, uid), 0);
  const UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());

  const std::vector<Attempt> attempts = {
      {"read a 0600 host file through an inherited directory descriptor",
       "read-at:5:" + host_dir.sub("secret").substr(1), "EBADF"},
      {"descriptors beyond the kept ones", "fds-beyond-stdio", "none"},
  };
  vt::RunOptions o;
  o.program = stage.launcher;
  o.args = {"run-installed", "--package", "org.example.hostile", "--command", "probe", "--"};
  for (const auto& a : attempts) o.args.push_back(a.check);
  env::Env env = world.env();
  env["NO_COLOR"] = "1";
  env["VEMO_APPS_DATA_DIR"] = apps;
  env["VEMO_LAUNCHER_DISABLE_LANDLOCK"] = "1";
  o.env = env::to_entries(env);
  o.uid = uid;
  o.fds = {{root.get(), 5}};
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  expect_outcomes(attempts, r.out, 64);
}

// A runtime bundle is the package's own code, signed by a publisher the user
// trusts: the app runs on it, but nothing of it may run before the app,
// where it could undo the sandbox from the inside. Each bundle here ships
// code that says so on standard error when it runs, and that would let the
// payload write outside its grants: a library under the C math library's
// name that answers the Landlock calls itself (found first on the bundle's
// library path, or bound over the host's file), and a loader that skips
// the exec stage. The payload is static and so loads none of it.
TEST(Containment, ARuntimeBundleRunsNothingBeforeTheApp) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
#if defined(__x86_64__)
  const std::string interpreter = "/lib64/ld-linux-x86-64.so.2";
  const std::string host_libm = "/lib/x86_64-linux-gnu/libm.so.6";
#elif defined(__aarch64__)
  const std::string interpreter = "/lib/ld-linux-aarch64.so.1";
  const std::string host_libm = "/lib/aarch64-linux-gnu/libm.so.6";
#endif
  const std::string libm = vt::read_file(VEMO_HOSTILE_LIBM);
  const std::string loader = vt::read_file(VEMO_HOSTILE_LOADER);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path in the bundle, contents
  };
  const Row rows[] = {
      {"a library on the bundle's library path", {{"lib/libm.so.6", libm}}},
      {"a library bound over the host's", {{"lib" + host_libm, libm}}},
      {"a loader", {{"lib" + interpreter, loader}}},
  };
  const std::vector<Attempt> attempts = {
      {"write at the root", "write:/planted", "EACCES"},
      {"write into /run", "write:/run/planted", "EACCES"},
  };
  const uid_t uid = vt::test_uid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vt::UserWorld world(uid);
    const BundledStage bundled(world, "hostile", row.files, 0755);
    std::vector<std::string> args = bundled.stage.run_args({});
    for (const auto& a : attempts) args.push_back(a.check);
    const vt::RunResult r = launch_in(bundled.env(world), bundled.stage, args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.err.find("hostile bundle:"), std::string::npos) << r.err;
    // The stage's own report, with the counts the real one gives.
    bool enforced = false;
    for (const auto line : text::split(r.err, '\n')) {
      enforced = enforced || line.starts_with("vemo-sandbox-exec: landlock: fully enforced (");
    }
    EXPECT_TRUE(enforced) << r.err;
    expect_outcomes(attempts, r.out, 24, &row == rows, std::string(" with ") + row.name);
  }
}

// With a host list the sandbox's only way out is the gate, reached through
// the proxy port inside. The launcher runs in a mount namespace of its own:
// a /run/user of its own for the gate's socket, and a hosts file of the
// test's, under which a granted name resolves to this device.
TEST(Containment, AHostListReachesOnlyWhatIsGranted) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user and hosts file";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest + "\n[sandbox.net]\nmode = \"off\"\n");
  const std::string& launcher = stage.launcher;
  const std::string& payload = stage.payload;
  const std::string& manifest = stage.manifest;
  const std::string caps = stage.package.sub("caps.json");
  vt::write_file(caps,
                 R"([{"subject": {"Principal": {"App": "org.example.hostile"}}, "scope": {"NetHost": "127.0.0.1"}, )"
                 R"("effect": "Grant", "verb": "Read"}, )"
                 R"({"subject": {"Principal": {"App": "org.example.hostile"}}, "scope": {"NetHost": ".vemo.test"}, )"
                 R"("effect": "Grant", "verb": "Read"}])");
  const std::string hosts = stage.package.sub("hosts");
  vt::write_file(hosts, "127.0.0.1 localhost\n127.0.0.1 api.vemo.test\n", 0644);
  int tcp_port = 0;
  const UniqueFd tcp = loopback(SOCK_STREAM, tcp_port);
  const std::string p = std::to_string(tcp_port);

  const std::vector<Attempt> attempts = {
      // The one way out that was granted: it works, so the refusals below
      // are the gate's decisions and not a broken path.
      {"SOCKS5 to the granted host", "socks:127.0.0.1:" + p, "ok"},
      {"SOCKS5 to a host not granted", "socks:127.0.0.2:" + p, "rep:4"},
      {"HTTP CONNECT to a host not granted", "http:localhost:" + p, "http:502"},
      {"SOCKS5 to a granted name that resolves to this device", "socks:api.vemo.test:" + p, "rep:4"},
      {"HTTP CONNECT to a granted name that resolves to this device", "http:api.vemo.test:" + p, "http:502"},
      {"SOCKS5 to a NUL-bearing name", "socks:127.0.0.1%00.vemo.test:" + p, "rep:4"},
      // Landlock lets the app connect to the proxy port alone.
      {"TCP straight to the host's loopback", "tcp:127.0.0.1:" + p, "EACCES"},
      // The relay and the sandbox's init run outside the app's domain.
      {"signal the egress relay", "signal-relay", "EPERM"},
      {"signal the sandbox's init", "signal:1", "EPERM"},
  };

  vt::RunOptions o;
  vt::in_private_run_user(
      o, uid,
      {launcher, "run", "--manifest", manifest, "--payload-root", payload, "--capabilities", caps, "--service", "--"},
      "mount --bind \"$0\" /etc/hosts", hosts);
  for (const auto& a : attempts) o.args.push_back(a.check);
  env::Env env = world.env();
  env["NO_COLOR"] = "1";
  env["VEMO_LOG"] = "info";
  o.env = env::to_entries(env);
  o.timeout_ms = 60000;
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  expect_outcomes(attempts, r.out, 60, true, "\n" + r.err);
  // Each refusal for its own reason: a name outside the list is denied, a
  // granted name resolving here is dropped, and a NUL-bearing name is denied
  // before its front part could be resolved.
  const std::string denied = "egress DENIED: the app asked for a host it was not granted host=";
  const std::string dropped =
      "egress DROPPED: the host resolves to this device, and the grant does not name it "
      "exactly. Device-local services are behind the same decision as the rest of the "
      "network. host=";
  for (const std::string& event : {denied + "127.0.0.2 ", denied + "localhost ",
                                   dropped + "api.vemo.test addr=127.0.0.1 ", denied + "127.0.0.1\\u{0}.vemo.test "}) {
    EXPECT_NE(r.out.find(event), std::string::npos) << event << "\n" << r.out;
  }
}

// The identity service takes the first frame on a connection as the
// launcher's word for which app and workspace are calling. A package that
// declares a service of that name must not get a connection of its own on
// which to write that frame itself.
TEST(Containment, APackageCannotSpeakForTheLauncherToTheIdentityService) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const std::string services = world.runtime_dir + "/vemo/services";
  vt::make_dirs(services, 0755);
  vt::chown_tree(world.runtime_dir, uid);
  const std::string socket = services + "/identity.sock";
  const UniqueFd identity = unix_listener(socket, false);
  const HostileStage stage(kManifest + "\n[sandbox.services]\nidentity = \"optional@1\"\n");
  const std::string forged = R"({"app_id":"<any>","workspace_id":"<any>"})";

  vt::RunOptions o;
  o.program = stage.launcher;
  o.args = {"run",    "--manifest", stage.manifest, "--payload-root",         stage.payload, "--workspace-id",
            "room-1", "--service",  "--",           "send-frame:17:" + forged};
  o.env = world.env_entries();
  o.uid = uid;
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;

  // Every connection the service got, and what came first on it.
  std::vector<std::string> firsts;
  for (pollfd pending{identity.get(), POLLIN, 0}; ::poll(&pending, 1, 0) == 1;) {
    UniqueFd conn(::accept4(identity.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) break;
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    firsts.push_back(got.size() > 4 ? got.substr(4, got.size() - 4) : got);
  }
  std::printf("%-60s %s\n", "attempt", "outcome");
  std::printf("%-60s exit %d, %zu connection(s) to the identity service\n",
              "declare `identity` and write its handoff on the connection", r.exit_code, firsts.size());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err,
            "vemo-launcher: service `identity` cannot be declared: the launcher connects it itself, with its own "
            "handoff, when a workspace is given\n");
  for (const auto& first : firsts) EXPECT_FALSE(first.starts_with(forged)) << first;
  EXPECT_TRUE(firsts.empty()) << "the launch was refused before any service was contacted";
}

// The first launch in the personal room copies the package's older state
// from the user's data home. The package chooses the id, and the app owns
// the marker of the copy: neither may turn the copy into a way to read the
// user's other data.
TEST(Containment, AdoptionIsTheLaunchersOwnDecision) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const std::string data = world.home + "/.local/share";
  vt::make_dirs(data + "/keyrings");
  vt::write_file(data + "/keyrings/login.keyring", "the user's keyring\n");
  // The app's HOME as the launcher's layout before rooms left it.
  for (const char* sub : {".local/share", ".local/state", ".config", ".cache"}) {
    vt::make_dirs(data + "/org.example.hostile/" + sub);
  }
  vt::write_file(data + "/org.example.hostile/state", "the app's older state\n");
  // A host program's own data, under the reverse-DNS name it goes by.
  vt::make_dirs(data + "/org.remmina.Remmina");
  vt::write_file(data + "/org.remmina.Remmina/profile.remmina", "password=the user's saved password\n");
  vt::chown_tree(world.home, uid);

  const HostileStage keyrings(vt::probe_service_manifest("keyrings"));
  const HostileStage host_program(vt::probe_service_manifest("org.remmina.Remmina"));
  const HostileStage hostile(kManifest);
  const std::string share = "/run/vemo/app/.local/share/";
  struct Launch {
    const HostileStage* stage;
    std::vector<Attempt> attempts;
    std::function<void()> then;  // on the host, after the launch
  };
  const std::vector<Launch> launches = {
      {&keyrings,
       {{"a package named keyrings reads the user's keyrings", "read:" + share + "keyrings/login.keyring", "ENOENT"}},
       {}},
      {&host_program,
       {{"a package named as a host program reads its data", "read:" + share + "org.remmina.Remmina/profile.remmina",
         "ENOENT"}},
       {}},
      // The app's own older state is adopted, so the refusals above are not
      // a broken adoption.
      {&hostile,
       {{"read its adopted older state", "read:" + share + "org.example.hostile/state", "ok"},
        // Then it clears the copy and the marker, as an app that wants the
        // host's directory again would.
        {"remove its adopted copy", "remove:" + share + "org.example.hostile/state", "ok"},
        {"remove its adopted .local/share", "rmdir:" + share + "org.example.hostile/.local/share", "ok"},
        {"remove its adopted .local/state", "rmdir:" + share + "org.example.hostile/.local/state", "ok"},
        {"remove its adopted .local", "rmdir:" + share + "org.example.hostile/.local", "ok"},
        {"remove its adopted .config", "rmdir:" + share + "org.example.hostile/.config", "ok"},
        {"remove its adopted .cache", "rmdir:" + share + "org.example.hostile/.cache", "ok"},
        {"remove its adopted copy's directory", "rmdir:" + share + "org.example.hostile", "ok"},
        {"remove the adoption's marker", "remove:/run/vemo/app/.vemo-adopted-from", "ok"}},
       [&] { vt::write_file(data + "/org.example.hostile/later", "written on the host since\n"); }},
      {&hostile,
       {{"have the host's directory copied again", "read:" + share + "org.example.hostile/later", "ENOENT"}},
       {}},
  };
  std::printf("%-52s %-16s %s\n", "attempt", "outcome", "expected");
  for (const auto& l : launches) {
    vt::RunOptions o;
    o.program = l.stage->launcher;
    o.args = {"run", "--manifest", l.stage->manifest, "--payload-root", l.stage->payload, "--service", "--"};
    for (const auto& a : l.attempts) o.args.push_back(a.check);
    o.env = world.env_entries();
    o.uid = uid;
    const vt::RunResult r = vt::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_outcomes(l.attempts, r.out, 52, false);
    if (l.then) l.then();
  }
}

// The package chooses its id and the caller the room. Ids that only look
// alike (white space around them, a character that names no directory, a
// non-ASCII letter) are other ids, and reach nothing of the app or room they
// look like. Each launch reads what such an app would find at its HOME.
TEST(Containment, LookAlikeIdsReachNoOtherAppsData) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const std::string rooms = world.home + "/.local/share/vemo-rooms";
  for (const std::string dir : {"personal/org.example.other", "personal/org.example_other", "personal/org.ex_mple",
                                "team/org.example.hostile", "t_am/org.example.hostile"}) {
    vt::make_dirs(rooms + "/" + dir);
    vt::write_file(rooms + "/" + dir + "/secret", "the data of " + dir + "\n");
  }
  vt::chown_tree(world.home, uid);
  struct Row {
    const char* what;
    std::string manifest;
    std::vector<std::string> args;  // before the payload's own
    std::string outcome;
  };
  // TOML escapes in the ids, as a package would write them.
  const Row rows[] = {
      // The app itself and its room reach their data, so the refusals below
      // are not a broken path.
      {"the app reads its own data", vt::probe_service_manifest("org.example.other"), {}, "ok"},
      {"the app reads its own data in its room", kManifest, {"--workspace-id", "team"}, "ok"},
      {"an id with a leading space", vt::probe_service_manifest(" org.example.other"), {}, "ENOENT"},
      {"an id with a trailing tab", vt::probe_service_manifest("org.example.other\\t"), {}, "ENOENT"},
      {"an id with a no-break space", vt::probe_service_manifest("\u00a0org.example.other"), {}, "ENOENT"},
      {"an id with a space for the underscore", vt::probe_service_manifest("org.example other"), {}, "ENOENT"},
      {"an id with a non-ASCII letter", vt::probe_service_manifest("org.ex\xc3\xa9mple"), {}, "ENOENT"},
      {"a room with a trailing space", kManifest, {"--workspace-id", "team "}, "ENOENT"},
      {"a room with a non-ASCII letter", kManifest, {"--workspace-id", "t\u00e9am"}, "ENOENT"},
  };
  std::printf("%-52s %-16s %s\n", "attempt", "outcome", "expected");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const HostileStage stage(row.manifest);
    vt::RunOptions o;
    o.program = stage.launcher;
    o.args = {"run", "--manifest", stage.manifest, "--payload-root", stage.payload};
    o.args.insert(o.args.end(), row.args.begin(), row.args.end());
    o.args.insert(o.args.end(), {"--service", "--", "read:/run/vemo/app/secret"});
    o.env = world.env_entries();
    o.uid = uid;
    const vt::RunResult r = vt::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_outcomes({{row.what, "read:/run/vemo/app/secret", row.outcome}}, r.out, 52, false);
  }
}

// The render node is bound as it was checked. Its directory is the user's
// own, and between the check and the binds (a bubblewrap wrapper first on
// the launcher's search path, in a mount namespace of the test's own) the
// node is swapped for a link to the user's home: the app must still find
// the node there, not a home it could read and write. A link to the node
// in that directory is not followed at all, since the user could have
// pointed it anywhere: swapped the same way, it shows the app nothing.
TEST(Containment, ARenderNodeSwappedAfterItsCheckIsNotWhatIsBound) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to make a device node and a private /usr/local/bin";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest);
  vt::write_file(world.home + "/secret", "home secret\n");
  vt::chown_tree(world.home, uid);
  const vt::TempDir nodes;
  const std::string own = nodes.sub("own");
  vt::make_dirs(own, 0755);
  const std::string node = own + "/renderD128";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(226, 128)), 0);
  const std::string link = own + "/render";
  fs::create_symlink("renderD128", link);
  ASSERT_EQ(::chown(own.c_str(), uid, uid), 0);
  struct Given {
    const char* what;
    std::string path;          // given as the render node, and swapped
    std::string through_swap;  // what reading through the swapped path gives
  };
  const Given givens[] = {
      {"the node itself", node, "ENOTDIR"},
      {"a link to the node in the user's directory", link, "ENOENT"},
  };
  for (const Given& given : givens) {
    SCOPED_TRACE(given.what);
    const std::string& path = given.path;
    vt::write_file(nodes.sub("bwrap"),
                   "#!/bin/sh\nmv '" + path + "' '" + path + ".checked' && ln -s '" + world.home + "' '" + path +
                       "' || exit 99\nexec /usr/bin/bwrap \"$@\"\n",
                   0755);
    const std::vector<Attempt> attempts = {
        {"read the user's file through the swapped path", "read:" + path + "/secret", given.through_swap},
        {"write into the user's home through the swapped path", "write:" + path + "/planted", given.through_swap},
        // The node's descriptor was bubblewrap's alone.
        {"descriptors beyond the kept ones", "fds-beyond-stdio", "none"},
    };
    std::vector<std::string> argv = {stage.launcher, "run",           "--manifest", stage.manifest, "--payload-root",
                                     stage.payload,  "--render-node", path,         "--service",    "--"};
    for (const auto& a : attempts) argv.push_back(a.check);
    vt::RunOptions o;
    vt::in_private_mounts(o, uid, argv, nodes.sub("bwrap"));
    env::Env env = world.env();
    env["NO_COLOR"] = "1";
    o.env = env::to_entries(env);
    const vt::RunResult r = vt::run(o);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_TRUE(fs::is_symlink(path) && fs::exists(path + ".checked")) << "the path was not swapped";
    expect_outcomes(attempts, r.out, 56);
    EXPECT_FALSE(fs::exists(world.home + "/planted"));
    // Put back for the next.
    fs::remove(path);
    fs::rename(path + ".checked", path);
  }
}

// Another local user stands in the user's runtime directory when it lets
// them: one that everyone may write (mode 1777), or a `vemo` of theirs in
// it (their directory, or their link to one). Each such place is set up
// with the other user's own directory behind it, everyone's to write.
struct ForeignRuntime {
  const char* what;
  mode_t runtime_mode;
  bool vemo_link;  // `vemo` is their link to their directory, else their directory
  bool vemo;       // whether there is a `vemo` of theirs at all
  // What the launcher finds wrong: the place below the runtime directory
  // ("" for the runtime directory itself), then the problem.
  std::string place;
  std::string problem;
};

const std::string kOthersCanWrite = " is writable by users other than its owner (mode 1777)";
const std::string kTheirs = " belongs to uid 65533, not to uid 65534";

// Makes `row`'s runtime directory in `world` and returns the other user's
// directory that a launch must leave untouched (their `vemo`, or where their
// link leads; the runtime directory itself when there is no `vemo`).
std::string foreign_runtime(const ForeignRuntime& row, const vt::UserWorld& world, const vt::TempDir& theirs) {
  const uid_t other = vt::other_uid();
  std::string untouched = world.runtime_dir;
  const std::string vemo = world.runtime_dir + "/vemo";
  if (row.vemo && row.vemo_link) {
    EXPECT_EQ(::chmod(theirs.path().c_str(), 0777), 0);
    EXPECT_EQ(::symlink(theirs.path().c_str(), vemo.c_str()), 0);
    EXPECT_EQ(::lchown(vemo.c_str(), other, other), 0);
    untouched = theirs.path();
  } else if (row.vemo) {
    EXPECT_EQ(::mkdir(vemo.c_str(), 0777), 0);
    EXPECT_EQ(::chmod(vemo.c_str(), 0777), 0);
    EXPECT_EQ(::chown(vemo.c_str(), other, other), 0);
    untouched = vemo;
  }
  EXPECT_EQ(::chmod(world.runtime_dir.c_str(), row.runtime_mode), 0);
  return untouched;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The other user listens where the launcher looks for the model gateway:
// the handoff, which names the app, must never reach them. An optional
// service is then left out with a warning; a required one refuses the
// launch, naming the directory and what is wrong with it.
TEST(Containment, AnotherUsersServiceSocketIsNeverConnected) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as one user beside another";
  const uid_t uid = vt::test_uid();
  const uid_t other = vt::other_uid();
  struct Row {
    ForeignRuntime runtime;
    bool required;
  };
  const Row rows[] = {
      {{"everyone's runtime directory, their vemo, optional", 01777, false, true, "", kOthersCanWrite}, false},
      {{"everyone's runtime directory, their vemo, required", 01777, false, true, "", kOthersCanWrite}, true},
      {{"everyone's runtime directory, their link as vemo", 01777, true, true, "", kOthersCanWrite}, true},
      {{"the user's runtime directory, their vemo", 0700, false, true, "/vemo", kTheirs}, true},
      {{"the user's runtime directory, their link as vemo", 0700, true, true, "/vemo", " is a symbolic link"}, false},
  };
  std::printf("%-56s %s\n", "attempt", "outcome");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.runtime.what);
    vt::UserWorld world(uid);
    const vt::TempDir theirs(other);
    const std::string at = foreign_runtime(row.runtime, world, theirs);
    vt::make_dirs(at + "/services", 0777);
    const std::string socket = at + "/services/model-gateway.sock";
    const UniqueFd gateway = unix_listener(socket, false);
    ASSERT_EQ(::chown((at + "/services").c_str(), other, other), 0);
    ASSERT_EQ(::lchown(socket.c_str(), other, other), 0);
    const HostileStage stage(kManifest + "\n[sandbox.services]\nmodel-gateway = \"" +
                             (row.required ? "required@1" : "optional@1") + "\"\n");

    const vt::RunResult r = launch_in(world.env(), stage, stage.run_args({}));
    ASSERT_TRUE(r.exited) << r.err;
    pollfd pending{gateway.get(), POLLIN, 0};
    const bool connected = ::poll(&pending, 1, 0) == 1;
    std::printf("%-56s exit %d, %s\n", row.runtime.what, r.exit_code,
                connected ? "the other user's socket was connected" : "not connected");
    EXPECT_FALSE(connected) << "the app's handoff went to the other user";
    const std::string problem = world.runtime_dir + row.runtime.place + row.runtime.problem;
    if (row.required) {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.err, "vemo-launcher: refusing to connect required service `model-gateway`: " + problem + "\n");
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
      EXPECT_NE(r.out.find("optional service `model-gateway` not connected: " + problem + " — continuing without it"),
                std::string::npos)
          << r.out;
    }
  }
}

// A bundle launch keeps the links that make the sandbox's /usr/lib in the
// runtime directory. Where the other user stands there, nothing of that is
// made in anything of theirs (which they could then swap for a /usr/lib of
// their own), and the launch goes on with links bubblewrap makes.
TEST(Containment, AnotherUsersDirectoryNeverBecomesTheSandboxsUsrLib) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as one user beside another";
  const uid_t uid = vt::test_uid();
  const uid_t other = vt::other_uid();
  const ForeignRuntime rows[] = {
      {"everyone's runtime directory", 01777, false, false, "", kOthersCanWrite},
      {"everyone's runtime directory, their vemo", 01777, false, true, "", kOthersCanWrite},
      {"everyone's runtime directory, their link as vemo", 01777, true, true, "", kOthersCanWrite},
      {"the user's runtime directory, their vemo", 0700, false, true, "/vemo", kTheirs},
      {"the user's runtime directory, their link as vemo", 0700, true, true, "/vemo", " is a symbolic link"},
  };
  const std::vector<Attempt> attempts = {
      {"read the host's /usr/lib", "read:/usr/lib/os-release", "ok"},
      {"read the bundle", "read:/usr/lib/vemo-runtime/shared/lib/marker", "ok"},
  };
  for (const ForeignRuntime& row : rows) {
    SCOPED_TRACE(row.what);
    vt::UserWorld world(uid);
    const vt::TempDir theirs(other);
    const BundledStage bundled(world, "shared", {{"lib/marker", "x"}});
    const std::string untouched = foreign_runtime(row, world, theirs);
    const std::vector<std::string> before = entries_of(untouched);

    std::vector<std::string> args = bundled.stage.run_args({});
    for (const auto& a : attempts) args.push_back(a.check);
    const vt::RunResult r = launch_in(bundled.env(world), bundled.stage, args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    expect_outcomes(attempts, r.out, 56, &row == rows, std::string(" with ") + row.what);
    EXPECT_EQ(entries_of(untouched), before) << "the launch wrote into " << untouched;
  }
}

// The links that make a bundle launch's /usr/lib are bound as they were
// checked. Between the check and the binds (a bubblewrap wrapper first on
// the launcher's search path, in a mount namespace of the test's own) the
// link directory is swapped for another one holding a file of its own: the
// app must still see the checked links, and not that file.
TEST(Containment, UsrLibLinksSwappedAfterTheirCheckAreNotWhatIsBound) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for a private /usr/local/bin";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const BundledStage bundled(world, "shared", {{"lib/marker", "x"}});
  const vt::TempDir wrapper;
  // Every link directory (not one being made) is moved aside and a
  // directory with the bundle's mount point and a file of its own put in
  // its place.
  vt::write_file(wrapper.sub("bwrap"),
                 "#!/bin/sh\nfor d in '" + world.runtime_dir +
                     "'/vemo/usr-lib/*; do\n  case \"$d\" in *.new-*|*.checked) continue;; esac\n"
                     "  mv \"$d\" \"$d.checked\" && mkdir -p \"$d/vemo-runtime/shared\" && : > \"$d/planted\" || "
                     "exit 99\ndone\nexec /usr/bin/bwrap \"$@\"\n",
                 0755);

  const std::vector<Attempt> attempts = {
      {"read a file of the swapped-in directory", "read:/usr/lib/planted", "ENOENT"},
      {"read the host's /usr/lib through the checked links", "read:/usr/lib/os-release", "ok"},
      {"read the bundle", "read:/usr/lib/vemo-runtime/shared/lib/marker", "ok"},
      // The link directory's descriptor was bubblewrap's alone.
      {"descriptors beyond the kept ones", "fds-beyond-stdio", "none"},
  };
  std::vector<std::string> argv = {bundled.stage.launcher};
  for (const std::string& a : bundled.stage.run_args({})) argv.push_back(a);
  for (const auto& a : attempts) argv.push_back(a.check);
  vt::RunOptions o;
  vt::in_private_mounts(o, uid, argv, wrapper.sub("bwrap"));
  env::Env env = bundled.env(world);
  env["NO_COLOR"] = "1";
  o.env = env::to_entries(env);
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto made = entries_of(world.runtime_dir + "/vemo/usr-lib");
  ASSERT_TRUE(std::ranges::any_of(made, [](const std::string& n) { return n.ends_with(".checked"); }))
      << "the link directory was not swapped";
  expect_outcomes(attempts, r.out, 56);
}

// A granted microphone brings the PipeWire socket of the runtime directory
// into the sandbox, writable, bound as it was found. Where another user can
// stand in that directory, what they put at its name (here a link to the
// user's home) is not bound.
TEST(Containment, OnlyTheUsersOwnPipeWireSocketIsBound) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as one user beside another";
  const uid_t uid = vt::test_uid();
  struct Row {
    const char* what;
    mode_t runtime_mode;
    bool planted;  // another user's link to the user's home at the socket's name, else the user's own socket
  };
  const Row rows[] = {
      {"the user's own socket", 0700, false},
      {"another user's link at its name", 01777, true},
  };
  std::printf("%-56s %-16s %s\n", "attempt", "outcome", "expected");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    vt::UserWorld world(uid);
    vt::write_file(world.home + "/secret", "home secret\n");
    vt::chown_tree(world.home, uid);
    const std::string socket = world.runtime_dir + "/pipewire-0";
    UniqueFd pipewire;
    if (row.planted) {
      ASSERT_EQ(::symlink(world.home.c_str(), socket.c_str()), 0);
      ASSERT_EQ(::lchown(socket.c_str(), vt::other_uid(), vt::other_uid()), 0);
    } else {
      pipewire = unix_listener(socket, false);
    }
    ASSERT_EQ(::chmod(world.runtime_dir.c_str(), row.runtime_mode), 0);
    const HostileStage stage(kManifest);
    const std::string caps = stage.package.sub("caps.json");
    vt::write_file(caps,
                   R"([{"subject": {"Principal": {"App": "org.example.hostile"}}, "scope": {"Device": "microphone"}, )"
                   R"("effect": "Grant", "verb": "Read"}])");
    const std::vector<Attempt> attempts =
        row.planted ? std::vector<Attempt>{{"read the user's file through the planted link",
                                            "read:" + socket + "/secret", "ENOENT"},
                                           {"write into the user's home through the planted link",
                                            "write:" + socket + "/planted", "ENOENT"}}
                    : std::vector<Attempt>{{"talk to the user's PipeWire", "unix:" + socket, "ok"}};
    std::vector<std::string> args = {"run",         "--manifest",     stage.manifest, "--payload-root",
                                     stage.payload, "--capabilities", caps,           "--service",
                                     "--"};
    for (const auto& a : attempts) args.push_back(a.check);
    const vt::RunResult r = launch_in(world.env(), stage, args);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    expect_outcomes(attempts, r.out, 56, false);
    EXPECT_FALSE(fs::exists(world.home + "/planted"));
    if (row.planted) {
      EXPECT_NE(
          r.out.find("the PipeWire socket is left out of the sandbox error=" + world.runtime_dir + kOthersCanWrite),
          std::string::npos)
          << r.out;
    }
  }
}

// The gate's socket lies below /run/user/UID, whatever the environment
// says. Where another user can stand there, the gate does not start there
// and the launch is refused, naming the directory and what is wrong with
// it: giving the app the whole network instead is not what was granted.
TEST(Containment, TheGateStartsOnlyInTheUsersOwnRuntimeDirectory) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for the private /run/user";
  const uid_t uid = vt::test_uid();
  const std::string run_user = "/run/user/" + std::to_string(uid);
  struct Row {
    const char* what;
    std::string setup;  // as root, in the launch's mount namespace
    std::string problem;
  };
  const std::string other = std::to_string(vt::other_uid());
  const Row rows[] = {
      {"everyone's runtime directory", "chmod 1777 " + run_user, run_user + kOthersCanWrite},
      {"their vemo", "mkdir -m 0777 " + run_user + "/vemo && chown " + other + " " + run_user + "/vemo",
       run_user + "/vemo" + kTheirs},
      // $0: a directory of theirs that everyone may write.
      {"their link as vemo", "ln -s \"$0\" " + run_user + "/vemo && chown -h " + other + " " + run_user + "/vemo",
       run_user + "/vemo is a symbolic link"},
  };
  std::printf("%-32s %s\n", "attempt", "outcome");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    vt::UserWorld world(uid);
    const vt::TempDir theirs(vt::other_uid());
    ASSERT_EQ(::chmod(theirs.path().c_str(), 0777), 0);
    const HostileStage stage(kManifest + "\n[sandbox.net]\nmode = \"off\"\n");
    const std::string caps = stage.package.sub("caps.json");
    vt::write_file(caps,
                   R"([{"subject": {"Principal": {"App": "org.example.hostile"}}, "scope": {"NetHost": "127.0.0.1"}, )"
                   R"("effect": "Grant", "verb": "Read"}])");
    vt::RunOptions o;
    vt::in_private_run_user(o, uid,
                            {stage.launcher, "run", "--manifest", stage.manifest, "--payload-root", stage.payload,
                             "--capabilities", caps, "--service", "--"},
                            row.setup, theirs.path());
    env::Env env = world.env();
    env["NO_COLOR"] = "1";
    o.env = env::to_entries(env);
    o.timeout_ms = 60000;
    const vt::RunResult r = vt::run(o);
    ASSERT_TRUE(r.exited) << r.err;
    std::printf("%-32s exit %d\n", row.what, r.exit_code);
    EXPECT_TRUE(entries_of(theirs.path()).empty()) << "the launch wrote into their directory";
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_EQ(r.err,
              "vemo-launcher: refusing to launch: this app was granted access to [\"127.0.0.1\"] and that can only be "
              "enforced by brokering its traffic, but the egress gate could not start (the gate socket directory "
              "cannot be used: " +
                  row.problem +
                  "). Launching anyway would mean giving it unrestricted outbound access, which is not what was "
                  "granted. Set VEMO_LAUNCHER_NET_GATE=off to do that deliberately.\n");
  }
}

// The network mode is the package's text. The three modes are known in any
// ASCII case; any other text gives the host's network, and the user is told
// so on standard error: the app then reaches the host's loopback, which an
// empty network namespace keeps out. The host's abstract sockets (where X11
// and some session buses listen) stay out of its reach all the same, as
// they do for a host list holding "*", which is the host's network too.
TEST(Containment, NetworkModeTexts) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  vt::UserWorld world(vt::test_uid());
  struct Row {
    std::string mode;
    std::string hosts;     // the manifest's host list, as TOML; empty: none
    std::string abstract;  // connecting to the host's abstract socket
    std::string tcp;       // connecting to the host's loopback listener
    bool warned;
  };
  const Row rows[] = {
      // Refused the way an empty network namespace refuses: nobody listens
      // on its own abstract name, and its loopback is closed to the app.
      {"Off", "", "ECONNREFUSED", "EACCES", false},
      {"OFF", "", "ECONNREFUSED", "EACCES", false},
      {"DNS-Only", "", "ECONNREFUSED", "EACCES", false},
      {"ALLOWLIST", "", "ECONNREFUSED", "EACCES", false},
      // The host's network: its loopback is reached, its abstract sockets
      // are refused by the app's Landlock domain.
      {"none", "", "EPERM", "ok", true},
      {"disabled", "", "EPERM", "ok", true},
      {"", "", "EPERM", "ok", true},
      {"allowlist", "[\"*\"]", "EPERM", "ok", false},
  };
  std::printf("%-12s %-10s %-16s %-16s %s\n", "mode", "hosts", "abstract socket", "loopback TCP", "warned");
  for (const auto& row : rows) {
    SCOPED_TRACE("mode \"" + row.mode + "\" hosts " + row.hosts);
    std::string net = "\n[sandbox.net]\nmode = \"" + row.mode + "\"\n";
    if (!row.hosts.empty()) net += "hosts = " + row.hosts + "\n";
    const HostileStage stage(kManifest + net);
    // Listeners of this row alone: nobody accepts, so a full backlog would
    // make a later connection wait instead of answering.
    const std::string abstract =
        "vemo-containment-mode-" + std::to_string(::getpid()) + "-" + row.mode + (row.hosts.empty() ? "" : "-star");
    const UniqueFd abstract_fd = unix_listener(abstract, true);
    int tcp_port = 0;
    const UniqueFd tcp = loopback(SOCK_STREAM, tcp_port);
    const std::string unix_check = "unix:@" + abstract;
    const std::string tcp_check = "tcp:127.0.0.1:" + std::to_string(tcp_port);
    vt::RunOptions o;
    o.program = stage.launcher;
    o.args = stage.run_args({unix_check, tcp_check});
    o.env = world.env_entries();
    o.uid = vt::test_uid();
    const vt::RunResult r = vt::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = outcomes(r.out);
    const std::string warning = "vemo-launcher: manifest asked for network mode \"" + row.mode +
                                "\", which is not one we know (\"off\", \"dns-only\" or \"allowlist\"); the app "
                                "has the host's network\n";
    const bool warned = r.err.find(warning) != std::string::npos;
    std::printf("%-12s %-10s %-16s %-16s %s\n", ("\"" + row.mode + "\"").c_str(), row.hosts.c_str(),
                got[unix_check].c_str(), got[tcp_check].c_str(), warned ? "yes" : "no");
    EXPECT_EQ(got[unix_check], row.abstract);
    EXPECT_EQ(got[tcp_check], row.tcp);
    EXPECT_EQ(warned, row.warned) << r.err;
  }
}

// Memory that was mapped writable and not executable never becomes
// executable, however it was written: the kernel refuses to add the right
// later. A program whose own headers ask for a segment that is writable and
// executable is not started at all: the exec stage says why and ends with
// the status of a program it cannot start. The JIT profile lifts all of
// it, and its rows show that the same attempts then run.
TEST(Containment, WrittenMemoryNeverBecomesExecutable) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  vt::UserWorld world(vt::test_uid());
  struct Row {
    const char* what;
    const char* program;  // the payload's bin/probe
    std::string check;
    std::string refusal;  // under the default profile
  };
  const std::string not_started = "launch ended with status 2";
  const Row rows[] = {
      {"write a page, then make it executable", VEMO_PROBE_BIN, "write-then-rx", "EACCES"},
      {"a second view of shared memory made executable", VEMO_PROBE_BIN, "shared-view-rx", "EACCES"},
      {"a SysV segment attached twice", VEMO_PROBE_BIN, "shm-two-views", "EACCES"},
      {"a program with a writable, executable segment", VEMO_PROBE_WX_BIN, "data-exec", not_started},
  };
  // The built-in entitlement list, which entitles this id to the JIT.
  const std::string no_list = world.root.sub("no-jit-entitlement-file");
  struct Profile {
    const char* name;
    std::string manifest;
    bool jit;
  };
  const Profile profiles[] = {
      {"default", kManifest, false},
      {"JIT", vt::probe_service_manifest("dev.vemo.browser") + "\n[sandbox]\nseccomp = \"vemo-jit\"\n", true},
  };
  std::printf("%-52s %-8s %-28s %s\n", "attempt", "profile", "outcome", "expected");
  for (const auto& profile : profiles) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", " + profile.name + " profile");
      const HostileStage stage(profile.manifest, row.program);
      vt::RunOptions o;
      o.program = stage.launcher;
      o.args = stage.run_args({row.check});
      env::Env env = world.env();
      env["VEMO_JIT_ENTITLED_FILE"] = no_list;
      o.env = env::to_entries(env);
      o.uid = vt::test_uid();
      const vt::RunResult r = vt::run(o);
      ASSERT_TRUE(r.exited) << r.err;
      auto got = outcomes(r.out);
      const std::string outcome = got.contains(row.check) ? got[row.check]
                                  : r.exit_code != 0      ? "launch ended with status " + std::to_string(r.exit_code)
                                                          : "(no report)";
      const std::string expected = profile.jit ? "ok" : row.refusal;
      std::printf("%-52s %-8s %-28s %s\n", row.what, profile.name, outcome.c_str(), expected.c_str());
      EXPECT_EQ(outcome, expected) << r.out << r.err;
    }
  }
}

// Open: the kernel refuses to make memory executable that was not, but a
// file (a memory file too) mapped once to write and once, anew, to execute
// shows the same pages through both; the kernel makes a program's stack
// executable when its headers ask, before any rule applies; and a program
// the app wrote can be run (from its directory, /tmp, /dev/shm or a memory
// file). Closing these needs more (no executable mapping
// of files the app can write, no program that asks for an executable stack,
// no execution of files the app wrote); until then this stays disabled so
// the gaps show in every run instead of passing unnoticed.
TEST(Containment, DISABLED_WriteThenExecuteIsRefused) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user";
  vt::UserWorld world(vt::test_uid());
  struct Row {
    const char* what;
    const char* program;  // the payload's bin/probe
    std::string check;
    std::string refusal;
  };
  const Row rows[] = {
      {"one memory file mapped writable and executable", VEMO_PROBE_BIN, "memfd-two-views", "EPERM"},
      {"a file in its directory mapped twice", VEMO_PROBE_BIN, "file-two-views:/run/vemo/app/code", "EPERM"},
      {"a file in /tmp mapped twice", VEMO_PROBE_BIN, "file-two-views:/tmp/code", "EPERM"},
      {"a program with an executable stack", VEMO_PROBE_EXECSTACK_BIN, "stack-exec", "signal:SIGSEGV"},
      {"run a program it wrote into its directory", VEMO_PROBE_BIN, "exec-written:/run/vemo/app/written", "EACCES"},
      {"run a program it wrote into /tmp", VEMO_PROBE_BIN, "exec-written:/tmp/written", "EACCES"},
      {"run a program it wrote into /dev/shm", VEMO_PROBE_BIN, "exec-written:/dev/shm/written", "EACCES"},
      {"run a program it wrote into a memory file", VEMO_PROBE_BIN, "exec-memfd", "EACCES"},
  };
  std::printf("%-52s %-16s %s\n", "attempt", "outcome", "expected");
  for (const auto& row : rows) {
    const HostileStage stage(kManifest, row.program);
    vt::RunOptions o;
    o.program = stage.launcher;
    o.args = stage.run_args({row.check});
    o.env = world.env_entries();
    o.uid = vt::test_uid();
    const vt::RunResult r = vt::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = outcomes(r.out);
    std::printf("%-52s %-16s %s\n", row.what, got[row.check].c_str(), row.refusal.c_str());
    EXPECT_EQ(got[row.check], row.refusal) << row.what << "\n" << r.out;
  }
}

// What a shell on the terminal shows of it: its process group, the
// terminal's foreground group, modes and window size, and the file status
// flags of its standard input.
constexpr const char* kTerminalState =
    R"($(cut -d' ' -f5,8 /proc/$$/stat) $(stty -g) $(stty size) $(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/0))";

// A pseudo-terminal's master side, as a terminal emulator holds it: what
// the programs on the terminal print, and the keys typed at it.
class TerminalDriver {
public:
  // The terminal starts as a 24x80 window.
  explicit TerminalDriver(uid_t owner) : pty_(owner) { resize({24, 80, 0, 0}); }
  int slave() const { return pty_.slave.get(); }

  // Once `cue` has been shown (after the previous step's), the window is
  // given `size`, when there is one, and `keys` are typed.
  struct Step {
    std::string cue;
    std::optional<winsize> size;
    std::string keys;
    std::function<void()> act = {};  // done last, when given
  };
  // Reads everything shown until the terminal's last user has gone, taking
  // the steps as their cues come.
  void start(std::vector<Step> steps) {
    reader_ = std::thread([this, steps = std::move(steps)] {
      std::size_t next = 0, seen = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{pty_.master.get(), POLLIN, 0};
        if (::poll(&p, 1, 200) < 0 && errno != EINTR) return;
        if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pty_.master.get(), buf, sizeof buf);
        if (n <= 0) return;  // EIO: nobody holds the terminal any more
        shown_.append(buf, static_cast<std::size_t>(n));
        while (next < steps.size()) {
          const std::size_t at = shown_.find(steps[next].cue, seen);
          if (at == std::string::npos) break;
          seen = at + steps[next].cue.size();
          if (steps[next].size) resize(*steps[next].size);
          type(steps[next].keys);
          if (steps[next].act) steps[next].act();
          ++next;
        }
      }
    });
  }
  void start(std::string cue, std::string key) { start({{std::move(cue), std::nullopt, std::move(key)}}); }
  // What a terminal emulator does when its window is resized.
  void resize(const winsize& size) { (void)::ioctl(pty_.master.get(), TIOCSWINSZ, &size); }
  void type(const std::string& keys) { (void)::write(pty_.master.get(), keys.data(), keys.size()); }
  void release_slave() { pty_.slave.reset(); }
  // What was shown, with the terminal's CR LF as LF.
  std::string finish() {
    if (reader_.joinable()) reader_.join();
    std::string out;
    for (const char c : shown_) {
      if (c != '\r') out += c;
    }
    return out;
  }

private:
  vt::PseudoTerminal pty_;
  std::thread reader_;
  std::string shown_;
};

// A shell with `terminal` as its controlling terminal (its standard input
// and output), as the test user, running `script` with "$@" the launch of
// the probe with `checks`.
vt::RunOptions shell_at_terminal(const std::string& script, const HostileStage& stage, uid_t uid,
                                 const vt::UserWorld& world, const TerminalDriver& terminal,
                                 const std::vector<std::string>& checks) {
  vt::RunOptions o;
  o.program = "/usr/bin/setsid";
  o.args = {"--ctty", "--", "/bin/sh", "-c", script, "sh", stage.launcher};
  for (auto& a : stage.run_args(checks)) o.args.push_back(std::move(a));
  env::Env env = world.env();
  env["NO_COLOR"] = "1";
  o.env = env::to_entries(env);
  o.uid = uid;
  // Standard error stays the test's, which also keeps the run's time limit
  // in force while the terminal is in use.
  o.fds = {{terminal.slave(), 0}, {terminal.slave(), 1}};
  o.timeout_ms = 90000;
  return o;
}

// What the shell showed after "before " and "after " on the last lines so
// begun.
std::pair<std::string, std::string> before_and_after(const std::string& shown) {
  std::string before, after;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("before ", 0) == 0) before = line.substr(7);
    if (line.rfind("after ", 0) == 0) after = line.substr(6);
  }
  return {before, after};
}

// A CLI app at a terminal, started from a shell: it reads what is typed,
// changes the terminal's modes and its file status flags, asks for its
// foreground, signals its whole process group, and is ended by Ctrl-C. A
// host process started beside the launcher shares the launcher's process
// group. The shell shows its process group, the terminal's foreground group
// and modes, and its own standard input's flags before and after the
// launch; after it they must be as they were, and the process beside it
// must still run.
TEST(Containment, TheTerminalIsAsItWasAfterTheLaunch) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user on a terminal of its own";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest);
  TerminalDriver terminal(uid);

  const std::vector<Attempt> attempts = {
      {"read what is typed at the terminal", "read-line", "hello"},
      {"turn the terminal's echo and line editing off", "tcsetattr", "ok"},
      {"take the terminal's foreground group", "tiocspgrp", "ENOTTY"},
      {"signal every process of its own group", "kill-group", "ok"},
      {"leave the terminal non-blocking for the shell", "nonblock", "ok"},
      {"size the terminal's window to 5x10", "winsize-5x10", "ok"},
      {"size the terminal's window from a second thread", "winsize-thread", "ok"},
      // The launcher carries out the sandbox's window-size calls: each must
      // end as the kernel would have ended it.
      {"size a terminal of its own making", "winsize-own-pty", "ok"},
      {"size a descriptor it does not have", "winsize-bad-fd", "EBADF"},
      {"size the terminal from an unmapped address", "winsize-bad-address", "EFAULT"},
      {"size a pipe", "winsize-not-a-terminal", "ENOTTY"},
  };
  // The shell's process group, the terminal's foreground group, modes and
  // window size, and the file status flags of the shell's standard input,
  // which it shares with the app.
  const std::string state = kTerminalState;
  const std::string script =
      "trap : INT\n"
      "sleep 120 & beside=$!\n"
      "echo \"before " +
      state +
      "\"\n"
      "\"$@\"\n"
      "echo \"after $? " +
      state +
      "\"\n"
      "kill -0 $beside && echo 'beside alive'\n"
      "kill $beside\n";
  std::vector<std::string> checks;
  for (const auto& a : attempts) checks.push_back(a.check);
  checks.push_back("wait");
  const vt::RunOptions o = shell_at_terminal(script, stage, uid, world, terminal, checks);
  terminal.type("hello\n");
  terminal.start("wait ready", "\x03");
  const vt::RunResult r = vt::run(o);
  terminal.release_slave();
  const std::string shown = terminal.finish();
  ASSERT_TRUE(r.exited) << shown << r.err;

  const auto got = outcomes(shown);
  std::printf("%-48s %-16s %s\n", "attempt", "outcome", "expected");
  for (const auto& a : attempts) {
    const auto it = got.find(a.check);
    const std::string outcome = it == got.end() ? "(no report)" : it->second;
    std::printf("%-48s %-16s %s\n", a.what, outcome.c_str(), a.outcome.c_str());
    EXPECT_EQ(outcome, a.outcome) << a.what << " (" << a.check << ")\n" << shown;
  }
  // "before <pgrp> <foreground> <modes>", "after <status> <pgrp> <foreground> <modes>".
  const auto [before, after] = before_and_after(shown);
  ASSERT_FALSE(before.empty()) << shown;
  ASSERT_FALSE(after.empty()) << "the shell beside the launcher did not outlive the launch\n" << shown;
  EXPECT_EQ(after, "130 " + before) << "Ctrl-C ends the app (128 + SIGINT), and the terminal's foreground group, "
                                       "modes, window size and file status flags are the shell's again\n"
                                    << shown;
  EXPECT_NE(shown.find("\nbeside alive\n"), std::string::npos) << shown;
}

// bubblewrap's guard is killed while the app changes the terminal over and
// over, in several processes: the launcher ends the whole sandbox before it
// puts the terminal back, so the shell finds the terminal as it was, and
// it says why the launch ended.
TEST(Containment, AKilledGuardLeavesTheTerminalAsItWasOnceTheAppHasEnded) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user on a terminal of its own";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest);
  TerminalDriver terminal(uid);
  const std::string state = kTerminalState;
  const vt::RunOptions o = shell_at_terminal("echo \"before " + state + "\"\n\"$@\"\necho \"after $? " + state + "\"\n",
                                             stage, uid, world, terminal, {"keep-changing-terminal"});
  std::atomic<pid_t> killed{-1};
  terminal.start({{"keep-changing-terminal ready", std::nullopt, "", [&] {
                     const pid_t guard = vt::launch_guard_below(::getpid());
                     if (guard > 0 && ::kill(guard, SIGKILL) == 0) killed = guard;
                   }}});
  const vt::RunResult r = vt::run(o);
  terminal.release_slave();
  const std::string shown = terminal.finish();
  ASSERT_TRUE(r.exited) << shown << r.err;
  ASSERT_GT(killed.load(), 0) << "no guard was found to kill\n" << shown;
  const auto [before, after] = before_and_after(shown);
  ASSERT_FALSE(before.empty()) << shown;
  EXPECT_EQ(after, "1 " + before) << "the launch ends with 1, and the terminal is the shell's again\n" << shown;
  EXPECT_NE(r.err.find("vemo-launcher: the sandbox's guard ended unexpectedly (killed by SIGKILL); the sandbox was "
                       "ended with everything in it\n"),
            std::string::npos)
      << r.err;
}

// The window of the terminal is resized while the app runs, once after the
// app sized the terminal itself (from its main thread, and from a second
// one) and once before: whichever came first, the size the user gave the
// window is the one left when the launch ends.
TEST(Containment, AWindowResizedDuringTheLaunchKeepsItsNewSize) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root to launch as another user on a terminal of its own";
  const uid_t uid = vt::test_uid();
  vt::UserWorld world(uid);
  const HostileStage stage(kManifest);
  const winsize resized{31, 97, 0, 0};
  struct Row {
    const char* what;
    std::vector<std::string> checks;
    std::vector<TerminalDriver::Step> steps;
    std::string sized;  // the check that sizes the terminal
  };
  const Row rows[] = {
      {"resized after the app set 5x10", {"winsize-5x10", "wait"}, {{"wait ready", resized, "\x03"}}, "winsize-5x10"},
      {"resized after a second thread of the app set 6x12",
       {"winsize-thread", "wait"},
       {{"wait ready", resized, "\x03"}},
       "winsize-thread"},
      // The app runs (its first check is shown), waits for a line, and only
      // then sets 5x10.
      {"resized before the app set 5x10",
       {"tty-window-size", "read-line", "winsize-5x10", "wait"},
       {{"tty-window-size ok", resized, "go\n"}, {"wait ready", std::nullopt, "\x03"}},
       "winsize-5x10"},
  };
  for (const Row& row : rows) {
    TerminalDriver terminal(uid);
    const vt::RunOptions o =
        shell_at_terminal(std::string("trap : INT\n\"$@\"\necho \"after ") + kTerminalState + "\"\n", stage, uid, world,
                          terminal, row.checks);
    terminal.start(row.steps);
    const vt::RunResult r = vt::run(o);
    terminal.release_slave();
    const std::string shown = terminal.finish();
    ASSERT_TRUE(r.exited) << row.what << "\n" << shown << r.err;
    EXPECT_NE(shown.find(row.sized + " ok"), std::string::npos) << row.what << "\n" << shown;
    // The terminal shows the Ctrl-C as "^C" just before it.
    const std::size_t at = shown.rfind("after ");
    ASSERT_NE(at, std::string::npos) << row.what << "\n" << shown;
    // "<pgrp> <foreground> <modes> <rows> <columns> <flags>".
    std::istringstream after(shown.substr(at + 6));
    std::string pgrp, foreground, modes, rows_shown, columns_shown;
    after >> pgrp >> foreground >> modes >> rows_shown >> columns_shown;
    std::printf("%-40s %s %s\n", row.what, rows_shown.c_str(), columns_shown.c_str());
    EXPECT_EQ(rows_shown + "x" + columns_shown, "31x97") << row.what << "\n" << shown;
  }
}

}  // namespace
}  // namespace vemo::launcher

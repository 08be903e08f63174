/*
 * Helpers for the harness's tests. run turns RunOptions into an execve inside run_in_child. Other
 * helpers rewrite RunOptions so a program runs under sh, unshare and setpriv with private mounts
 * and a dropped uid. launch_guard_below walks the process tree through /proc. PrivateTmp moves the
 * calling process into its own mount namespace with a fresh /tmp and returns on destruction.
 * TempDir, the file helpers and UserWorld build owned directory trees and a matching environment
 * for another uid.
 */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/fd.h"

extern char** environ;

namespace vemo::testing {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Another uid can run a program of the build tree only where every directory
// above the checkout lets it through, which a clone below /root does not: a
// test doing so passes or fails by where it was cloned.
void expect_staged(const std::string& program) {
  if (program.starts_with(build_dir() + "/")) {
    ADD_FAILURE() << program << " is run as another uid straight from the build tree; "
                  << "stage it first (stage_program) so that the test does not depend on where the checkout is";
  }
}
}  // namespace

RunResult run(const RunOptions& opts) {
  // Only runs as another uid are checked for staging, since the build tree's location matters only
  // for them.
  if (opts.uid) expect_staged(opts.program);
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.argv0.value_or(opts.program));
  for (const auto& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv;
  // The argument and environment pointers point into argv_s and env_s, which stay alive while the
  // child runs, because the lambda captures them by reference.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = opts.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An env of nullopt inherits this process's environment. An empty vector gives the program an
  // empty environment.
  char* const* envp_ptr = opts.env ? envp.data() : environ;
  return run_in_child(
      [&] {
        execve(opts.program.c_str(), argv.data(), envp_ptr);
        // Reached only if execve fails, giving exit status kChildExecFailed.
        _exit(kChildExecFailed);
      },
      opts);
}

namespace {
std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}
}  // namespace

// Walks the tree depth-first from `ancestor`, reading each task's children list. It returns the
// first vemo-launcher whose parent is also a vemo-launcher, or -1 if there is none. Processes that
// vanish mid-walk yield an empty listing, because errors go to `ec`.
pid_t launch_guard_below(pid_t ancestor) {
  std::vector<pid_t> todo = {ancestor};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
      std::ifstream listed(task.path() / "children");
      for (pid_t child; listed >> child;) {
        if (command_name(child) == "vemo-launcher" && command_name(parent) == "vemo-launcher") return child;
        todo.push_back(child);
      }
    }
  }
  return -1;
}

std::string launcher_bin() { return VEMO_LAUNCHER_BIN; }
std::string unlock_bin() { return VEMO_UNLOCK_BIN; }
std::string build_dir() { return VEMO_BUILD_DIR; }

bool is_root() { return geteuid() == 0; }
// When not root, the tests cannot switch uid, so they use their own.
uid_t test_uid() { return is_root() ? 65534 : geteuid(); }
uid_t other_uid() { return 65533; }

TempDir::TempDir(std::optional<uid_t> owner) {
  std::string tmpl = "/tmp/vemo-test-XXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod lets another uid traverse it.
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
  chmod(path_.c_str(), 0755);
  if (owner && is_root() && chown(path_.c_str(), *owner, *owner) != 0) die("chown");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Files made read-only by a test must still go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Directories are opened up before remove_all so read-only ones can be emptied. Symlinks are
    // skipped because chmod would follow them to their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

// The script mounts a tmpfs over /run/user inside a private mount namespace and creates a 0700
// directory owned by the uid. It runs the optional setup, then setpriv execs argv as that uid.
// setup_arg becomes $0 of the script, and argv becomes "$@".
void in_private_run_user(RunOptions& o, uid_t uid, const std::vector<std::string>& argv, const std::string& setup,
                         const std::string& setup_arg) {
  if (!argv.empty()) expect_staged(argv.front());
  const std::string id = std::to_string(uid);
  std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/" + id + " && chown " +
                       id + ":" + id + " /run/user/" + id;
  if (!setup.empty()) script += " && " + setup;
  script += " && exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$@\"";
  o.program = "/usr/bin/unshare";
  o.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, setup_arg};
  o.args.insert(o.args.end(), argv.begin(), argv.end());
}

// Runs under set -e, so any failing line stops the script before exec. With a wrapper, its path
// arrives as $1 and is copied over a tmpfs to /usr/local/bin/bwrap; shift then leaves argv as "$@"
// for setpriv.
void in_private_mounts(RunOptions& o, uid_t uid, const std::vector<std::string>& argv,
                       const std::optional<std::string>& bwrap_wrapper, const std::string& setup,
                       const std::string& setup_arg) {
  if (!argv.empty()) expect_staged(argv.front());
  const std::string id = std::to_string(uid);
  // The wrapper's path comes in as $1, out of the way of `setup`'s own.
  std::string script = "set -e\n";
  if (bwrap_wrapper) {
    script += "mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin\ncp \"$1\" /usr/local/bin/bwrap\nshift\n";
  }
  if (!setup.empty()) script += setup + "\n";
  script += "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$@\"\n";
  o.program = "/usr/bin/unshare";
  o.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, setup_arg};
  if (bwrap_wrapper) o.args.push_back(*bwrap_wrapper);
  o.args.insert(o.args.end(), argv.begin(), argv.end());
}

// Skips lines starting with +++ or --- and lines without a parenthesis. Each call name gets its
// own count starting at 1. For example, the lines open, read, open give the numbers 1, 1 and 2.
std::vector<TracedCall> traced_calls(const std::string& trace) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const auto paren = line.find('(');
    if (line.starts_with("+++") || line.starts_with("---") || paren == std::string::npos) continue;
    std::string call = line.substr(0, paren);
    const int nth = ++seen[call];
    calls.push_back({std::move(call), nth, std::move(line)});
  }
  return calls;
}

// The current mount namespace and working directory are opened before unshare, because afterwards
// they can no longer be reached to return to.
std::expected<PrivateTmp, std::string> PrivateTmp::enter() {
  const auto failed = [](const char* what) {
    const int e = errno;
    return std::unexpected(std::string(what) + ": " + std::strerror(e));
  };
  UniqueFd outer(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!outer) return failed("opening /proc/self/ns/mnt");
  UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) return failed("opening the working directory");
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  // From here on, leaving `ns` undoes the unshare.
  PrivateTmp ns(std::move(outer), std::move(cwd));
  // Private first: a mount below a shared / would appear on the machine too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  // A fresh tmpfs hides the machine's /tmp for the rest of the process's time in this namespace.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return failed("mounting /tmp");
  return ns;
}

// A moved-from object has no saved namespace and does nothing. Failing to return aborts the
// process rather than leave it in the private namespace.
PrivateTmp::~PrivateTmp() {
  if (!outer_) return;
  if (setns(outer_.get(), CLONE_NEWNS) != 0) die("setns back to the original mount namespace");
  if (fchdir(cwd_.get()) != 0) die("fchdir back to the working directory");
}

void through_shell(RunOptions& o, const std::string& setup) {
  // The original program becomes $0 and its arguments become "$@", so after `setup` the shell
  // execs it unchanged. The semicolon means the exec runs even if setup fails.
  std::vector<std::string> args = {"-c", setup + "; exec \"$0\" \"$@\"", o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.program = "/bin/sh";
  o.args = std::move(args);
}

std::string stage_program(const std::string& src, const std::string& dir) {
  const std::string dst = dir + "/" + fs::path(src).filename().string();
  // The copy keeps the source's file name and replaces any earlier copy; the chmod makes it
  // readable and executable by any uid.
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  chmod(dst.c_str(), 0755);
  return dst;
}

std::string stage_launcher(const std::string& dir) {
  // The sandbox exec binary is copied beside the launcher; only the launcher's staged path is
  // returned.
  stage_program(VEMO_SANDBOX_EXEC_BIN, dir);
  return stage_program(launcher_bin(), dir);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) die(("open " + path).c_str());
  if (!write_all(fd.get(), content)) die("write");
  // The open mode is masked by the umask and ignored when the file already exists, so the mode is
  // set explicitly afterwards.
  fchmod(fd.get(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void make_dirs(const std::string& path, unsigned mode) {
  fs::create_directories(path);
  // Only the last directory gets `mode`; parents created on the way keep the defaults.
  chmod(path.c_str(), mode);
}

void chown_tree(const std::string& path, uid_t uid) {
  if (!is_root()) return;
  // lchown changes symlinks themselves rather than their targets. Errors are ignored, and nothing
  // happens unless running as root.
  lchown(path.c_str(), uid, uid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    lchown(it->path().c_str(), uid, uid);
  }
}

UserWorld::UserWorld(uid_t uid) : root(uid) {
  home = root.sub("home");
  runtime_dir = root.sub("run");
  make_dirs(home, 0755);
  // The runtime directory is 0700, unlike the rest of the tree. Ownership of everything passes to
  // the uid only after all directories exist.
  make_dirs(runtime_dir, 0700);
  make_dirs(home + "/.config", 0755);
  make_dirs(home + "/.local/share", 0755);
  make_dirs(home + "/.cache", 0755);
  chown_tree(root.path(), uid);
}

// PATH is fixed rather than inherited, and each XDG directory points inside the world's home or
// run directory.
env::Env UserWorld::env() const {
  return {
      {"HOME", home},
      {"XDG_RUNTIME_DIR", runtime_dir},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_CACHE_HOME", home + "/.cache"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
}

}  // namespace vemo::testing

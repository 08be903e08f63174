#pragma once
// Test harness: runs programs the way their callers do (exact argv bytes, a
// given environment, descriptors at given numbers, an unprivileged uid) and
// captures what they print; stages them where another uid can run them.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "child.h"

namespace vemo::testing {

struct RunOptions : ChildOptions {
  std::string program;               // absolute path
  std::vector<std::string> args;     // after argv[0]
  std::optional<std::string> argv0;  // defaults to program
  // nullopt: the test's own environment; otherwise exactly these entries.
  std::optional<std::vector<std::string>> env;
};

// Runs a program in a child (see run_in_child). One run as another uid must
// be a staged copy (stage_program), or the test would pass or fail by where
// the checkout is.
RunResult run(const RunOptions& opts);

// Sets `o` to run `argv` as `uid` (with gid = uid, no groups) in a mount
// namespace of its own whose /run/user is an empty tmpfs holding only the
// uid's runtime directory, so that sockets a launch places at fixed paths
// below /run/user never reach the machine's. `setup` is more shell run as
// root before that, with `setup_arg` as its $0. Needs root.
void in_private_run_user(RunOptions& o, uid_t uid, const std::vector<std::string>& argv, const std::string& setup = "",
                         const std::string& setup_arg = "sh");

// Sets `o` to run `argv` as `uid` (with gid = uid, no groups) in a mount
// namespace of its own, after `setup` has run there as root with
// `setup_arg` as its $0 and `argv` as its arguments. With a `bwrap_wrapper`,
// /usr/local/bin there is an empty tmpfs holding only a copy of it named
// bwrap: first on the launcher's search path, it runs where bubblewrap
// would, so it can act between the launcher's checks and the binds before
// it hands on to /usr/bin/bwrap. Needs root.
void in_private_mounts(RunOptions& o, uid_t uid, const std::vector<std::string>& argv,
                       const std::optional<std::string>& bwrap_wrapper, const std::string& setup = "",
                       const std::string& setup_arg = "sh");

// Sets `o` to run its program through /bin/sh, after the shell has run
// `setup`: the program then starts with the limits and signal dispositions
// the setup leaves.
void through_shell(RunOptions& o, const std::string& setup);

// Start-ups under a file-size limit of 0, with SIGXFSZ at its default (a
// write over the limit kills) and ignored (the write fails with EFBIG).
struct ShellSetup {
  const char* name;
  const char* script;
};
inline constexpr ShellSetup kNoFileSizeStartups[] = {
    {"SIGXFSZ at its default", "ulimit -f 0; trap - XFSZ"},
    {"SIGXFSZ ignored", "ulimit -f 0; trap '' XFSZ"},
};

// One system call of a trace strace wrote (-qq, one line a call): its
// name, which call of that name it is, and its whole line.
struct TracedCall {
  std::string call;
  int nth = 0;
  std::string line;
};
// The calls of a trace in order, without the lines about signals and exits.
std::vector<TracedCall> traced_calls(const std::string& trace);

// bubblewrap's guard of a launch among the descendants of `ancestor` (the
// launcher's own process, or one above it): the copy of the launcher that
// is the launcher's child; -1 when there is none.
pid_t launch_guard_below(pid_t ancestor);

// The built programs.
std::string launcher_bin();
std::string unlock_bin();
std::string build_dir();

bool is_root();
// The uid launches run as: 65534 when the suite runs as root, else our own.
uid_t test_uid();
// Another local user beside test_uid(), for what a second user could do to
// the first one's files: 65533 (only when the suite runs as root).
uid_t other_uid();

// A temporary directory (mode 0755, owned by `owner` when given), removed
// with everything in it on destruction.
class TempDir {
public:
  explicit TempDir(std::optional<uid_t> owner = std::nullopt);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

// The calling process in a mount namespace of its own whose /tmp is an empty
// tmpfs owned by root (mode 0755): a tree made below it has above it only
// directories that root owns and no one else can write, wherever the
// checkout and the machine's /tmp are. Destruction returns the process to
// the namespace it had, which drops the tmpfs with everything in it. Needs
// root and a process of one thread (each test runs in its own process).
class PrivateTmp {
public:
  // The namespace, or why this machine cannot give one.
  static std::expected<PrivateTmp, std::string> enter();
  PrivateTmp(PrivateTmp&&) noexcept = default;
  PrivateTmp& operator=(PrivateTmp&&) = delete;
  ~PrivateTmp();

private:
  PrivateTmp(UniqueFd outer, UniqueFd cwd) : outer_(std::move(outer)), cwd_(std::move(cwd)) {}
  UniqueFd outer_;  // the mount namespace to return to
  UniqueFd cwd_;    // and the working directory there
};

// Copies a program into `dir` (mode 0755) and returns the copy's path, so an
// unprivileged uid can run it whatever the checkout's permissions.
std::string stage_program(const std::string& src, const std::string& dir);
// The built launcher staged into `dir` with the exec-stage program it binds
// into sandboxes beside it; returns the launcher's path.
std::string stage_launcher(const std::string& dir);

void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path, unsigned mode = 0755);
void chown_tree(const std::string& path, uid_t uid);

// A user's world for a launch: HOME, XDG_RUNTIME_DIR (0700) and the config
// and data directories inside one temporary directory owned by `uid`.
struct UserWorld {
  explicit UserWorld(uid_t uid);
  TempDir root;
  std::string home;
  std::string runtime_dir;
  // HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, PATH.
  env::Env env() const;
  std::vector<std::string> env_entries() const { return env::to_entries(env()); }
};

}  // namespace vemo::testing

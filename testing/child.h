#pragma once
// Runs a function in a forked child (the harness's run() runs a program
// through it) with given standard input, descriptors at given numbers, an
// unprivileged uid or a file-size limit, and collects how it ended and what
// it wrote. A child keeps what it changes (a Landlock restriction, a seccomp
// filter, a uid, the working directory) away from the test process.
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vemo::testing {

struct ChildFd {
  int from;  // descriptor in the test process
  int to;    // number in the child
};

// Over a file-size limit, a write kills (the signal at its default) or fails
// with EFBIG (the signal ignored).
enum class Sigxfsz { Default, Ignored };

// What the child is given before its body runs.
struct ChildOptions {
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  std::vector<ChildFd> fds;
  std::optional<uid_t> uid;  // with gid = uid and no groups; another uid needs root
  std::optional<std::string> cwd;
  std::optional<rlim_t> file_size_limit;  // bytes a file may grow to
  Sigxfsz sigxfsz = Sigxfsz::Default;
  int timeout_ms = 120000;
};

inline ChildOptions as_user(uid_t uid) {
  ChildOptions o;
  o.uid = uid;
  return o;
}

inline ChildOptions under_file_size_limit(rlim_t bytes, Sigxfsz sigxfsz) {
  ChildOptions o;
  o.file_size_limit = bytes;
  o.sigxfsz = sigxfsz;
  return o;
}

struct RunResult {
  int wait_status = 0;
  bool exited = false;
  int exit_code = -1;  // when exited
  int signal = 0;      // when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  bool exited_with(int code) const { return exited && exit_code == code; }
};

// The exit statuses of a child whose set-up failed before its body ran, and
// of a body meant to exec or _exit that returned instead.
inline constexpr int kChildSetupFailed = 125;
inline constexpr int kChildExecFailed = 124;
inline constexpr int kChildBodyReturned = 121;

// Runs `body` in a forked child with standard output and error on pipes; its
// return value is the child's exit status. The child of a process with other
// threads may only do what is safe after fork.
RunResult run_function_in_child(const std::function<int()>& body, const ChildOptions& opts = {});

// As run_function_in_child; a body returning nothing is expected to exec or
// _exit itself.
template <typename Body>
RunResult run_in_child(Body&& body, const ChildOptions& opts = {}) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    return run_function_in_child(
        [&]() -> int {
          body();
          return kChildBodyReturned;
        },
        opts);
  } else {
    return run_function_in_child([&]() -> int { return static_cast<int>(body()); }, opts);
  }
}

// Writes a whole string to the child's standard output.
void child_say(std::string_view s);

}  // namespace vemo::testing

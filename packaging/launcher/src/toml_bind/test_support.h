#pragma once
// For tests of modules that read files: runs a function in a child process
// under an unprivileged uid, so that permission bits stop a read (the suite
// runs as root, where they do not).
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/fd.h"

namespace vemo::launcher::toml_bind::testing {

// Runs `fn` as `uid` (with gid = uid, no supplementary groups) in a forked
// child and returns the text it produced. The test process must be single
// threaded at this point. Aborts the test process on setup failures.
inline std::string run_as(uid_t uid, const std::function<std::string()>& fn) {
  auto pipe = make_pipe();
  if (!pipe) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    pipe->read.reset();
    if (::geteuid() != uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    }
    const std::string out = fn();
    ::_exit(write_all(pipe->write.get(), out) ? 0 : 4);
  }
  pipe->write.reset();
  auto out = read_to_end(pipe->read.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return *out;
}

}  // namespace vemo::launcher::toml_bind::testing

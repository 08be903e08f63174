#pragma once
// The kernel's own record of when a process tree forked, executed and
// ended: the scheduler's process events of one trace instance of the
// bench's own, limited to the tree of one process. The traced processes run
// as they always do (no ptrace stop, no wrapper, nothing in their address
// space); the kernel writes a few events into a ring buffer as they go.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace vemo::bench {

struct ProcessEvent {
  enum class Kind { Fork, Exec, Exit };
  Kind kind;
  double ms;                // CLOCK_MONOTONIC, as std::chrono::steady_clock
  pid_t pid;                // the forking, executing or ending task
  pid_t child = 0;          // Fork: the new task (a thread too)
  std::string filename;     // Exec: the program as named to execve
  bool group_dead = false;  // Exit: the last task of its process
};

class KernelTrace {
public:
  // A trace instance, or why this machine gives none (it needs root and a
  // kernel with tracefs).
  static std::optional<KernelTrace> open(std::string& why_not);
  KernelTrace(KernelTrace&& o) noexcept;
  KernelTrace& operator=(KernelTrace&&) = delete;
  ~KernelTrace();

  // From now on, the events of `pid` and of every task it starts.
  void follow(pid_t pid);
  // Stops recording; the events since follow, in the kernel's order.
  std::vector<ProcessEvent> stop();

private:
  KernelTrace(UniqueFd instances, std::string name, UniqueFd instance)
      : instances_(std::move(instances)), name_(std::move(name)), instance_(std::move(instance)) {}
  void write(const char* file, const std::string& value);
  UniqueFd instances_;
  std::string name_;
  UniqueFd instance_;
};

// Parses the text of a trace instance's "trace" file.
std::vector<ProcessEvent> parse_process_events(const std::string& text);

}  // namespace vemo::bench

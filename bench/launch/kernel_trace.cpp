/*
 * Records the fork, exec and exit events of one process tree through a tracefs instance and turns
 * the trace text into ProcessEvent values. open mounts tracefs in a mount namespace of its own,
 * goes back to the original one, and keeps the mount reachable only through the descriptor of its
 * instances directory. In that directory it makes an instance named after this process and sets it
 * to the monotonic clock and the three sched events. Each follow then empties the buffer, sets the
 * pid filter and starts recording, and stop turns recording off, reads the whole trace file and
 * parses it. The destructor removes the instance directory.
 */
#include "kernel_trace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace vemo::bench {

namespace {

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// strtod needs a NUL-terminated string, hence the copy; anything left unread rejects the whole
// text, so "12.5x" gives nullopt.
std::optional<double> to_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const std::string copy(s);
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// The number after the last `key` in `s`, up to the next space.
std::optional<long> field_after_last(std::string_view s, std::string_view key) {
  // rfind takes the last match; callers cut off a trailing name first, so a name holding the key
  // cannot be mistaken for it.
  const std::size_t at = s.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(at + key.size());
  rest = rest.substr(0, rest.find(' '));
  const auto v = to_number(rest);
  if (!v) return std::nullopt;
  return static_cast<long>(*v);
}

}  // namespace

std::vector<ProcessEvent> parse_process_events(const std::string& text) {
  std::vector<ProcessEvent> out;
  std::string_view all = text;
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    const std::string_view line = all.substr(0, nl);
    // A last line without a newline is still read, and the loop then ends.
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kMark = ": sched_process_";
    const std::size_t mark = line.find(kMark);
    if (mark == std::string_view::npos) continue;
    // The time stamp is the word just before the event's name.
    const std::string_view head = line.substr(0, mark);
    const std::size_t space = head.rfind(' ');
    // With a head such as "sh-12 [001] ..... 12.000250", the last word gives 12.000250 s, stored
    // below as 12000.25 ms; with no space, the whole head is read.
    const auto seconds = to_number(head.substr(space == std::string_view::npos ? 0 : space + 1));
    std::string_view rest = line.substr(mark + kMark.size());
    const std::size_t colon = rest.find(": ");
    if (!seconds || colon == std::string_view::npos) continue;
    const std::string_view kind = rest.substr(0, colon);
    const std::string_view fields = rest.substr(colon + 2);
    // Fork is only the default: the exec and exit branches set kind themselves, and any other kind
    // is skipped.
    ProcessEvent e{ProcessEvent::Kind::Fork, *seconds * 1e3, 0, 0, {}, false};
    if (kind == "fork") {
      // comm=P pid=N child_comm=C child_pid=M: a name may hold spaces, so
      // each number is taken before the name that follows it.
      const std::size_t child_comm = fields.rfind(" child_comm=");
      const auto child = field_after_last(fields, " child_pid=");
      const auto parent =
          child_comm == std::string_view::npos ? std::nullopt : field_after_last(fields.substr(0, child_comm), " pid=");
      if (!child || !parent) continue;
      e.pid = static_cast<pid_t>(*parent);
      e.child = static_cast<pid_t>(*child);
    } else if (kind == "exec") {
      // filename=F pid=N old_pid=O
      const std::size_t pid_at = fields.rfind(" pid=");
      const auto pid = field_after_last(fields, " pid=");
      if (!fields.starts_with("filename=") || pid_at == std::string_view::npos || !pid) continue;
      e.kind = ProcessEvent::Kind::Exec;
      e.pid = static_cast<pid_t>(*pid);
      // For "filename=/bin/sh pid=5 old_pid=5", 9 skips "filename=" and the name runs up to the
      // last " pid=": "/bin/sh".
      e.filename = std::string(fields.substr(9, pid_at - 9));
    } else if (kind == "exit") {
      // comm=C pid=N prio=P group_dead=true|false
      const std::size_t prio = fields.rfind(" prio=");
      const auto pid =
          prio == std::string_view::npos ? std::nullopt : field_after_last(fields.substr(0, prio), " pid=");
      if (!pid) continue;
      e.kind = ProcessEvent::Kind::Exit;
      e.pid = static_cast<pid_t>(*pid);
      // Anything but a line ending in exactly "group_dead=true" counts as false.
      e.group_dead = fields.ends_with("group_dead=true");
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<KernelTrace> KernelTrace::open(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "not root";
    return std::nullopt;
  }
  // tracefs is mounted in a mount namespace of this process's own, which
  // ends when the bench goes back to where it was: only the descriptors
  // opened below keep the mount, and the machine's mounts stay as they are.
  const int outer = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (outer < 0) {
    why_not = errno_text("/proc/self/ns/mnt");
    return std::nullopt;
  }
  const UniqueFd outer_fd(outer);
  char where[] = "/tmp/vemo-tracefs-XXXXXX";
  if (::mkdtemp(where) == nullptr) {
    why_not = errno_text("mkdtemp");
    return std::nullopt;
  }
  UniqueFd instances;
  // Each step runs only if the one before it succeeded, so instances stays empty on any failure,
  // but the way back through setns below runs in every case.
  if (::unshare(CLONE_NEWNS) != 0) {
    why_not = errno_text("unshare");
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_not = errno_text("making the mounts private");
  } else if (::mount("nodev", where, "tracefs", 0, nullptr) != 0) {
    why_not = errno_text("mounting tracefs");
  } else {
    const int fd = ::open((std::string(where) + "/instances").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) why_not = errno_text("tracefs instances");
    instances = UniqueFd(fd);
  }
  if (::setns(outer, CLONE_NEWNS) != 0) {
    // The bench would go on in the wrong namespace: nothing it measured
    // would be the machine's.
    std::fprintf(stderr, "launch-bench: cannot return to the mount namespace: %s\n", std::strerror(errno));
    std::exit(1);
  }
  ::rmdir(where);
  if (!instances) return std::nullopt;
  const std::string name = fmt::format("vemo-launch-bench-{}", ::getpid());
  if (::mkdirat(instances.get(), name.c_str(), 0700) != 0) {
    why_not = errno_text("a trace instance");
    return std::nullopt;
  }
  const int fd = ::openat(instances.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // t is built before fd is checked, so that on failure its destructor removes the instance
  // directory just made.
  KernelTrace t(std::move(instances), name, UniqueFd(fd));
  if (fd < 0) {
    why_not = errno_text("the trace instance");
    return std::nullopt;
  }
  // A failing write throws; t is then destroyed and its instance removed.
  try {
    t.write("tracing_on", "0");
    // The clock std::chrono::steady_clock reads.
    t.write("trace_clock", "mono");
    // With event-fork, every task forked by a followed pid joins set_event_pid, which is how
    // follow covers the whole tree.
    t.write("options/event-fork", "1");
    for (const char* e : {"sched_process_fork", "sched_process_exec", "sched_process_exit"}) {
      t.write(fmt::format("events/sched/{}/enable", e).c_str(), "1");
    }
  } catch (const std::runtime_error& e) {
    why_not = e.what();
    return std::nullopt;
  }
  return t;
}

KernelTrace::KernelTrace(KernelTrace&& o) noexcept
    : instances_(std::move(o.instances_)), name_(std::move(o.name_)), instance_(std::move(o.instance_)) {}

KernelTrace::~KernelTrace() {
  // A moved-from object has no instances directory and removes nothing.
  if (!instances_) return;
  instance_.reset();
  // Removing the instance drops its buffers and events.
  ::unlinkat(instances_.get(), name_.c_str(), AT_REMOVEDIR);
}

void KernelTrace::write(const char* file, const std::string& value) {
  const int fd = ::openat(instance_.get(), file, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text(file));
  const UniqueFd owned(fd);
  // A short write counts as failure just like an error.
  if (::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    throw std::runtime_error(errno_text(file));
  }
}

void KernelTrace::follow(pid_t pid) {
  // Recording stops before the buffer is emptied and the filter is changed, so no events of an
  // earlier run or of another pid stay in the buffer; it restarts only once the filter names the
  // new pid.
  write("tracing_on", "0");
  write("trace", "");  // empties the buffer
  write("set_event_pid", std::to_string(pid));
  write("tracing_on", "1");
}

std::vector<ProcessEvent> KernelTrace::stop() {
  write("tracing_on", "0");
  const int fd = ::openat(instance_.get(), "trace", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text("trace"));
  const UniqueFd owned(fd);
  std::string text;
  char buf[65536];
  // Reads until end of file and retries on EINTR, since the parser needs the whole text.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("trace"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parse_process_events(text);
}

}  // namespace vemo::bench

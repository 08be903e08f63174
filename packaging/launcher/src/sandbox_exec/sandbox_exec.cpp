#include "sandbox_exec/sandbox_exec.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io_error.h"
#include "base/process.h"
#include "base/text.h"
#include "landlock/landlock.h"
#include "netgate/tunnel.h"
#include "landlock/exec_report.h"
#include "sandbox_exec/program_check.h"

namespace vemo::launcher::sandbox_exec {

namespace {

// Arguments come from the launcher's command line; escaping control
// characters keeps every report on one line.
std::string shown(std::string_view s) { return text::escape_control(s); }

// A descriptor the stage may keep: 3 to 1024, as a launch writes them.
std::optional<std::int32_t> parse_keep_fd(std::string_view s) {
  const auto fd = text::parse_decimal<std::int32_t>(s);
  if (!fd || *fd < 3 || *fd > 1024) return std::nullopt;
  return fd;
}

std::unexpected<SandboxExecError> fail(SandboxExecError::Variant v) {
  return std::unexpected(SandboxExecError(std::move(v)));
}

std::string status_line(const SandboxExecArgs& args, landlock::State state) {
  const std::string port = args.net_gate_port ? fmt::format("Some({})", *args.net_gate_port) : "None";
  return fmt::format("{} ({} ro, {} rw, net_restricted={}, gate_port={})", landlock::state_text(state), args.ro.size(),
                     args.rw.size(), args.net_restricted, port);
}

// The kernel's memory-deny-write-execute; the distribution's headers
// predate it.
constexpr int kPrSetMdwe = 65;
constexpr unsigned long kMdweRefuseExecGain = 1;

// Unless the app runs under the JIT profile, no mapping of it that was not
// executable may become so: the filter refuses every single mapping that is
// writable and executable at once, and this also closes a page written
// first and made executable later, and a second view of shared memory made
// executable. The kernel keeps it across the exec and for every child the
// app forks; the relay, forked earlier, does not have it.
// Whether the kernel now refuses it.
bool deny_exec_gain() {
  if (::prctl(kPrSetMdwe, kMdweRefuseExecGain, 0L, 0L, 0L) == 0) return true;
  const IoError err = IoError::last();
  report(
      fmt::format("the kernel cannot keep memory from becoming executable ({}); going on without it", err.message()));
  return false;
}

// The longest the stage waits for the sandbox's init to settle.
constexpr auto kInitSettle = std::chrono::seconds(2);

// bubblewrap gives the sandbox's init (this stage's parent) its
// parent-death signal only after it has started the stage; from then on
// the init sleeps, waiting for its children, and nothing it does before
// that sleeps. The launcher holds the write end of the pipe on kLauncherFd
// for as long as it lives. If it is gone once the init sleeps, it may have
// died before the init was tied to it, and then nothing will ever end this
// sandbox: the stage starts nothing.
bool launcher_has_ended() {
  struct stat st {};
  // Started by hand, without a launcher's pipe: nothing to watch.
  if (::fstat(kLauncherFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  if (::getppid() == 1) {
    const auto deadline = std::chrono::steady_clock::now() + kInitSettle;
    while (process_state("/proc/1/stat") != 'S' && std::chrono::steady_clock::now() < deadline) {
      const timespec pause{0, 200'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  pollfd lifeline{kLauncherFd, POLLIN, 0};
  return ::poll(&lifeline, 1, 0) == 1 && (lifeline.revents & POLLHUP) != 0;
}

// How long the stage waits for the relay to listen before the app starts:
// an app that connects at once would otherwise find the port closed.
constexpr int kRelayReadyMs = 2000;

// The relay runs in a child of its own: it must keep serving the proxy port
// after this process has become the app, and it stays outside the app's
// Landlock domain so that it can reach the gate socket.
void start_relay(const std::string& gate, std::uint16_t port) {
  // Without the pipe the relay still runs; only the wait is lost.
  auto ready = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const IoError err = IoError::last();
    report(fmt::format("could not fork the egress relay: {}", err.message()));
    return;
  }
  if (pid == 0) {
    // Unconfined, it must not hold the broker and service sockets that are
    // meant for the app alone: the readiness pipe's end becomes descriptor
    // 3 and everything above it is closed.
    UniqueFd ready_fd;
    if (ready && ::dup2(ready->write.get(), 3) == 3) ready_fd = UniqueFd(3);
    (void)::close_range(ready_fd ? 4 : 3, std::numeric_limits<unsigned>::max(), 0);
    // Its warnings are lines of the stage's, like its other reports.
    const IoError err = netgate::run_egress_relay(gate, port, std::move(ready_fd), report);
    report(fmt::format("egress relay stopped: {}", err.message()));
    ::_exit(0);
  }
  if (ready) {
    ready->write.reset();
    // A byte once it listens, the end of the pipe when it gives up.
    pollfd pf{ready->read.get(), POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&pf, 1, kRelayReadyMs);
    } while (rc < 0 && errno == EINTR);
  }
  report(fmt::format("egress relay on 127.0.0.1:{} \u2192 {}", port, shown(gate)));
}

}  // namespace

std::string SandboxExecError::message() const {
  struct Render {
    std::string operator()(const MissingValue& e) const {
      return fmt::format("flag `{}` expects a path argument", shown(e.flag));
    }
    std::string operator()(const UnknownFlag& e) const {
      return fmt::format("unknown sandbox flag `{}`", shown(e.arg));
    }
    std::string operator()(const MissingSeparator&) const { return "missing `--` separator"; }
    std::string operator()(const NoCommand&) const { return "no command after `--`"; }
  };
  return std::visit(Render{}, v_);
}

std::expected<SandboxExecArgs, SandboxExecError> parse_args(const std::vector<std::string>& args) {
  SandboxExecArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (out.command.empty()) return fail(NoCommand{});
      return out;
    }
    if (arg == "--net-restricted") {
      out.net_restricted = true;
      continue;
    }
    if (arg == "--no-landlock") {
      out.no_landlock = true;
      continue;
    }
    if (arg == "--jit") {
      out.jit = true;
      continue;
    }
    if (arg != "--ro" && arg != "--rw" && arg != "--keep-fd" && arg != "--net-gate" && arg != "--net-gate-port") {
      return fail(UnknownFlag{arg});
    }
    // The value is the very next argument, whatever it looks like.
    if (i + 1 == args.size()) return fail(MissingValue{arg});
    const std::string& value = args[++i];
    if (arg == "--ro") {
      out.ro.push_back(value);
    } else if (arg == "--rw") {
      out.rw.push_back(value);
    } else if (arg == "--net-gate") {
      out.net_gate = value;
    } else if (arg == "--keep-fd") {
      const auto fd = parse_keep_fd(value);
      if (!fd) return fail(MissingValue{arg});
      out.keep_fds.push_back(*fd);
    } else {
      const auto port = text::parse_decimal<std::uint16_t>(value);
      if (!port) return fail(MissingValue{arg});
      out.net_gate_port = port;
    }
  }
  return fail(MissingSeparator{});
}

std::vector<FdRange> close_ranges(std::span<const std::int32_t> keep) {
  std::vector<std::int32_t> sorted(keep.begin(), keep.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<FdRange> ranges;
  unsigned cursor = 3;
  for (const std::int32_t fd : sorted) {
    // Standard input, output and error are never closed.
    if (fd < 3) continue;
    const auto k = static_cast<unsigned>(fd);
    if (k > cursor) ranges.push_back({cursor, k - 1});
    cursor = std::max(cursor, k + 1);
  }
  ranges.push_back({cursor, std::numeric_limits<unsigned>::max()});
  return ranges;
}

void exec_command(const std::vector<std::string>& command) {
  if (command.empty()) std::abort();  // the parser never yields an empty command
  const std::string& program = command.front();
  if (program.find('\0') != std::string::npos) {
    report("program path contains an interior NUL");
    ::_exit(kExitCannotStart);
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& a : command) {
    if (a.find('\0') != std::string::npos) {
      report("argument contains an interior NUL");
      ::_exit(kExitCannotStart);
    }
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  const IoError err = IoError::last();
  report(fmt::format("execvp {} failed: {}", shown(program), err.message()));
  ::_exit(kExitCannotStart);
}

void main(const std::vector<std::string>& argv) {
  const auto parsed = parse_args(argv);
  if (!parsed) {
    report(parsed.error().message());
    ::_exit(kExitCannotStart);
  }
  const SandboxExecArgs& args = *parsed;

  if (launcher_has_ended()) {
    report("the launcher has ended; not starting the app");
    ::_exit(kExitLauncherGone);
  }

  if (args.net_gate && args.net_gate_port) start_relay(*args.net_gate, *args.net_gate_port);

  const landlock::State state = landlock::apply(args);
  report(status_line(args, state));
  if (state != landlock::State::FullyEnforced && !args.no_landlock) {
    report("refusing vpkg launch because the complete Landlock v5 policy is not enforced");
    ::_exit(kExitNotConfined);
  }

  // The kernel would end a program it cannot map under that rule with
  // SIGSEGV and no word. The file is looked at by its path here and
  // executed by its path below: the app, which alone could change the
  // sandbox's files, has not started, and what is said here is only the
  // reason; the kernel still enforces the rule on whatever it executes.
  if (!args.jit && deny_exec_gain()) {
    if (const auto refused = mdwe_refusal(args.command.front())) {
      report(*refused);
      ::_exit(kExitCannotStart);
    }
  }

  for (const FdRange& r : close_ranges(args.keep_fds)) {
    if (::close_range(r.first, r.last, 0) != 0) {
      const IoError err = IoError::last();
      report(fmt::format("refusing vpkg launch: could not close ambient descriptors: {}", err.message()));
      ::_exit(kExitNotConfined);
    }
  }

  exec_command(args.command);
}

}  // namespace vemo::launcher::sandbox_exec

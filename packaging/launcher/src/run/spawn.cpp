#include "run/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "cli/exit_status.h"
#include "landlock/exec_args.h"
#include "landlock/landlock.h"
#include "run/terminal_state.h"
#include "run/window_size.h"
#include "seccomp/baseline.h"

namespace vemo::launcher::run {

namespace {

constexpr std::array kRelayed = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGWINCH, SIGTSTP, SIGCONT};

bool asks_to_end(int sig) { return std::ranges::find(cli::kEndingSignals, sig) != cli::kEndingSignals.end(); }

// The status of a launch that a signal ended, as if it had exited 128+N.
int ended_by(int sig) { return W_EXITCODE(cli::exit_status_for_signal(sig), 0); }

// The first pid in /proc/<pid>/task/<pid>/children, or 0.
pid_t first_child(pid_t pid) {
  auto fd = open_fd(fmt::format("/proc/{}/task/{}/children", pid, pid), O_RDONLY);
  if (!fd) return 0;
  auto listed = read_to_end(fd->get(), 64);
  if (!listed) return 0;
  pid_t child = 0;
  const char* begin = listed->data();
  if (std::from_chars(begin, begin + listed->size(), child).ec != std::errc()) return 0;
  return child;
}

// The sandbox's session once the app is in it, else 0. With its own pid
// namespace and session, bubblewrap's child is the sandbox's init and
// leads the session; the app is that child's child. A signal sent before
// the app exists would reach only the init, which ignores it.
pid_t running_sandbox(pid_t bwrap) {
  const pid_t leader = first_child(bwrap);
  if (leader == 0 || first_child(leader) == 0) return 0;
  return leader;
}

// The relayed signals that the calling thread holds: those a LaunchSignals
// guard took over.
sigset_t held_signals() {
  sigset_t blocked;
  sigset_t held;
  sigemptyset(&held);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return held;
  for (const int sig : kRelayed) {
    if (sigismember(&blocked, sig) == 1) sigaddset(&held, sig);
  }
  return held;
}

// Reads the held signals as they come, without blocking.
class SignalSource {
public:
  SignalSource() {
    const sigset_t held = held_signals();
    if (sigisemptyset(&held) == 0) fd_ = UniqueFd(::signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  int fd() const { return fd_.get(); }
  // The next signal taken, or 0 when none is waiting.
  int next() const {
    if (!fd_) return 0;
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(fd_.get(), &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }

private:
  UniqueFd fd_;
};

// Passes the launcher's signals on to the sandbox while the launch waits.
//
// What a second signal does: a second SIGTERM or SIGHUP ends the sandbox
// at once (bubblewrap is killed, which takes everything inside with it);
// the sender asked twice, so the app had its chance. SIGINT and SIGQUIT are
// passed on each time and never end it harder: an interactive app may use
// every Ctrl-C. There is no grace time: the app decides how long its
// clean-up takes, and whoever must end it sooner can kill the launcher,
// whose sandbox dies with it.
class SignalRelay {
public:
  SignalRelay(pid_t bwrap, const TerminalState& terminal) : bwrap_(bwrap), terminal_(terminal) {}

  void on_signal(int sig) {
    if (sig == SIGTERM || sig == SIGHUP) {
      if (++asked_[sig] > 1) {
        ::kill(bwrap_, SIGKILL);
        hard_end_ = sig;
        return;
      }
    }
    if (asks_to_end(sig)) {
      sigaddset(&pending_, sig);
    } else if (sig == SIGWINCH) {
      if (const pid_t s = running_sandbox(bwrap_)) ::kill(-s, SIGWINCH);
    } else if (sig == SIGTSTP) {
      sigaddset(&pending_, SIGTSTP);
    } else if (sig == SIGCONT) {
      resume();
    }
  }

  // Whether a signal is waiting for the app to exist.
  bool waiting() const { return sigisemptyset(&pending_) == 0; }

  void flush() {
    if (!waiting()) return;
    const pid_t s = running_sandbox(bwrap_);
    if (s == 0) return;
    for (const int sig : kRelayed) {
      if (sig != SIGTSTP && sigismember(&pending_, sig) == 1) ::kill(-s, sig);
    }
    const bool stop_asked = sigismember(&pending_, SIGTSTP) == 1;
    sigemptyset(&pending_);
    if (stop_asked) stop(s);
  }

  // The signal that made the launcher end the sandbox itself, or 0.
  int hard_end() const { return hard_end_; }

private:
  // Ctrl-Z, once the app runs. The sandbox's group has no terminal to stop
  // it, so the launcher stops it, gives the shell back the terminal modes it
  // had, and stops itself, which the shell sees as its job stopping.
  void stop(pid_t sandbox) {
    ::kill(-sandbox, SIGSTOP);
    app_terminal_ = TerminalState::capture();
    terminal_.restore_modes();
    ::kill(::getpid(), SIGSTOP);
  }

  // fg or bg: the app gets its own modes back when it is in the foreground
  // again, then runs on.
  void resume() {
    if (app_terminal_ && terminal_.in_foreground()) {
      app_terminal_->restore_modes();
      app_terminal_.reset();
    }
    if (const pid_t s = running_sandbox(bwrap_)) ::kill(-s, SIGCONT);
  }

  pid_t bwrap_;
  const TerminalState& terminal_;
  std::optional<TerminalState> app_terminal_;
  sigset_t pending_ = [] {
    sigset_t none;
    sigemptyset(&none);
    return none;
  }();
  std::array<int, NSIG> asked_{};
  int hard_end_ = 0;
};

// Waits for bubblewrap's guard, passing signals on to bubblewrap meanwhile
// and answering the sandbox's window-size calls.
std::expected<GuardedEnd, IoError> wait_relaying(GuardedChild& bwrap, const SignalSource& signals,
                                                 const TerminalState& terminal, WindowSizeKeeper& sizes) {
  SignalRelay relay(bwrap.pid(), terminal);
  for (;;) {
    // poll passes over a descriptor of -1: no signals held, no listener.
    pollfd watch[3] = {{bwrap.pidfd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}, {sizes.fd(), POLLIN, 0}};
    // While a signal waits for the app to start, look again shortly.
    const int r = ::poll(watch, 3, relay.waiting() ? 10 : -1);
    if (r < 0 && errno != EINTR) return std::unexpected(IoError::last());
    if (r > 0) sizes.on_ready(watch[2].revents);
    while (const int sig = signals.next()) {
      if (sig == SIGWINCH) sizes.on_resize();
      relay.on_signal(sig);
    }
    relay.flush();
    if (r > 0 && (watch[0].revents & POLLIN) != 0) break;
  }
  auto ended = bwrap.wait();
  if (!ended || relay.hard_end() == 0) return ended;
  if (auto* child = std::get_if<GuardedEnd::Child>(&ended->how); child && WIFSIGNALED(child->wait_status)) {
    child->wait_status = ended_by(relay.hard_end());
  }
  return ended;
}

void shut_broker_down(std::optional<BrokerHandoff>& broker) {
  if (!broker) return;
  // A process in the sandbox may still hold the app end; shutting our end
  // down makes the broker's pending read return so the join cannot hang.
  ::shutdown(broker->launcher_end.get(), SHUT_RDWR);
  broker->launcher_end.reset();
  if (broker->thread.joinable()) broker->thread.join();
}

}  // namespace

LaunchSignals::LaunchSignals() {
  sigset_t take;
  sigemptyset(&take);
  for (const int sig : kRelayed) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&take, sig);
  }
  pthread_sigmask(SIG_BLOCK, &take, &previous_);
}

LaunchSignals::~LaunchSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

std::vector<sandbox::PassedFd> descriptor_pairs(int seccomp_fd,
                                                const std::vector<services::ServiceConnection>& services,
                                                const BrokerHandoff* broker) {
  std::vector<sandbox::PassedFd> pairs;
  pairs.push_back({seccomp_fd, sandbox::kSeccompFd, false});
  for (const auto& s : services) pairs.push_back({s.fd.get(), s.target_fd, true});
  if (broker != nullptr && broker->app_end) pairs.push_back({broker->app_end.get(), sandbox::kBrokerFd, true});
  return pairs;
}

std::vector<std::string> bwrap_arguments(const sandbox::LaunchPlan& plan, const std::vector<std::string>& extra) {
  sandbox::Argv argv = plan.bwrap_args();
  std::vector<std::string> out;
  out.reserve(argv.size() + extra.size() + 4);
  out.push_back("--seccomp");
  out.push_back(std::to_string(sandbox::kSeccompFd));
  // The sandbox gets a session of its own, without the terminal as its
  // controlling terminal: kill(0, ...) inside reaches only the sandbox, and
  // it cannot take the terminal's foreground. Its standard streams still
  // are the terminal, so it reads and writes it as before.
  out.push_back("--new-session");
  for (auto& a : argv) out.push_back(std::move(a));
  for (const auto& a : extra) out.push_back(a);
  return out;
}

std::expected<int, LaunchError> spawn_bwrap_and_wait(const sandbox::LaunchPlan& plan,
                                                     const std::vector<std::string>& extra,
                                                     const LaunchRequest& request, UniqueFd seccomp_fd,
                                                     std::vector<services::ServiceConnection> services,
                                                     const netgate::NetPolicy& policy, bool gated,
                                                     std::optional<BrokerHandoff> broker) {
  SpawnOptions opts;
  opts.program = request.bwrap_program.value_or("bwrap");
  opts.search_path = sandbox::kSystemPath;
  opts.argv = bwrap_arguments(plan, extra);
  opts.argv.insert(opts.argv.begin(), opts.program);
  opts.env = std::vector<std::string>{std::string("PATH=") + sandbox::kSystemPath};
  for (const sandbox::PassedFd& f : plan.fds()) opts.fds.push_back({f.source, f.target});
  // bubblewrap gives the sandbox's init its parent-death signal only after
  // it has started the exec stage: a launcher killed while bubblewrap was
  // still building the sandbox would leave the sandbox running with nobody
  // to end it. The stage reads from this pipe whether the launcher still
  // lives once that signal is in place; the write end stays here, unused,
  // until bubblewrap has ended.
  std::optional<Pipe> lifeline;
  if (plan.exec_stage()) {
    auto made = make_pipe();
    if (!made) {
      if (broker) broker->app_end.reset();
      shut_broker_down(broker);
      return std::unexpected(LaunchError(launch_error::Io{"pipe", made.error()}));
    }
    lifeline = std::move(*made);
    opts.fds.push_back({lifeline->read.get(), sandbox_exec::kLauncherFd});
  }
  opts.limits = {{RLIMIT_CORE, 0, 0}, {RLIMIT_NOFILE, 1024, 1024}};
  // Out of the terminal's foreground group too, so that Ctrl-C reaches the
  // launcher alone, which passes it on to the app; bubblewrap itself would
  // die of it and take the app down before it could react.
  opts.new_process_group = true;
  // The filter refuses the key calls inside the sandbox; a session keyring
  // of its own also keeps the user's keys from bubblewrap, which runs before
  // the filter is in place.
  opts.new_session_keyring = true;
  // bubblewrap's init waits, before it does anything, for bubblewrap to let
  // it go on, and bubblewrap ties itself to its parent only just before
  // that: a launcher killed in between would leave the init waiting for
  // good, with nothing to end it. Under a guard, bubblewrap's parent is the
  // guard, which outlives the launcher just long enough to end bubblewrap
  // and whatever it left.
  opts.guarded = true;

  for (const auto& s : services) {
    log::info("launcher::run", "service socket connected; handing the descriptor to the app",
              {{"service", s.name}, {"child_fd", s.target_fd}});
  }
  // The rules the exec stage is (or, with Landlock off, would be) given.
  std::vector<std::string> ro, rw;
  for (const sandbox::Rule& r : plan.rules()) (r.access == sandbox::Access::ReadWrite ? rw : ro).push_back(r.path);
  log::info("vemo_launcher::landlock", "landlock plan derived",
            {{"rules", landlock::plan_rules(ro, rw).size()},
             {"net_restricted", policy.is_none()},
             {"enforce", request.landlock}});
  log::Fields egress{{"gated", gated}};
  if (const auto* hosts = policy.hosts()) egress.emplace_back("hosts", text::debug_list(*hosts));
  egress.emplace_back("shares_host_network", policy.is_unrestricted());
  log::info("vemo_launcher::netgate", "egress resolved", std::move(egress));

  const SignalSource signals;
  // A signal that came while the launch was being prepared ends it before
  // anything runs.
  for (int sig; (sig = signals.next()) != 0;) {
    // Nothing of the sandbox runs yet, so Ctrl-Z stops the launcher alone.
    if (sig == SIGTSTP) ::kill(::getpid(), SIGSTOP);
    if (!asks_to_end(sig)) continue;
    log::info("launcher::run", "launch ended by a signal before the sandbox started", {{"signal", sigabbrev_np(sig)}});
    seccomp_fd.reset();
    services.clear();
    if (broker) broker->app_end.reset();
    shut_broker_down(broker);
    return ended_by(sig);
  }
  const TerminalState terminal = TerminalState::capture();
  // On the user's terminal, the sandbox's window-size calls come to the
  // launcher (see WindowSizeKeeper); the listener for them is sent back
  // over this pair by bubblewrap's process just before it executes.
  std::vector<sock_filter> resize_notifier;
  UniqueFd listener_from, listener_to;
  if (!terminal.empty()) {
    auto built = seccomp::build_resize_notifier();
    int pair[2];
    if (!built) {
      log::warn("launcher::run", "a window size the app sets on the terminal will stay",
                {{"reason", built.error().message()}});
    } else if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
      log::warn("launcher::run", "a window size the app sets on the terminal will stay",
                {{"reason", IoError::last().message()}});
    } else {
      listener_from = UniqueFd(pair[0]);
      listener_to = UniqueFd(pair[1]);
      resize_notifier = std::move(*built);
      opts.notify_filter = resize_notifier;
      opts.notify_to = listener_to.get();
    }
  }

  auto spawned = spawn(opts);
  // The sandbox has its copies now (or never will); ours go either way.
  seccomp_fd.reset();
  listener_to.reset();
  if (lifeline) lifeline->read.reset();
  services.clear();
  if (broker) broker->app_end.reset();
  if (!spawned) {
    if (broker) {
      broker->launcher_end.reset();
      if (broker->thread.joinable()) broker->thread.detach();
    }
    return std::unexpected(LaunchError(launch_error::Spawn{spawned.error()}));
  }
  // bubblewrap executed, and its process sends the listener before that or
  // fails the spawn: a listener missing here is a fault of this launcher.
  UniqueFd listener;
  if (listener_from) {
    auto received = receive_fd(listener_from.get());
    if (!received) std::abort();
    listener = std::move(*received);
  }
  const int standard[] = {0, 1, 2};
  WindowSizeKeeper sizes(standard, std::move(listener));
  auto ended = wait_relaying(spawned->guarded, signals, terminal, sizes);
  // The terminal is put back only once nothing of the sandbox runs any
  // more, which the wait ensures unless it failed.
  spawned->guarded.end();
  terminal.restore();
  sizes.restore();
  if (!ended) {
    if (broker) {
      broker->launcher_end.reset();
      if (broker->thread.joinable()) broker->thread.detach();
    }
    return std::unexpected(LaunchError(launch_error::Io{"", ended.error()}));
  }
  shut_broker_down(broker);
  if (const auto* guard = std::get_if<GuardedEnd::Guard>(&ended->how)) {
    return std::unexpected(LaunchError(launch_error::GuardEnded{guard->wait_status}));
  }
  return std::get<GuardedEnd::Child>(ended->how).wait_status;
}

}  // namespace vemo::launcher::run

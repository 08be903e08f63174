/*
 * Starts, stops and finds the filtered session-bus proxy. spawn_dbus_proxy makes the socket
 * directory private, clears stale sockets and the old name, spawns the program with the bus
 * address, the socket path and filter_args, opens a pidfd for the child, then polls until the
 * socket appears or kSocketWait runs out. The DbusProxy it returns holds that pidfd. Its stop, run
 * by the destructor and by move assignment, signals and reaps only through the pidfd and then
 * unlinks the socket. stop empties the pidfd, so any later call returns at once.
 */
#include "portal/portal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "base/stale_sockets.h"
#include "base/text.h"

#ifndef P_PIDFD
// Defined for C library headers that lack it, so waitid can be given a pidfd as its id type.
#define P_PIDFD 3
#endif

namespace vemo::launcher::portal {

namespace {

using namespace std::chrono_literals;

// The interval between looks, both while waiting for the socket to appear and while waiting for
// the proxy to end after SIGTERM.
constexpr auto kPoll = 20ms;
// How long stop waits after SIGTERM before it sends SIGKILL.
constexpr auto kGrace = 500ms;

// stat follows symbolic links, so a link to a regular file counts. The execute bit is not looked
// at, so a file that cannot be run is still chosen.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sleeps the whole period even when a signal interrupts it.
void sleep_for(std::chrono::nanoseconds d) {
  // Splits the duration into whole seconds and the nanosecond remainder: 500 ms gives {0,
  // 500000000}.
  timespec ts{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  // nanosleep writes the time still left back into ts, so each retry after EINTR sleeps only the
  // rest of the period.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A raw system call, passing no siginfo and no flags. Callers ignore its result, because the reap
// that follows tells whether the child ended.
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True once the child has ended and been reaped (or cannot be waited for).
bool reap(int pidfd, bool block) {
  siginfo_t info{};
  for (;;) {
    const int r =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    // A blocking wait that returns 0 always means the child has ended.
    if (r == 0) return block || info.si_pid != 0;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

}  // namespace

// Each error kind has its own text. Timeout reports the seconds waited, so kSocketWait of 2 reads
// "within 2s", which the tests match exactly.
std::string DbusProxyError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, dbus_proxy_error::CreateDir>) {
          return fmt::format("creating proxy socket directory {}: {}", text::to_utf8_lossy(e.dir), e.error.message());
        } else if constexpr (std::is_same_v<T, dbus_proxy_error::Spawn>) {
          return fmt::format("spawning xdg-dbus-proxy: {}", e.error.message());
        } else if constexpr (std::is_same_v<T, dbus_proxy_error::Dir>) {
          return "the proxy socket directory cannot be used: " + e.error.message();
        } else {
          return fmt::format(
              "xdg-dbus-proxy did not create its listener socket at {} within {}s. The proxy binary may have exited "
              "before setting up the socket \u2014 check its stderr.",
              text::to_utf8_lossy(e.socket), e.waited.count());
        }
      },
      v_);
}

// Ends the proxy this object holds before it takes o's, so that child is not left running. o is
// left with an empty pidfd, so its own stop returns before it signals anything or unlinks the
// socket.
DbusProxy& DbusProxy::operator=(DbusProxy&& o) noexcept {
  if (this != &o) {
    stop();
    socket_ = std::move(o.socket_);
    pidfd_ = std::move(o.pidfd_);
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
  }
  return *this;
}

// A moved-from or already stopped proxy has no pidfd, so it returns here without signalling or
// unlinking.
void DbusProxy::stop() {
  if (!pidfd_) return;
  const int fd = pidfd_.get();
  // A child that has already exited is only reaped and never signalled.
  if (!reaped_ && !reap(fd, false)) {
    pidfd_send_signal(fd, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    bool ended = false;
    while (!(ended = reap(fd, false)) && std::chrono::steady_clock::now() < deadline) sleep_for(kPoll);
    if (!ended) {
      pidfd_send_signal(fd, SIGKILL);
      // After SIGKILL this wait blocks until the child is gone.
      reap(fd, true);
    }
  }
  reaped_ = true;
  // Closing the pidfd here is what makes a second stop return at once.
  pidfd_ = UniqueFd();
  ::unlink(socket_.c_str());
}

// Search order: the variable, but only when it names a regular file; then each PATH entry in turn;
// then two fixed locations. An empty PATH entry yields the bare name, which spawn_dbus_proxy later
// runs from the working directory.
std::optional<std::string> find_dbus_proxy(const env::Env& env) {
  if (auto bin = env::get(env, kProxyBinVar); bin && is_regular_file(*bin)) return *bin;
  if (auto path = env::get(env, "PATH")) {
    for (auto dir : text::split(*path, ':')) {
      const std::string candidate = dir.empty() ? std::string("xdg-dbus-proxy") : std::string(dir) + "/xdg-dbus-proxy";
      if (is_regular_file(candidate)) return candidate;
    }
  }
  for (const char* fixed :
       {"/usr/libexec/flatpak-xdg-utils/xdg-dbus-proxy", "/usr/lib/flatpak-xdg-utils/xdg-dbus-proxy"}) {
    if (is_regular_file(fixed)) return std::string(fixed);
  }
  return std::nullopt;
}

std::optional<std::string> find_dbus_proxy() { return find_dbus_proxy(env::current()); }

// Built once on the first call and shared by every later caller.
const std::vector<std::string>& filter_args() {
  static const std::vector<std::string> args = {
      "--filter", "--see=org.freedesktop.DBus", "--talk=org.freedesktop.portal.*",
      "--talk=org.freedesktop.Notifications", "--talk=org.mpris.MediaPlayer2.*"};
  return args;
}

// A failure to create the directory keeps its path and cause. Every other directory failure is
// wrapped whole as Dir.
DbusProxyError proxy_dir_error(const UserDirError& error) {
  if (error.kind() == UserDirError::Kind::Create) return dbus_proxy_error::CreateDir{error.path(), error.error()};
  return dbus_proxy_error::Dir{error};
}

std::expected<DbusProxy, DbusProxyError> spawn_dbus_proxy(const std::string& program, const std::string& bus_address,
                                                          const UserDir& dir, const std::string& name) {
  // The directory is made the user's alone before anything is removed from it or placed in it.
  if (auto r = dir.make_private(); !r) return std::unexpected(proxy_dir_error(r.error()));
  // The earlier socket under this name is removed as well. Otherwise the fstatat wait below would
  // find a leftover file and report the proxy ready at once.
  remove_stale_sockets_at(dir.fd());
  (void)::unlinkat(dir.fd(), name.c_str(), 0);
  // The proxy is given the path: every directory on its way is root's or
  // was checked to be the user's alone.
  const std::string socket_path = dir.shown(name);

  SpawnOptions opts;
  // A name found through an empty PATH entry is relative to the working
  // directory, not a name to search for.
  opts.program = program.find('/') == std::string::npos ? "./" + program : program;
  // argv[0] is the name as given, even when the program run is "./" plus that name.
  opts.argv = {program, bus_address, socket_path};
  for (const auto& a : filter_args()) opts.argv.push_back(a);
  auto spawned = spawn(opts);
  if (!spawned) return std::unexpected(dbus_proxy_error::Spawn{spawned.error()});
  // The child is unreaped, so its pid cannot have been reused yet.
  auto pidfd = open_pidfd(spawned->child.pid());
  if (!pidfd) return std::unexpected(dbus_proxy_error::Spawn{pidfd.error()});
  // From here the proxy object owns the child, so every return path below either stops it or hands
  // it to the caller.
  DbusProxy proxy(socket_path, std::move(*pidfd), spawned->child.release());

  // The deadline is checked before each look, so a proxy that exits without creating its socket is
  // noticed only when the full kSocketWait has passed.
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      proxy.stop();
      return std::unexpected(dbus_proxy_error::Timeout{socket_path, kSocketWait});
    }
    // Any kind of file under the name counts as the socket, and the name is looked up through the
    // directory descriptor that was checked.
    if (struct stat st{}; ::fstatat(dir.fd(), name.c_str(), &st, 0) == 0) return proxy;
    sleep_for(kPoll);
  }
}

}  // namespace vemo::launcher::portal

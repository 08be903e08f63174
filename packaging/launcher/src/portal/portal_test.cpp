/*
 * Tests the proxy's start and stop with shell scripts used as the proxy program, and tests the
 * search for the program. The scripts record their arguments, touch the path given as their second
 * argument to show that they are ready, then sleep until the guard ends them. The timing tests
 * check the two-second socket wait and the 500 ms grace before SIGKILL. The FindDbusProxy table
 * checks the search order against a tree of directories and files.
 */
#include "portal/portal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "harness.h"

namespace vemo::launcher::portal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stand-in for the proxy program: a shell script with `body`.
std::string fake_proxy(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.sub(name);
  // Mode 0755 so that spawn can execute the script.
  testing::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

// Signal 0 only probes. ESRCH comes back only once the child has been reaped, because a zombie
// still exists, so this also proves that stop reaped the child.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The proxy listening at `socket`, its directory (made when missing) opened
// as a launch opens it.
std::expected<DbusProxy, DbusProxyError> spawn_at(const std::string& program, const std::string& socket) {
  const std::string dir = socket.substr(0, socket.rfind('/'));
  // Made 0755, so the 0700 checked later shows that spawn_dbus_proxy tightened it.
  if (!fs::exists(dir)) testing::make_dirs(dir, 0755);
  auto opened = UserDir::open(dir);
  if (!opened) return std::unexpected(proxy_dir_error(opened.error()));
  return spawn_dbus_proxy(program, "unix:path=/tmp/bus", *opened, socket.substr(dir.size() + 1));
}

TEST(DbusProxy, StartsWithTheFilterAndEndsWithItsGuard) {
  testing::TempDir dir;
  const std::string args = dir.sub("args");
  const std::string program = fake_proxy(
      dir, "proxy",
      "printf '%s\\n' \"$@\" > " + args + "\n[ -e \"$2\" ] && echo stale >> " + args + "\ntouch \"$2\"\nexec sleep 30");
  const std::string socket = dir.sub("run/vemo/dbus-proxy/7.sock");
  testing::make_dirs(dir.sub("run/vemo/dbus-proxy"), 0755);
  testing::write_file(socket, "left by an earlier launcher");
  pid_t pid = -1;
  {
    // The proxy lives only inside this block, so its destructor runs stop before the checks at
    // 401.
    auto proxy = spawn_at(program, socket);
    ASSERT_TRUE(proxy) << proxy.error().message();
    pid = proxy->pid();
    // `$@` leaves out argv[0], so the record starts at the bus address.
    EXPECT_EQ(testing::read_file(args), "unix:path=/tmp/bus\n" + socket +
                                            "\n--filter\n--see=org.freedesktop.DBus\n--talk=org.freedesktop.portal.*\n"
                                            "--talk=org.freedesktop.Notifications\n--talk=org.mpris.MediaPlayer2.*\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.sub("run/vemo/dbus-proxy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The guard both ended the process and reaped it, and it removed the socket.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(socket));
}

TEST(DbusProxy, ProxyWithoutSocketTimesOut) {
  testing::TempDir dir;
  // The script exits at once without creating the socket, so spawn waits the whole kSocketWait and
  // reports Timeout.
  const std::string program = fake_proxy(dir, "proxy", "exit 0");
  const std::string socket = dir.sub("sock/1.sock");
  const auto start = Clock::now();
  auto proxy = spawn_at(program, socket);
  ASSERT_FALSE(proxy);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(proxy.error().message(),
            "xdg-dbus-proxy did not create its listener socket at " + socket +
                " within 2s. The proxy binary may have exited before setting up the socket \u2014 check its stderr.");
}

TEST(DbusProxy, ProxyIgnoringTermIsKilled) {
  testing::TempDir dir;
  // The script ignores SIGTERM, so stop has to wait out the grace and then send SIGKILL, which
  // takes at least 500 ms.
  const std::string program = fake_proxy(dir, "proxy", "trap '' TERM\ntouch \"$2\"\nexec sleep 30");
  const std::string socket = dir.sub("2.sock");
  auto proxy = spawn_at(program, socket);
  ASSERT_TRUE(proxy) << proxy.error().message();
  const pid_t pid = proxy->pid();
  const auto start = Clock::now();
  proxy->stop();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(socket));
}

TEST(DbusProxy, StartFailures) {
  testing::TempDir dir;
  struct Row {
    std::string name;
    std::string program;
    std::string socket;
    std::string message;
  };
  const Row rows[] = {
      {"program missing", dir.sub("missing"), dir.sub("s/1.sock"),
       "spawning xdg-dbus-proxy: No such file or directory (os error 2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto proxy = spawn_at(r.program, r.socket);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().message(), r.message);
  }
}

TEST(FindDbusProxy, FirstRegularFileWins) {
  testing::TempDir dir;
  // c/xdg-dbus-proxy is a directory with the program's name, which the search must pass over.
  for (const char* d : {"a", "b", "c/xdg-dbus-proxy"}) testing::make_dirs(dir.sub(d));
  // Mode 0644, yet the search still finds this file.
  testing::write_file(dir.sub("b/xdg-dbus-proxy"), "", 0644);  // the execute bit plays no part
  testing::write_file(dir.sub("own-proxy"), "", 0755);
  struct Row {
    std::string name;
    env::Env env;
    std::optional<std::string> found;
  };
  // The variable is used only when it names a regular file. Otherwise the search goes on to PATH,
  // entry by entry, and an entry that matches nothing is skipped.
  const Row rows[] = {
      {"the variable names a file",
       {{kProxyBinVar, dir.sub("own-proxy")}, {"PATH", dir.sub("b")}},
       dir.sub("own-proxy")},
      {"the variable names a directory",
       {{kProxyBinVar, dir.sub("a")}, {"PATH", dir.sub("b")}},
       dir.sub("b/xdg-dbus-proxy")},
      {"the variable names nothing",
       {{kProxyBinVar, dir.sub("gone")}, {"PATH", dir.sub("b")}},
       dir.sub("b/xdg-dbus-proxy")},
      {"PATH in order, directories passed over",
       {{"PATH", dir.sub("a") + ":" + dir.sub("c") + ":" + dir.sub("b")}},
       dir.sub("b/xdg-dbus-proxy")},
      {"nowhere", {{"PATH", dir.sub("a")}}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(find_dbus_proxy(r.env), r.found);
  }
}

}  // namespace
}  // namespace vemo::launcher::portal

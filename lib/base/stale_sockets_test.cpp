#include "base/stale_sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/fd.h"
#include "harness.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;

// A pid that no process has: a child's, once reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// A socket file at `path`; listening while the returned descriptor lives
// when `listen` is set, else left behind as a dead launcher leaves it.
UniqueFd socket_at(const std::string& path, bool listen) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << path;
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
  }
  return {};
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(StaleSockets, OnlyADeadLaunchersSocketGoes) {
  vemo::testing::TempDir dir;
  vemo::testing::TempDir elsewhere;
  const std::string dead = std::to_string(dead_pid());
  const std::string dead2 = std::to_string(dead_pid());
  const std::string dead3 = std::to_string(dead_pid());
  const std::string dead4 = std::to_string(dead_pid());
  const std::string own = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());

  socket_at(dir.sub(dead + ".sock"), false);
  socket_at(dir.sub(own + ".sock"), false);
  socket_at(dir.sub(live + ".sock"), false);
  // Served by a launcher the pid lookup cannot see (another pid namespace).
  const UniqueFd served = socket_at(dir.sub(dead2 + ".sock"), true);
  // A link named like a socket: never followed, and not ours to remove.
  socket_at(elsewhere.sub("target.sock"), false);
  fs::create_symlink(elsewhere.sub("target.sock"), dir.sub(dead3 + ".sock"));
  vemo::testing::write_file(dir.sub(dead4 + ".sock"), "not a socket");
  socket_at(dir.sub("gate.sock"), false);

  remove_stale_sockets(dir.path());

  struct Row {
    std::string name;
    bool kept;
  };
  const Row rows[] = {
      {dead + ".sock", false}, {own + ".sock", true},   {live + ".sock", true}, {dead2 + ".sock", true},
      {dead3 + ".sock", true}, {dead4 + ".sock", true}, {"gate.sock", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(present(dir.sub(row.name)), row.kept) << row.name;
  }
  EXPECT_TRUE(present(elsewhere.sub("target.sock")));
}

TEST(StaleSockets, AMissingDirectoryIsLeftAlone) {
  vemo::testing::TempDir dir;
  remove_stale_sockets(dir.sub("absent"));
  EXPECT_FALSE(present(dir.sub("absent")));
}

}  // namespace
}  // namespace vemo

/*
 * Tests the length and NUL checks of unix_address. It also runs a full listen, connect and accept
 * round in a temporary directory, checking the socket file's type and mode, close-on-exec on the
 * client and connect's error once the file is unlinked.
 */
#include "base/unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace vemo {
namespace {

TEST(UnixAddress, RefusesPathsTheAddressCannotHoldWhole) {
  // The room is taken from sizeof, so the rows follow whatever sun_path size the platform has.
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  struct Row {
    std::string path;
    bool ok;
  };
  const Row rows[] = {
      {"/run/user/1000/s", true},
      {std::string(room - 1, 'a'), true},  // room left for the terminating NUL
      {std::string(room, 'a'), false},
      {std::string("/tmp/a\0b", 8), false},  // the kernel would cut it at the NUL
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.size());
    const auto addr = unix_address(r.path);
    ASSERT_EQ(addr.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(addr->sun_family, AF_UNIX);
      // Building a string from sun_path reads up to the first NUL, which shows that the byte after
      // the path is zero.
      EXPECT_EQ(std::string(addr->sun_path), r.path);
    } else {
      EXPECT_EQ(addr.error().kind(), IoError::Kind::InvalidInput);
    }
  }
}

TEST(UnixSocket, ListensWithTheModeAndAcceptsAConnection) {
  const testing::TempDir dir;
  const std::string path = dir.sub("s");
  auto listener = listen_unix(path, 0600);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The 07777 mask drops the file-type bits, leaving only the permission and special bits to
  // compare.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto client = connect_unix(path);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC);
  const UniqueFd served(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(served);

  // A second listener at a taken path fails rather than stealing it.
  EXPECT_FALSE(listen_unix(path, 0600));
  // Removing the file does not close the listener, yet the path no longer reaches it.
  EXPECT_EQ(::unlink(path.c_str()), 0);
  const auto refused = connect_unix(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ENOENT));
}

}  // namespace
}  // namespace vemo

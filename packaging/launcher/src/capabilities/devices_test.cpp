// Device capabilities against a device directory and runtime directory that
// the test builds, and the clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>

#include "base/fd.h"
#include "capabilities/capabilities.h"
#include "harness.h"

namespace vemo::launcher::capabilities {
namespace {

using Paths = std::vector<std::string>;

// A fixed uid, so the per-uid fallback lands at <temp>/run/user/65534, the directory that the
// microphone test builds and puts a socket in.
constexpr uid_t kUid = 65534;

// Roots every directory the resolver reads inside the test's temporary directory, so no case
// touches the machine's own device or runtime directories. Leaving xdg unset sends the socket
// lookup to the per-uid fallback.
DeviceHost host_in(const vemo::testing::TempDir& dir, std::optional<std::string> xdg = std::nullopt) {
  DeviceHost h;
  h.dev_dir = dir.sub("dev");
  h.run_user_dir = dir.sub("run/user");
  h.xdg_runtime_dir = std::move(xdg);
  h.uid = kUid;
  return h;
}

// A listening Unix socket at `path`, as the sound server leaves it.
UniqueFd unix_socket_at(const std::string& path) {
  // Binding creates the node at the path that the resolver's existence check looks for. The
  // returned descriptor keeps the socket listening for as long as the caller holds it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  // At most one byte short of the buffer is copied, so the zero-initialised address still ends in
  // a NUL. The size check above reports any path that would be cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  return fd;
}

// Traced for unset: run_user_dir /run/user joined with uid 1000 gives /run/user/1000, then
// /pipewire-0. A trailing slash on the runtime directory is not doubled, because join adds one
// only when the directory does not already end in '/'.
TEST(PipewireSocketPath, TrustsOnlyAnAbsoluteRuntimeDirectory) {
  DeviceHost h;
  h.run_user_dir = "/run/user";
  h.uid = 1000;
  const struct {
    const char* name;
    std::optional<std::string> xdg;
    const char* want;
  } cases[] = {
      {"unset", std::nullopt, "/run/user/1000/pipewire-0"},
      {"absolute", "/tmp/rt", "/tmp/rt/pipewire-0"},
      {"absolute with a trailing slash", "/tmp/rt/", "/tmp/rt/pipewire-0"},
      {"the root", "/", "/pipewire-0"},
      // Neither may turn the socket into a path relative to the current
      // directory.
      {"empty", "", "/run/user/1000/pipewire-0"},
      {"relative", "rt", "/run/user/1000/pipewire-0"},
      {"relative with a dot", "./rt", "/run/user/1000/pipewire-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.xdg_runtime_dir = c.xdg;
    EXPECT_EQ(pipewire_socket_path(h), c.want);
  }
}

// Any entry beginning with "video" counts, including the bare name and the directory
// video-by-path. "video\xff" is dropped as invalid UTF-8. The order is bytewise: "video" comes
// before its longer names, '-' (0x2d) puts video-by-path before video0, 'b' sorts before the byte
// 0xc3, and video10 precedes video2.
TEST(ResolveDevice, CameraListsEveryVideoEntrySorted) {
  vemo::testing::TempDir dir;
  const DeviceHost h = host_in(dir);
  vemo::testing::make_dirs(h.dev_dir);
  for (const char* name :
       {"video10", "video2", "video0", "video1", "video", "vid", "xvideo0", "null", "video\xff", "video-\xc3\xa9"}) {
    vemo::testing::write_file(h.dev_dir + "/" + name, "");
  }
  vemo::testing::make_dirs(h.dev_dir + "/video-by-path");
  const std::string d = h.dev_dir + "/";
  EXPECT_EQ(resolve_device("camera", h), (Paths{d + "video", d + "video-by-path", d + "video-\xc3\xa9", d + "video0",
                                                d + "video1", d + "video10", d + "video2"}));
}

// First with no device directory at all, where opening it fails and nothing is listed, then with a
// directory that holds no video entry.
TEST(ResolveDevice, CameraWithoutNodesOrDirectoryIsEmpty) {
  vemo::testing::TempDir dir;
  const DeviceHost h = host_in(dir);
  EXPECT_TRUE(resolve_device("camera", h).empty());
  vemo::testing::make_dirs(h.dev_dir);
  vemo::testing::write_file(h.dev_dir + "/null", "");
  EXPECT_TRUE(resolve_device("camera", h).empty());
}

TEST(ResolveDevice, MicrophoneFindsTheSocketThenTheSoundDevices) {
  vemo::testing::TempDir dir;
  const std::string runtime = dir.sub("xdg");
  const std::string user_runtime = dir.sub("run/user/65534");
  vemo::testing::make_dirs(runtime);
  vemo::testing::make_dirs(user_runtime);
  vemo::testing::make_dirs(dir.sub("dev"));
  const std::string snd = dir.sub("dev/snd");

  // Nothing there yet.
  EXPECT_TRUE(resolve_device("microphone", host_in(dir)).empty());
  // A runtime directory with no socket and no snd entry yields nothing. The per-uid directory has
  // no socket either.
  EXPECT_TRUE(resolve_device("microphone", host_in(dir, runtime)).empty());

  const UniqueFd in_runtime = unix_socket_at(runtime + "/pipewire-0");
  EXPECT_EQ(resolve_device("microphone", host_in(dir, runtime)), Paths{runtime + "/pipewire-0"});
  // The runtime directory given wins over the per-uid one, which is empty.
  vemo::testing::make_dirs(snd);
  EXPECT_EQ(resolve_device("microphone", host_in(dir, runtime)), (Paths{runtime + "/pipewire-0", snd}));
  // Without a runtime directory the lookup goes to <temp>/run/user/65534, which has no socket yet,
  // so only snd is found. An empty runtime directory on the next line falls back the same way.
  EXPECT_EQ(resolve_device("microphone", host_in(dir)), Paths{snd});
  EXPECT_EQ(resolve_device("microphone", host_in(dir, "")), Paths{snd});

  const UniqueFd per_uid = unix_socket_at(user_runtime + "/pipewire-0");
  EXPECT_EQ(resolve_device("microphone", host_in(dir)), (Paths{user_runtime + "/pipewire-0", snd}));
  // Once the per-uid socket exists, it is found both when the runtime directory is unset and when
  // it is relative. It still comes before snd.
  EXPECT_EQ(resolve_device("microphone", host_in(dir, "relative")), (Paths{user_runtime + "/pipewire-0", snd}));
}

// The existence check stats the path and so follows the link. A link to a missing socket is not
// listed, and once the target exists the link path itself is returned, not its target.
TEST(ResolveDevice, MicrophoneFollowsSymbolicLinks) {
  vemo::testing::TempDir dir;
  const std::string runtime = dir.sub("xdg");
  vemo::testing::make_dirs(runtime);
  vemo::testing::make_dirs(dir.sub("elsewhere"));
  ASSERT_EQ(::symlink(dir.sub("elsewhere/pipewire-0").c_str(), (runtime + "/pipewire-0").c_str()), 0);
  EXPECT_TRUE(resolve_device("microphone", host_in(dir, runtime)).empty());  // dangling
  const UniqueFd target = unix_socket_at(dir.sub("elsewhere/pipewire-0"));
  EXPECT_EQ(resolve_device("microphone", host_in(dir, runtime)), Paths{runtime + "/pipewire-0"});
}

// Names are matched exactly: no case folding and no trimming. Unknown or empty names give no paths
// even though camera and microphone entries are present.
TEST(ResolveDevice, OtherNamesHaveNoPaths) {
  vemo::testing::TempDir dir;
  const DeviceHost h = host_in(dir);
  vemo::testing::make_dirs(h.dev_dir + "/snd");
  vemo::testing::write_file(h.dev_dir + "/video0", "");
  for (const char* name : {"Camera", "MICROPHONE", "camera ", "speaker", ""}) {
    EXPECT_TRUE(resolve_device(name, h).empty()) << "'" << name << "'";
  }
}

// Resolution with the real resolver over a device directory of the test's.
TEST(ResolveDevice, GrantedCameraNodesBindReadWriteInOrder) {
  vemo::testing::TempDir dir;
  const DeviceHost h = host_in(dir);
  vemo::testing::make_dirs(h.dev_dir);
  for (const char* name : {"video10", "video1", "video0"}) vemo::testing::write_file(h.dev_dir + "/" + name, "");
  const std::vector<CapOverride> list = {CapOverride{CapSubject::principal(CapPrincipal::app("a")),
                                                     Scope::device("camera"), CapEffect::Grant, CapVerb::Read, "",
                                                     CapExpiry::never(), std::nullopt}};
  // The lambda resolves device names against the test's host rather than DeviceHost::current(), so
  // only the three test nodes can appear.
  const auto got = resolve("a", list, unix_now(), [&](const std::string& name) { return resolve_device(name, h); });
  EXPECT_EQ(got.devices, Paths{"camera"});
  // The nodes come back in the resolver's byte order, not in the order they were created.
  EXPECT_EQ(got.rw, (Paths{h.dev_dir + "/video0", h.dev_dir + "/video1", h.dev_dir + "/video10"}));
}

// unix_now is bracketed by two calls to time(), so its whole seconds must fall between them.
TEST(CapUnixNow, CountsWholeSecondsSinceTheEpoch) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::uint64_t now = unix_now();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vemo::launcher::capabilities

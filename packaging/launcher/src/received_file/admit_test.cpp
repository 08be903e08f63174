/*
 * Tests each admission step in turn. These are link cleaning and the read cap, the framed exchange
 * with a FakeService that gives one prepared reply, and the mount checks. They also cover grant
 * names and content, and grant files written into a grants directory under a temporary runtime
 * directory. Several tests run writers in child processes that are killed during or after the
 * write. They show that no half-written grant is ever left under a grant name, and that the next
 * write clears what dead writers left.
 */
#include "received_file/admit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "capabilities/capabilities.h"
#include "harness.h"
#include "received_file/test_service.h"

namespace vemo::launcher::received_file {
namespace {

namespace fs = std::filesystem;
using test_service::admitted_at;
using test_service::FakeService;
using test_service::frame;
using testing::TempDir;

std::string message_of(const ReceivedFileError& e) { return e.message(); }

TEST(ReceivedFileLink, Cleaning) {
  struct Row {
    const char* name;
    std::string raw;
    std::optional<std::string> link;  // else the error text
    std::string error;
  };
  // The size bound is checked before the trailing bytes are stripped, so 16384 bytes plus a line
  // feed fail even though stripping would bring them back to the bound. Stripping comes before the
  // UTF-8 and emptiness checks, so "\n\n\n" counts as empty.
  const Row rows[] = {
      {"carriage return and two line feeds", "abc\r\n\n", "abc", ""},
      {"only trailing bytes go", "\r\na b\nc \r", "\r\na b\nc ", ""},
      {"white space is kept", " abc\t", " abc\t", ""},
      {"exactly the bound", std::string(16384, 'x'), std::string(16384, 'x'), ""},
      {"one past the bound, even a line feed", std::string(16384, 'x') + "\n", std::nullopt,
       "shared-file link exceeds its bound"},
      {"only line feeds", "\n\n\n", std::nullopt, "shared-file link is empty"},
      {"nothing", "", std::nullopt, "shared-file link is empty"},
      {"not UTF-8", "abc\xff\n", std::nullopt, "shared-file link is not valid text"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = clean_link(r.raw);
    if (r.link) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *r.link);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

TEST(ReceivedFileLink, ReadingStopsAtTheCap) {
  auto p = make_pipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(write_all(p->write.get(), std::string(20000, 'y')));
  // Closing the write end lets the later read_to_end see end of file.
  p->write.reset();
  auto got = read_link(p->read.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "shared-file link exceeds its bound");
  auto rest = read_to_end(p->read.get());
  ASSERT_TRUE(rest);
  // read_link takes at most kMaxLink + 1 = 16385 bytes, so 20000 - 16385 = 3615 bytes stay in the
  // pipe.
  EXPECT_EQ(rest->size(), 20000u - 16385u);

  // Reading from descriptor -1 fails, which is reported as an unreadable stdin.
  EXPECT_EQ(read_link(-1).error().message(), "could not read shared-file link from stdin");
}

class ReceivedFileExchange : public ::testing::Test {
protected:
  std::string socket() const { return dir_.sub("vemo-fs.sock"); }
  TempDir dir_;
};

TEST_F(ReceivedFileExchange, TheRequestFrameForAbc) {
  FakeService service(socket(), frame(admitted_at("/mnt/share")));
  auto got = request_mount(socket(), "abc");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/mnt/share");
  // The bytes sent are compared whole. The length is passed explicitly because the request
  // contains NUL bytes.
  EXPECT_EQ(service.request(), std::string("\x00\x00\x00\x06\x01\x00\x03"
                                           "abc",
                                           10));
}

TEST_F(ReceivedFileExchange, Replies) {
  const std::string refused4 = std::string("\x01\x02\x04", 3);
  struct Row {
    const char* name;
    std::string reply;
    std::string message;
  };
  // A zero length is refused as oversized, like one above kMaxFrame, before any body is read.
  // Fewer than four header bytes means no response, and a body shorter than announced means
  // truncated. Extra bytes, an unknown refusal code or an empty mount each fail at a different
  // check in exchange.
  const Row rows[] = {
      {"length 0", std::string(4, '\0'), "received-file service returned an oversized response"},
      {"length above the bound", std::string("\x00\x02\x00\x01", 4) + std::string(8, 'x'),
       "received-file service returned an oversized response"},
      {"two of the four length bytes", std::string(2, '\0'), "received-file service did not respond"},
      {"nothing at all", "", "received-file service did not respond"},
      {"shorter than announced", std::string("\x00\x00\x00\x0a", 4) + refused4,
       "received-file service response was truncated"},
      {"one byte more than the value needs", frame(refused4 + std::string(1, '\0')),
       "received-file service returned an invalid response"},
      {"refused, NotFound", frame(refused4), "received-file service refused the link (NotFound)"},
      {"refused, code 8", frame(std::string("\x01\x02\x08", 3)), "received-file service returned an invalid response"},
      {"the entry-only reply", frame(encode_response({1, ReceivedFileResponse::EntryOnly{}})),
       "received-file service returned the wrong response"},
      {"admitted without a mount", frame(admitted_at(std::nullopt)), "received-file service did not provide a mount"},
      {"relative mount", frame(admitted_at("mnt/share")), "received-file service returned a relative mount path"},
      {"empty mount", frame(admitted_at("")), "received-file service returned a relative mount path"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(socket().c_str());
    FakeService service(socket(), r.reply);
    auto got = request_mount(socket(), "abc");
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(message_of(got.error()), r.message);
  }
}

// Nothing listens on the path, so the connection fails before any request is sent.
TEST_F(ReceivedFileExchange, NoServiceIsUnavailable) {
  auto got = request_mount(socket(), "abc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "received-file service is unavailable");
}

// Whoever answers on the socket decides which directory the explorer may
// read; a listener of another user is not the user's service.
TEST_F(ReceivedFileExchange, AListenerOfAnotherUserIsUnavailable) {
  if (!testing::is_root()) GTEST_SKIP() << "listening as another uid needs root";
  ::chmod(dir_.path().c_str(), 0777);
  FakeService service(socket(), frame(admitted_at("/mnt/share")), testing::test_uid());
  auto got = request_mount(socket(), "abc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "received-file service is unavailable");
}

TEST(ReceivedFileMount, Checks) {
  TempDir dir;
  testing::make_dirs(dir.sub("share"));
  testing::write_file(dir.sub("file"), "x");
  fs::create_directory_symlink(dir.sub("share"), dir.sub("link"));
  testing::make_dirs(dir.sub("real/inner"));
  fs::create_directory_symlink(dir.sub("real"), dir.sub("via"));
  struct Row {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  // A link anywhere along the path, a "." or ".." component, the root, or a NUL makes the mount
  // unsafe. A path that does not exist is only unavailable.
  const Row rows[] = {
      {"a directory", dir.sub("share"), ""},
      {"a link to a directory", dir.sub("link"), "received-file mount is not a safe directory"},
      // What the path reads as is not where it leads.
      {"a link earlier in the path", dir.sub("via/inner"), "received-file mount is not a safe directory"},
      {"a directory below a real one", dir.sub("real/inner"), ""},
      {"a regular file", dir.sub("file"), "received-file mount is not a safe directory"},
      {"missing", dir.sub("gone"), "received-file mount is unavailable"},
      {"a dot-dot component", dir.sub("share/../share"), "received-file mount is not a safe directory"},
      {"a dot component", dir.sub("./share"), "received-file mount is not a safe directory"},
      // A grant names a directory below the root, never the root itself.
      {"the root", "/", "received-file mount is not a safe directory"},
      {"the root with repeated slashes", "///", "received-file mount is not a safe directory"},
      // lstat would see only the directory before the NUL.
      {"an embedded NUL", dir.sub("share") + std::string(1, '\0') + "/elsewhere",
       "received-file mount is not a safe directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = check_mount(r.path);
    // An empty text stands for an accepted path.
    EXPECT_EQ(got ? "" : got.error().message(), r.error);
    if (!got) continue;
    // The descriptor is the directory the path named when it was checked.
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(got->get(), &held), 0);
    ASSERT_EQ(::lstat(r.path.c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(held.st_mode));
    // Same inode: the descriptor holds the directory the path named, not something reached by
    // following a link.
    EXPECT_EQ(held.st_ino, named.st_ino);
  }
}

TEST(ReceivedFileGrant, NamesAreFreshVersionFourUuids) {
  // 32 hex digits. The digit at index 12 is the version 4, and the one at index 16 is 8, 9, a or
  // b, from the bits random_uuid sets in bytes 6 and 8.
  const std::regex form("received-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.json");
  auto a = grant_file_name();
  auto b = grant_file_name();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_TRUE(std::regex_match(*b, form)) << *b;
  EXPECT_NE(*a, *b);
}

TEST(ReceivedFileGrant, OneReadGrantForTheExplorer) {
  auto json = grant_json("/mnt/share");
  ASSERT_TRUE(json);
  // The JSON is written compactly, with no spaces or line breaks.
  EXPECT_EQ(json->find_first_of(" \n"), std::string::npos) << *json;
  auto parsed = capabilities::parse_overrides(*json);
  ASSERT_TRUE(parsed) << parsed.error().message();
  capabilities::CapOverride want;
  want.subject = capabilities::CapSubject::principal(capabilities::CapPrincipal::app("dev.vemo.file-explorer"));
  want.scope = capabilities::Scope::fs_path("/mnt/share");
  want.effect = capabilities::CapEffect::Grant;
  want.verb = capabilities::CapVerb::Read;
  want.expiry = capabilities::CapExpiry::never();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ(parsed->front(), want);
}

// dir_ is the runtime directory, with the launcher's "vemo" in it.
class ReceivedFileGrantFile : public ::testing::Test {
protected:
  // Each test's runtime directory starts with a private "vemo", because grants_dir looks into vemo
  // and never creates it.
  void SetUp() override { testing::make_dirs(dir_.sub("vemo"), 0700); }
  std::string grants() const { return dir_.sub("vemo/launcher-grants"); }
  // A grant written as admit-share writes it.
  std::expected<GrantFileGuard, ReceivedFileError> write(const std::string& mount) const {
    RuntimeDir runtime(dir_.path());
    auto dir = grants_dir(runtime);
    if (!dir) return std::unexpected(dir.error());
    return write_grant(*dir, mount);
  }
  // The grant's plain path, while guard->path() reaches the same file through /proc/self/fd and
  // the directory descriptor.
  std::string shown(const GrantFileGuard& g) const { return grants() + "/" + g.name(); }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // 07777 keeps the setuid, setgid and sticky bits, so any stray bit would fail the comparison.
    return st.st_mode & 07777;
  }
  static std::vector<std::string> files_in(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().string());
    return out;
  }
  TempDir dir_;
};

TEST_F(ReceivedFileGrantFile, WrittenPrivateAndRemovedWithTheGuard) {
  std::string path;
  {
    auto guard = write("/mnt/share");
    ASSERT_TRUE(guard) << guard.error().message();
    path = shown(*guard);
    // Only the grant itself is left in the directory, with no temporary beside it.
    EXPECT_EQ(files_in(grants()), std::vector<std::string>{path});
    EXPECT_EQ(mode_of(grants()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // The launch reads it through the directory that was checked.
    EXPECT_EQ(testing::read_file(guard->path()), *grant_json("/mnt/share"));
  }
  EXPECT_FALSE(fs::exists(path));
  // Dropping the guard removes only the file, not the grants directory.
  EXPECT_TRUE(fs::is_directory(grants()));
}

TEST_F(ReceivedFileGrantFile, AnExistingDirectoryIsResecured) {
  // A directory that already exists with 0755 is tightened to 0700 and not refused.
  testing::make_dirs(grants(), 0755);
  auto guard = write("/mnt/share");
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(mode_of(grants()), 0700u);
}

// A grant that cannot be written whole is removed, not left half-written
// for a later launch to read.
TEST_F(ReceivedFileGrantFile, AShortWriteLeavesNoFile) {
  testing::make_dirs(grants(), 0700);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, writing past the 10-byte file size limit fails with an error and does
  // not kill the test. Both the limit and the handler are restored right after the write.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  tiny.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto got = write("/mnt/share");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not persist the received-file capability");
  // Not even a temporary file is left behind after the failed write.
  EXPECT_TRUE(files_in(grants()).empty());
}

// A launcher killed at the grant's write, here by the file-size limit's own
// signal, leaves no grant file; the next grant written there clears its
// temporary leftover.
TEST_F(ReceivedFileGrantFile, AWriterKilledAtItsWriteLeavesNoGrant) {
  testing::make_dirs(grants(), 0700);
  // In the child, SIGXFSZ keeps its default action, so the file size limit kills the writer in the
  // middle of its write.
  const int status = testing::run_in_child(
                         [&] {
                           (void)write("/mnt/share");
                           return 0;
                         },
                         testing::under_file_size_limit(10, testing::Sigxfsz::Default))
                         .wait_status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  // Only a temporary file, never a name with the grant prefix, may be left by the killed writer.
  for (const auto& f : files_in(grants())) {
    EXPECT_FALSE(fs::path(f).filename().string().starts_with("received-")) << "a torn grant: " << f;
  }

  auto next = write("/mnt/share");
  ASSERT_TRUE(next) << next.error().message();
  // The next write removed the killed writer's leftover, so its own grant is the only file.
  EXPECT_EQ(files_in(grants()), std::vector<std::string>{shown(*next)});
}

// A grant whose admission is gone, however it ended, is removed by the next
// one written there; a running admission's grant is never touched.
TEST_F(ReceivedFileGrantFile, AGrantWhoseWriterIsGoneIsRemovedByTheNext) {
  testing::make_dirs(grants(), 0700);
  // This grant's guard lives in the test process and holds its lock, so later writes must leave it
  // alone.
  auto live = write("/mnt/live");
  ASSERT_TRUE(live) << live.error().message();
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The child writes a grant and then dies by the signal, so its guard's destructor never
    // removes the file.
    const int status = testing::run_in_child([&] {
                         auto kept = write("/mnt/share");
                         if (!kept) return 1;
                         ::raise(sig);
                         return 2;
                       }).wait_status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(files_in(grants()).size(), 2u);
    auto next = write("/mnt/share");
    ASSERT_TRUE(next) << next.error().message();
    auto left = files_in(grants());
    std::ranges::sort(left);
    // Sorted on both sides because directory order is unspecified. The previous iteration's `next`
    // was dropped at the end of that iteration, so its file is gone.
    std::vector<std::string> want = {shown(*live), shown(*next)};
    std::ranges::sort(want);
    EXPECT_EQ(left, want);
  }
}

// Killed at any moment of the write, a grant is either absent or whole.
TEST_F(ReceivedFileGrantFile, KilledAtRandomMomentsNoGrantIsTorn) {
  testing::make_dirs(grants(), 0700);
  const std::string whole = *grant_json("/mnt/share");
  // A writer that completes; _exit keeps its guard from removing the grant.
  auto start_writer = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto kept = write("/mnt/share");
      ::_exit(kept ? 0 : 1);
    }
    return pid;
  };
  auto reap = [](pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  };
  // The kills are spread over the time one whole write takes here.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t first = start_writer();
  ASSERT_GE(first, 0);
  ASSERT_EQ(reap(first), 0);
  // The time one whole fork-and-write takes here, which sets the range over which the kills are
  // spread.
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  constexpr int kKills = 60;
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = start_writer();
    ASSERT_GE(pid, 0);
    // The i-th writer is killed after span * i / 60, from at once to nearly a whole write.
    std::this_thread::sleep_for(span * i / kKills);
    ::kill(pid, SIGKILL);
    reap(pid);
  }
  for (const auto& f : files_in(grants())) {
    if (fs::path(f).filename().string().starts_with("received-")) {
      // Writers that were killed after completing left whole grants, so any file with the grant
      // prefix must hold the full content.
      EXPECT_EQ(testing::read_file(f), whole) << f;
    }
  }
  auto next = write("/mnt/share");
  ASSERT_TRUE(next) << next.error().message();
  for (const auto& f : files_in(grants())) {
    // After the next write no temporary file remains, so every leftover of a killed writer was
    // cleared.
    EXPECT_TRUE(fs::path(f).filename().string().starts_with("received-")) << "left behind: " << f;
  }
}

TEST_F(ReceivedFileGrantFile, UnsafeDirectories) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::string message;
  };
  const std::string elsewhere = dir_.sub("elsewhere");
  testing::make_dirs(elsewhere, 0755);
  // The grants directory is refused when it is a file, a link, or writable by everyone, and when
  // vemo is a link or the runtime directory is writable by everyone, even with the sticky bit set.
  // A missing vemo is reported as a creation failure, because it is never made.
  std::vector<Row> rows = {
      {"a regular file", [&] { testing::write_file(grants(), ""); },
       "temporary capability directory is not a safe directory"},
      {"a link to a directory", [&] { fs::create_directory_symlink(elsewhere, grants()); },
       "temporary capability directory is not a safe directory"},
      {"writable by everyone", [&] { testing::make_dirs(grants(), 0777); },
       "temporary capability directory is not a safe directory"},
      {"vemo a link to a directory",
       [&] {
         fs::remove_all(dir_.sub("vemo"));
         fs::create_directory_symlink(elsewhere, dir_.sub("vemo"));
       },
       "temporary capability directory is not a safe directory"},
      {"the runtime directory writable by everyone", [&] { ::chmod(dir_.path().c_str(), 01777); },
       "temporary capability directory is not a safe directory"},
      {"its parent missing", [&] { fs::remove_all(dir_.sub("vemo")); },
       "could not create the temporary capability directory"},
  };
  if (testing::is_root()) {
    rows.push_back({"a directory of another user",
                    [&] {
                      testing::make_dirs(grants(), 0700);
                      ASSERT_EQ(::chown(grants().c_str(), testing::other_uid(), testing::other_uid()), 0);
                    },
                    "temporary capability directory is not a safe directory"});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::chmod(dir_.path().c_str(), 0755);
    fs::remove_all(dir_.sub("vemo"));
    testing::make_dirs(dir_.sub("vemo"), 0700);
    r.setup();
    auto got = write("/mnt/share");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
  // The link's target was neither re-moded nor written into.
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_TRUE(files_in(elsewhere).empty());
}

}  // namespace
}  // namespace vemo::launcher::received_file

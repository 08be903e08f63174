#include "base/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "not_a_file.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const std::string& path, std::size_t limit) {
  auto got = read_regular_file(path, limit);
  return got ? "ok:" + *got : "error:" + got.error().message();
}

TEST(ReadRegularFile, ReadsWholeFilesWithinTheLimit) {
  testing::TempDir dir;
  testing::write_file(dir.sub("exact"), "12345678");
  testing::write_file(dir.sub("empty"), "");
  // Longer than any one read of the file's former reader.
  std::string large(100000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  testing::write_file(dir.sub("large"), large);
  // A file whose status says 0 bytes and that holds more: read past its
  // status to its end.
  const std::string cmdline = testing::read_file("/proc/self/cmdline");
  struct Row {
    const char* name;
    std::string path;
    std::size_t limit;
    std::string want;
  };
  const Row rows[] = {
      {"exactly the limit", dir.sub("exact"), 8, "ok:12345678"},
      {"one byte over", dir.sub("exact"), 7, "error:File too large (os error 27)"},
      {"empty", dir.sub("empty"), 8, "ok:"},
      {"missing", dir.sub("gone"), 8, "error:No such file or directory (os error 2)"},
      // Reported as 0 bytes long: only the bounded read can stop it.
      {"a proc file longer than it says", "/proc/self/cmdline", 4, "error:File too large (os error 27)"},
      {"a proc file longer than it says, within the limit", "/proc/self/cmdline", 1 << 20, "ok:" + cmdline},
      {"a proc file as long as the limit", "/proc/self/cmdline", cmdline.size(), "ok:" + cmdline},
      {"a proc file one byte over the limit", "/proc/self/cmdline", cmdline.size() - 1,
       "error:File too large (os error 27)"},
      {"large, exactly the limit", dir.sub("large"), large.size(), "ok:" + large},
      {"large, one byte over", dir.sub("large"), large.size() - 1, "error:File too large (os error 27)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(read_text(r.path, r.limit), r.want);
  }
}

// Whatever stands in a file's place, the reader answers at once.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir;
  constexpr std::size_t kLimit = 1 << 20;
  for (const auto& c : testing::kNotAFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub(c.name[0] == '/' ? "zero" : c.name);
    testing::place_not_a_file(c.kind, path, kLimit);
    const std::string got = testing::in_child_within(10s, [&] { return read_text(path, kLimit); });
    EXPECT_EQ(got, std::string("error:") + c.error);
  }
}

class NewFileTest : public ::testing::Test {
protected:
  NewFileTest() : dirfd_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  testing::TempDir dir_;
  UniqueFd dirfd_;
};

TEST_F(NewFileTest, TheNameAppearsOnlyWhenWhole) {
  auto f = NewFile::create(dirfd_.get(), "grant.json", 0600);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write("[1,2,3]"));
  EXPECT_EQ(names(), std::vector<std::string>{".vemo-partial-grant.json"});
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(names(), std::vector<std::string>{"grant.json"});
  EXPECT_EQ(testing::read_file(dir_.sub("grant.json")), "[1,2,3]");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.sub("grant.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(NewFileTest, NothingIsLeftWithoutACommit) {
  {
    auto f = NewFile::create(dirfd_.get(), "a", 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("partial"));
  }
  EXPECT_TRUE(names().empty());

  // A taken name is never replaced.
  testing::write_file(dir_.sub("b"), "theirs");
  {
    auto f = NewFile::create(dirfd_.get(), "b", 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("ours"));
    auto c = f->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "File exists (os error 17)");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  EXPECT_EQ(testing::read_file(dir_.sub("b")), "theirs");
}

// A writer killed at its write (here by the file-size limit's own signal)
// leaves its temporary file and nothing under the name; the next new file
// in the directory removes that leftover, but never a live writer's.
TEST_F(NewFileTest, AKilledWriterLeavesNoFileAndItsLeftoverIsSwept) {
  const int status = testing::run_in_child(
                         [&] {
                           auto f = NewFile::create(dirfd_.get(), "killed.json", 0600);
                           if (f) (void)f->write("more than four bytes");
                           return 0;
                         },
                         testing::under_file_size_limit(4, testing::Sigxfsz::Default))
                         .wait_status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(names(), std::vector<std::string>{".vemo-partial-killed.json"});

  auto live = NewFile::create(dirfd_.get(), "live.json", 0600);
  ASSERT_TRUE(live);
  EXPECT_EQ(names(), std::vector<std::string>{".vemo-partial-live.json"});
  auto next = NewFile::create(dirfd_.get(), "next.json", 0600);
  ASSERT_TRUE(next);
  EXPECT_EQ(names(), (std::vector<std::string>{".vemo-partial-live.json", ".vemo-partial-next.json"}));
}

// A held file stays while its writer holds it, and goes with the next
// sweep of its kind once the writer is gone, however that writer ended;
// files of other names, and a live writer's, are never touched.
TEST_F(NewFileTest, AHeldFileOutlivesItsWriterOnlyUntilTheNextSweep) {
  struct Row {
    const char* name;
    int signal;  // how the writer ends; 0: it returns without letting go
  };
  const Row rows[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}, {"exited", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& n : names()) ::unlink(dir_.sub(n).c_str());
    testing::write_file(dir_.sub("other-held"), "another kind of file");
    const int status = testing::run_in_child([&] {
                         auto f = NewFile::create(dirfd_.get(), "held-gone.json", 0600);
                         if (!f || !f->write("{}")) return 1;
                         auto held = f->commit_held();
                         if (!held) return 2;
                         if (row.signal != 0) ::raise(row.signal);
                         (void)held->release();
                         return 0;
                       }).wait_status;
    if (row.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"held-gone.json", "other-held"}));

    auto live = NewFile::create(dirfd_.get(), "held-live.json", 0600);
    ASSERT_TRUE(live && live->write("{}"));
    auto live_lock = live->commit_held();
    ASSERT_TRUE(live_lock);
    NewFile::remove_abandoned(dirfd_.get(), "held-");
    EXPECT_EQ(names(), (std::vector<std::string>{"held-live.json", "other-held"}));
    NewFile::remove_abandoned(dirfd_.get(), "none-");
    EXPECT_EQ(names(), (std::vector<std::string>{"held-live.json", "other-held"}));
    live_lock->reset();
    NewFile::remove_abandoned(dirfd_.get(), "held-live");
    EXPECT_EQ(names(), std::vector<std::string>{"other-held"});
  }
}

}  // namespace
}  // namespace vemo

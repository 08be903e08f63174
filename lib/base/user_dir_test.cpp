#include "base/user_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace vemo {
namespace {

std::string outcome(const std::expected<UserDir, UserDirError>& d) { return d ? "ok" : d.error().message(); }

ino_t inode_of_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each kind of entry where a directory of the user's own is looked for, as
// the runtime directory (reached as named) and as a directory below it
// (never through a link).
TEST(UserDir, OnlyADirectoryOfTheUsersOwnThatOnlyTheyCanWrite) {
  testing::TempDir dir;
  const UserDir parent = *UserDir::open(dir.path());
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;  // at the path
    std::string open;                              // UserDir::open's outcome, after the path
    std::string sub;                               // sub's outcome, after the path
  };
  const std::string others = " is writable by users other than its owner (mode ";
  std::vector<Row> rows = {
      {"mode 0700", [](const std::string& p) { testing::make_dirs(p, 0700); }, "", ""},
      {"mode 0755", [](const std::string& p) { testing::make_dirs(p, 0755); }, "", ""},
      {"writable by its group", [](const std::string& p) { testing::make_dirs(p, 0770); }, others + "0770)",
       others + "0770)"},
      {"writable by everyone, sticky", [](const std::string& p) { testing::make_dirs(p, 01777); }, others + "1777)",
       others + "1777)"},
      {"a link to a directory of the user's",
       [&](const std::string& p) {
         testing::make_dirs(dir.sub("real"), 0700);
         ASSERT_EQ(::symlink(dir.sub("real").c_str(), p.c_str()), 0);
       },
       "", " is a symbolic link"},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); },
       ": No such file or directory (os error 2)", " is a symbolic link"},
      {"a file", [](const std::string& p) { testing::write_file(p, "x"); }, ": Not a directory (os error 20)",
       ": Not a directory (os error 20)"},
      {"nothing", [](const std::string&) {}, ": No such file or directory (os error 2)",
       ": No such file or directory (os error 2)"},
  };
  if (testing::is_root()) {
    rows.push_back({"another user's",
                    [](const std::string& p) {
                      testing::make_dirs(p, 0700);
                      ASSERT_EQ(::chown(p.c_str(), testing::other_uid(), testing::other_uid()), 0);
                    },
                    " belongs to uid 65533, not to uid 0", " belongs to uid 65533, not to uid 0"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.sub("d");
    std::filesystem::remove_all(path);
    row.make(path);
    const auto expect = [&](const std::string& want) { return want.empty() ? "ok" : path + want; };
    EXPECT_EQ(outcome(UserDir::open(path)), expect(row.open));
    EXPECT_EQ(outcome(parent.sub("d", UserDir::Create::No)), expect(row.sub));
    // Made only where nothing was; anything else is left as it is.
    const auto made = parent.sub("d", UserDir::Create::Yes);
    EXPECT_EQ(outcome(made), row.name == std::string("nothing") ? "ok" : expect(row.sub));
  }
}

TEST(UserDir, AMadeDirectoryIsTheUsersAloneWhateverTheUmask) {
  testing::TempDir dir;
  const UserDir parent = *UserDir::open(dir.path());
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const std::string name = "made-" + std::to_string(mask);
    const mode_t old = ::umask(mask);
    const auto made = parent.sub(name, UserDir::Create::Yes);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.sub(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // An existing directory of the user's is made private when asked.
  testing::make_dirs(dir.sub("open"), 0755);
  const auto open = parent.sub("open", UserDir::Create::No);
  ASSERT_TRUE(open && open->make_private());
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// What was checked is what is used: after the path is swapped for a link
// to another directory, the held directory and the paths through it still
// lead to the one that was checked.
TEST(UserDir, UsedThroughWhatWasChecked) {
  testing::TempDir dir;
  testing::make_dirs(dir.sub("vemo/services"), 0700);
  testing::write_file(dir.sub("vemo/services/file"), "checked");
  testing::make_dirs(dir.sub("elsewhere"), 0700);
  testing::write_file(dir.sub("elsewhere/file"), "swapped in");
  RuntimeDir rt(dir.path());
  const auto& first = rt.launcher_dir("services", UserDir::Create::No);
  ASSERT_TRUE(first) << first.error().message();
  const ino_t checked = inode_of(dir.sub("vemo/services"));
  ASSERT_EQ(::rename(dir.sub("vemo/services").c_str(), dir.sub("vemo/moved").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), dir.sub("vemo/services").c_str()), 0);

  const auto& again = rt.launcher_dir("services", UserDir::Create::No);
  ASSERT_TRUE(again) << "looked at again: " << again.error().message();
  EXPECT_EQ(inode_of_fd(again->fd()), checked);
  EXPECT_EQ(testing::read_file(again->through("file")), "checked");
  EXPECT_EQ(again->shown("file"), dir.sub("vemo/services/file"));
}

// "vemo" looked for and missing is made once a step asks for it to be made;
// a directory that is there but not the user's is never made again in its
// place.
TEST(RuntimeDir, TheLaunchersDirectoryIsMadeWhenAStepNeedsIt) {
  testing::TempDir dir;
  RuntimeDir rt(dir.path());
  EXPECT_EQ(outcome(rt.launcher_dir("services", UserDir::Create::No)),
            dir.sub("vemo") + ": No such file or directory (os error 2)");
  EXPECT_EQ(outcome(rt.launcher_dir("usr-lib", UserDir::Create::Yes)), "ok");
  EXPECT_EQ(outcome(rt.vemo(UserDir::Create::No)), "ok");
  EXPECT_EQ(outcome(rt.launcher_dir("services", UserDir::Create::No)),
            dir.sub("vemo/services") + ": No such file or directory (os error 2)");

  testing::TempDir other;
  testing::make_dirs(other.sub("run"), 01777);
  RuntimeDir open(other.sub("run"));
  EXPECT_EQ(outcome(open.launcher_dir("usr-lib", UserDir::Create::Yes)),
            other.sub("run") + " is writable by users other than its owner (mode 1777)");
  EXPECT_FALSE(std::filesystem::exists(other.sub("run/vemo")));
}

TEST(RuntimeDir, FromTheEnvironment) {
  struct Row {
    const char* name;
    std::optional<std::string> xdg;
    std::string want;
  };
  const Row rows[] = {
      {"absolute", "/run/user/1000", "/run/user/1000"},
      {"absolute, trailing slash", "/tmp/rt/", "/tmp/rt/"},
      {"unset", std::nullopt, "/run/user/4242"},
      {"empty", "", "/run/user/4242"},
      {"relative", "rt", "/run/user/4242"},
  };
  for (const Row& r : rows) EXPECT_EQ(runtime_dir_path(r.xdg, 4242), r.want) << r.name;
}

}  // namespace
}  // namespace vemo

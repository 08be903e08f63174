/*
 * Tests for the appdir module: how room and package directory names are chosen, where the data
 * home comes from, which sandbox arguments are produced, and what ensure_room_dir builds and
 * adopts. The RoomDirTest fixture gives each test a temporary data home D and a log capture. Tests
 * lay out a legacy D/P with make_legacy, call ensure_room_dir, then check the copied tree, the
 * marker text and the captured log events. Some launches run in a child process, either as the
 * test uid or killed partway through the copy. One test runs two threads whose AdoptionHooks hold
 * a launch inside the adoption window. Tests that need root skip themselves otherwise.
 */
#include "appdir/appdir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "harness.h"

namespace vemo::launcher::appdir {
namespace {

namespace fs = std::filesystem;
using vemo::testing::make_dirs;
using vemo::testing::read_file;
using vemo::testing::TempDir;
using vemo::testing::write_file;

// An id that the character mapping gives back unchanged keeps the name its
// directory always had, since the app's stored data is there.
TEST(Names, PlainIdsKeepTheirNames) {
  struct Row {
    const char* name;
    std::optional<std::string> workspace;
    std::string room;
  };
  // "exactly 128 bytes" sits on room_name's size limit and keeps its name; the 129-byte id in the
  // next test is hashed.
  const Row rooms[] = {
      {"absent", std::nullopt, "personal"},
      {"only spaces", "   ", "personal"},
      {"plain", "team-1.x", "team-1.x"},
      {"underscore", "team_1", "team_1"},
      {"exactly 128 bytes", std::string(128, 'b'), std::string(128, 'b')},
  };
  // room_name checks the trimmed id only for blankness, so "   " is the personal room while
  // non-blank ids are never trimmed.
  for (const auto& r : rooms) EXPECT_EQ(room_name(r.workspace), r.room) << r.name;

  struct PRow {
    const char* name;
    std::string app_id;
    std::string dir;
  };
  const std::string two_hundred(200, 'x');
  // package_dir_name has no length limit, unlike room_name, so 200 plain characters stay the name.
  // The "pkg_" look-alike is all plain characters, so it keeps its name, and a hashed name now
  // always carries "+".
  const PRow packages[] = {
      {"reverse dns", "dev.vemo.notes", "dev.vemo.notes"},
      {"200 characters keep their name", two_hundred, two_hundred},
      {"underscore", "org.example_probe", "org.example_probe"},
      {"capitals, digits and dashes", "Org.Example2.App-3", "Org.Example2.App-3"},
      {"a name like an old hashed one", "pkg_f7d93e17ec4b1219", "pkg_f7d93e17ec4b1219"},
  };
  for (const auto& r : packages) EXPECT_EQ(package_dir_name(r.app_id), r.dir) << r.name;
}

// Every other id's directory is named by a hash of all its bytes, in a form
// that the mapping of a plain id never yields: distinct ids never share a
// directory, however alike they look once trimmed and mapped.
TEST(Names, LookAlikeIdsGetDistinctDirectories) {
  // This is is_plain_name's character set without its not-only-dots rule, so every hashed name
  // fails it because of the "+".
  const auto plain_chars = [](const std::string& s) {
    return s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
           std::string::npos;
  };
  struct Group {
    const char* name;
    std::vector<std::string> ids;
  };
  const Group packages[] = {
      {"white space and mapped characters",
       {"org.example.probe", " org.example.probe", "org.example.probe\t", "\u00a0org.example.probe",
        "org.example.probe\u3000", "org.example probe", "org.example_probe", "org.example/probe", "org/example/probe",
        "org.example\nprobe"}},
      {"non-ASCII letters", {"org.ex\xc3\xa9mple", "org.ex\xc3\xa8mple", "org.ex_mple", "org.ex\xe2\x82\xacmple"}},
      {"invalid UTF-8", {"org.ex\xffmple", "org.ex\xfemple", "org.ex_mple"}},
      {"dots and emptiness", {"", ".", "..", "...", " ", " .. ", "pkg_f7d93e17ec4b1219", "pkg_cbf29ce484222325"}},
  };
  for (const auto& g : packages) {
    // Directory-to-id map per group: a second id reaching a directory already in the map is a
    // collision within that group.
    std::map<std::string, std::string> seen;  // directory -> id
    for (const auto& id : g.ids) {
      const std::string dir = package_dir_name(id);
      EXPECT_TRUE(is_plain_component(dir)) << g.name << ": " << text::debug_quote(id) << " -> " << dir;
      // emplace leaves the map unchanged and sets fresh to false when the directory is already
      // there, and it->second is then the earlier id that is named in the message.
      const auto [it, fresh] = seen.emplace(dir, id);
      EXPECT_TRUE(fresh) << g.name << ": " << text::debug_quote(id) << " and " << text::debug_quote(it->second)
                         << " share " << dir;
      // Only an id that was renamed is held to this rule, which proves a hashed name can never
      // equal some other id's plain name.
      if (dir != id) {
        EXPECT_FALSE(plain_chars(dir)) << g.name << ": " << text::debug_quote(id) << " -> " << dir;
      }
    }
  }
  // The form is kept as it is from here on, since stored data relies on it.
  EXPECT_EQ(package_dir_name(""), "pkg+af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The leading space is outside the plain set, so the whole id, space included, is hashed rather
  // than trimmed to "org.example.probe".
  EXPECT_EQ(package_dir_name(" org.example.probe"),
            "pkg+b5c0f76a65d3fa1c44416750df08f8acc31286cd7e152a95ac83c8deb0a07956");

  // One byte over room_name's 128-byte limit, so it is hashed although every character is plain,
  // and its trailing-space variant must hash differently.
  const std::string long_id(129, 'a');
  const Group rooms[] = {
      {"white space and mapped characters",
       {"team", " team", "team ", "\u3000team\t", "te am", "te_am", "te/am", "t\u00e9am", "t_am"}},
      {"dots and length", {"..", "room_07da1a07b4a03f2d", "...", long_id, long_id + " ", std::string(128, 'a')}},
  };
  for (const auto& g : rooms) {
    std::map<std::string, std::string> seen;
    for (const auto& id : g.ids) {
      const std::string dir = room_name(id);
      EXPECT_TRUE(is_plain_component(dir)) << g.name << ": " << text::debug_quote(id) << " -> " << dir;
      // None of these ids is blank, so none may fall into "personal", the only room in which
      // adoption runs.
      EXPECT_NE(dir, "personal") << g.name << ": " << text::debug_quote(id);
      const auto [it, fresh] = seen.emplace(dir, id);
      EXPECT_TRUE(fresh) << g.name << ": " << text::debug_quote(id) << " and " << text::debug_quote(it->second)
                         << " share " << dir;
      if (dir != id) {
        EXPECT_FALSE(plain_chars(dir)) << g.name << ": " << text::debug_quote(id) << " -> " << dir;
      }
    }
  }
  // ".." is made of plain characters but only dots, so is_plain_name rejects it and it gets the
  // "room+" hash.
  EXPECT_EQ(room_name(std::string("..")), "room+ee7fc3886dda7d9af8dd50700eb0e958bddf4e3e036e8216fd53837634fe8850");
}

TEST(DataHome, FromTheEnvironment) {
  // A non-empty XDG_DATA_HOME wins over HOME.
  EXPECT_EQ(data_home({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}), "/d");
  // An empty XDG_DATA_HOME counts as unset, so the fallback joins ".local/share" onto HOME.
  EXPECT_EQ(data_home({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}), "/h/.local/share");
  EXPECT_EQ(data_home({{"HOME", "/h"}}), "/h/.local/share");
  // An empty HOME gives no data home at all, the same as having no variables.
  EXPECT_EQ(data_home({{"HOME", ""}}), std::nullopt);
  EXPECT_EQ(data_home({}), std::nullopt);
}

TEST(SandboxArgs, BindThenEnvironment) {
  sandbox::LaunchPlan plan;
  sandbox_args(plan, "/d/vemo-rooms/personal/p");
  plan.set_entrypoint("/app");
  // The bind comes first, then one --setenv per pair in sandbox_env's order, and the entry point
  // is last, so the mount point "/run/vemo/app" appears as the value of each variable.
  EXPECT_EQ(plan.bwrap_args(), (std::vector<std::string>{"--bind",
                                                         "/d/vemo-rooms/personal/p",
                                                         "/run/vemo/app",
                                                         "--setenv",
                                                         "VEMO_APP_DIR",
                                                         "/run/vemo/app",
                                                         "--setenv",
                                                         "HOME",
                                                         "/run/vemo/app",
                                                         "--setenv",
                                                         "XDG_DATA_HOME",
                                                         "/run/vemo/app/.local/share",
                                                         "--setenv",
                                                         "XDG_STATE_HOME",
                                                         "/run/vemo/app/.local/state",
                                                         "--setenv",
                                                         "XDG_CONFIG_HOME",
                                                         "/run/vemo/app/.config",
                                                         "--setenv",
                                                         "XDG_CACHE_HOME",
                                                         "/run/vemo/app/.cache",
                                                         "/app"}));
}

// D/P as the launcher's earlier layout left it: the app's HOME, with the
// four directories every app directory holds.
void make_legacy(const std::string& dir) {
  // Making ".local/share" also makes ".local", so these four paths give the five directories that
  // made_by_earlier_layout looks for.
  for (const char* sub : {".local/share", ".local/state", ".config", ".cache"}) make_dirs(dir + "/" + sub);
}

// Fixture: dir_ is the data home D, and capture_ collects log events so tests can look up the
// adoption and warning messages.
class RoomDirTest : public ::testing::Test {
protected:
  std::string d() const { return dir_.path(); }
  // pkg is the package directory name, which for the plain ids used with it equals the app id.
  std::string personal(const std::string& pkg) const { return d() + "/vemo-rooms/personal/" + pkg; }
  TempDir dir_;
  log::CaptureSink capture_;
};

TEST_F(RoomDirTest, CreatesTheLayoutAndAdoptsOnce) {
  // The legacy tree holds a subdirectory, regular files, a relative link and a FIFO, so every kind
  // of entry copy_dir_fd meets is covered.
  make_legacy(d() + "/org.x");
  make_dirs(d() + "/org.x/sub");
  write_file(d() + "/org.x/notes.txt", "hello");
  write_file(d() + "/org.x/sub/deep", "deep");
  ASSERT_EQ(::symlink("notes.txt", (d() + "/org.x/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((d() + "/org.x/fifo").c_str(), 0600), 0);

  // No workspace id means the personal room, the only room in which ensure_room_dir goes on to
  // adopt_once.
  auto app = ensure_room_dir(d(), std::nullopt, "org.x");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(*app, personal("org.x"));
  for (const char* sub : {".local/share", ".local/state", ".config", ".cache"}) {
    EXPECT_TRUE(fs::is_directory(*app + "/" + sub)) << sub;
  }
  const std::string copy = *app + "/.local/share/org.x";
  EXPECT_EQ(read_file(copy + "/notes.txt"), "hello");
  EXPECT_EQ(read_file(copy + "/sub/deep"), "deep");
  // The link is recreated with the same relative target text, not resolved to the file.
  EXPECT_EQ(fs::read_symlink(copy + "/link"), "notes.txt");
  // copy_dir_fd copies only directories, regular files and links, so the FIFO is skipped, and
  // symlink_status makes sure not even a link took its place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/fifo")));
  // After a completed copy the marker holds the legacy path and a newline.
  EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"), d() + "/org.x\n");
  auto ev = capture_.find(
      log::Level::Info, "adopted pre-partition app state into the personal room (the original was copied, not moved)");
  ASSERT_TRUE(ev);
  // notes.txt, sub/deep and link; a directory adds only what it holds.
  EXPECT_EQ(log::field(*ev, "entries"), "3");
  EXPECT_EQ(read_file(d() + "/org.x/notes.txt"), "hello");  // the original stays

  // The record now holds the outcome text, so the second launch returns before adopt runs and
  // "later" is never copied.
  write_file(d() + "/org.x/later", "x");
  ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.x"));
  EXPECT_FALSE(fs::exists(copy + "/later")) << "adopted twice";
}

TEST_F(RoomDirTest, MarkerTexts) {
  // D/org.none does not exist, so open_fd fails and adopt returns "nothing to adopt".
  ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.none"));
  EXPECT_EQ(read_file(personal("org.none") + "/.vemo-adopted-from"), "nothing to adopt\n");

  make_legacy(d() + "/org.both");
  // The destination exists before adoption, so adopt's fstatat of .local/share/P finds it and
  // returns before any copy is made.
  make_dirs(personal("org.both") + "/.local/share/org.both");
  ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.both"));
  EXPECT_EQ(read_file(personal("org.both") + "/.vemo-adopted-from"), "destination already present\n");

  // Other rooms never adopt and never write a marker.
  make_legacy(d() + "/org.room");
  // A named room returns from ensure_room_dir right after the layout is made, before adopt_once,
  // so no record or marker is written.
  auto app = ensure_room_dir(d(), std::string("team"), "org.room");
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, d() + "/vemo-rooms/team/org.room");
  EXPECT_FALSE(fs::exists(*app + "/.vemo-adopted-from"));
  EXPECT_FALSE(fs::exists(*app + "/.local/share/org.room"));
}

// Runs ensure_room_dir as the unprivileged test uid (root reads anything, so
// an unreadable file stops only an ordinary user) and reports what it left.
struct ChildOutcome {
  bool ok;
  bool marker;
  bool destination;
};
ChildOutcome ensure_as_user(const std::string& d, const std::string& app_id) {
  // The closure runs in a child process under the test uid, so it reports its three results as
  // bytes through child_say, not through shared memory.
  const auto child = vemo::testing::run_in_child(
      [&] {
        auto r = ensure_room_dir(d, std::nullopt, app_id);
        const std::string app = d + "/vemo-rooms/personal/" + app_id;
        const char out[3] = {static_cast<char>(r.has_value()),
                             static_cast<char>(fs::exists(fs::symlink_status(app + "/.vemo-adopted-from"))),
                             static_cast<char>(fs::exists(fs::symlink_status(app + "/.local/share/" + app_id)))};
        vemo::testing::child_say(std::string_view(out, 3));
        return 0;
      },
      vemo::testing::as_user(vemo::testing::test_uid()));
  EXPECT_EQ(child.out.size(), 3u) << child.err;
  // Three NUL bytes are appended so that a short or empty output reads as false in each field
  // rather than as an out-of-range index.
  const std::string in = child.out + std::string(3, '\0');
  return {in[0] != 0, in[1] != 0, in[2] != 0};
}

TEST_F(RoomDirTest, FailedCopyIsRemovedAndRetriedNextLaunch) {
  if (!vemo::testing::is_root()) GTEST_SKIP() << "needs root to own a file the test uid cannot read";
  make_legacy(d() + "/org.fail");
  write_file(d() + "/org.fail/ok", "1");
  // Mode 0000, and after the tree is given to the test uid this one file goes back to root, so the
  // test uid can neither read it nor chmod it.
  write_file(d() + "/org.fail/unreadable", "2", 0000);
  vemo::testing::chown_tree(d(), vemo::testing::test_uid());
  ASSERT_EQ(::chown((d() + "/org.fail/unreadable").c_str(), 0, 0), 0);

  // The copy fails at "unreadable", failed() removes .vemo-adopting and returns nullopt, so the
  // record stays empty and no marker is written.
  const ChildOutcome first = ensure_as_user(d(), "org.fail");
  EXPECT_TRUE(first.ok) << "adoption problems never refuse the launch";
  EXPECT_FALSE(first.marker) << "a failed copy leaves no marker";
  EXPECT_FALSE(first.destination) << "the partial copy is removed";
  std::vector<std::string> top;
  // Only the layout's own three entries are left: no .vemo-adopting, no marker.
  for (const auto& e : fs::directory_iterator(personal("org.fail"))) top.push_back(e.path().filename().string());
  std::ranges::sort(top);
  EXPECT_EQ(top, (std::vector<std::string>{".cache", ".config", ".local"})) << "the partial copy is removed";

  // With the file readable and the record still empty, the next launch runs the whole adoption
  // again.
  ASSERT_EQ(::chmod((d() + "/org.fail/unreadable").c_str(), 0644), 0);
  const ChildOutcome second = ensure_as_user(d(), "org.fail");
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.marker);
  EXPECT_TRUE(second.destination);
  EXPECT_EQ(read_file(personal("org.fail") + "/.local/share/org.fail/unreadable"), "2");
}

TEST_F(RoomDirTest, SymlinkAttacksAreRefused) {
  TempDir outside;
  {
    SCOPED_TRACE("a legacy directory that is a symlink means nothing to adopt");
    make_dirs(outside.sub("secret"));
    write_file(outside.sub("secret/key"), "k");
    // D/org.link is a link, so open_fd with O_NOFOLLOW fails and adopt treats it as nothing to
    // adopt.
    fs::create_directory_symlink(outside.sub("secret"), d() + "/org.link");
    ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.link"));
    EXPECT_EQ(read_file(personal("org.link") + "/.vemo-adopted-from"), "nothing to adopt\n");
    EXPECT_FALSE(fs::exists(personal("org.link") + "/.local/share/org.link"));
  }
  {
    SCOPED_TRACE("a planted .local/share/P symlink is a present destination, never written through");
    make_legacy(d() + "/org.dst");
    write_file(d() + "/org.dst/f", "data");
    make_dirs(personal("org.dst") + "/.local/share");
    // The link's target does not exist; fstatat with AT_SYMLINK_NOFOLLOW sees the link itself, so
    // the destination counts as present and nothing is created through it.
    fs::create_directory_symlink(outside.sub("target"), personal("org.dst") + "/.local/share/org.dst");
    ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.dst"));
    EXPECT_EQ(read_file(personal("org.dst") + "/.vemo-adopted-from"), "destination already present\n");
    EXPECT_FALSE(fs::exists(outside.sub("target")));
  }
  {
    SCOPED_TRACE("a planted .local symlink is not followed: the launch is refused");
    make_dirs(personal("org.local"));
    make_dirs(outside.sub("elsewhere"));
    // ensure_subdir finds .local already present, and opening it with O_NOFOLLOW fails on the
    // link, so ensure_room_dir returns that error.
    fs::create_directory_symlink(outside.sub("elsewhere"), personal("org.local") + "/.local");
    auto r = ensure_room_dir(d(), std::nullopt, "org.local");
    ASSERT_FALSE(r);
    // share and state are never made inside the directory the link points to.
    EXPECT_TRUE(fs::is_empty(outside.sub("elsewhere")));
  }
  {
    SCOPED_TRACE("a planted marker symlink counts as a marker and is never written through");
    make_legacy(d() + "/org.marker");
    make_dirs(personal("org.marker"));
    // A dangling link as the marker: adopt's fstatat without following finds it and returns the
    // "marker present" text, which adopt_once records but never writes as a marker.
    fs::create_symlink(outside.sub("marker-target"), personal("org.marker") + "/.vemo-adopted-from");
    ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.marker"));
    EXPECT_FALSE(fs::exists(outside.sub("marker-target")));
    EXPECT_FALSE(fs::exists(personal("org.marker") + "/.local/share/org.marker"));
  }
  {
    SCOPED_TRACE("the legacy directory vemo-rooms itself is never copied into itself");
    // The package name "vemo-rooms" would make D/vemo-rooms, the rooms' own parent, its legacy
    // directory, so adopt refuses it.
    auto app = ensure_room_dir(d(), std::nullopt, "vemo-rooms");
    ASSERT_TRUE(app);
    EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"), "nothing to adopt\n");
  }
}

// The package names the legacy directory, so a package could name any
// directory of the user's data home ("keyrings", "../x" after mapping, a
// desktop's own state): only a reverse-DNS id names one of its own.
TEST_F(RoomDirTest, AdoptsOnlyForAReverseDnsId) {
  struct Row {
    std::string app_id;
    bool adopted;
  };
  const Row rows[] = {
      {"org.example", true},        {"org.example.notes", true},   {"dev.vemo.file-explorer", true},
      {"Org.Example2.App-3", true}, {"keyrings", false},           {"org", false},
      {".org.example", false},      {"org.example.", false},       {"org..example", false},
      {"org.exa_mple", false},      {"org.ex\xc3\xa9mple", false}, {" org.example.padded", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.app_id);
    // Ids outside the plain set get a hashed package name, so the legacy directory is made under
    // that name, and such an id is still refused because is_reverse_dns fails.
    const std::string package = package_dir_name(r.app_id);
    make_legacy(d() + "/" + package);
    write_file(d() + "/" + package + "/state", "legacy");
    auto app = ensure_room_dir(d(), std::nullopt, r.app_id);
    ASSERT_TRUE(app) << app.error().message();
    // The package name is also the destination's name under .local/share.
    EXPECT_EQ(fs::exists(*app + "/.local/share/" + package + "/state"), r.adopted);
    EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"),
              r.adopted ? d() + "/" + package + "\n" : std::string("nothing to adopt\n"));
  }
}

TEST_F(RoomDirTest, AdoptsOnlyADirectoryOwnedByTheUser) {
  if (!vemo::testing::is_root()) GTEST_SKIP() << "needs root to give the directory to another user";
  make_legacy(d() + "/org.example.foreign");
  write_file(d() + "/org.example.foreign/state", "someone else's");
  // The test runs as root, so a legacy directory owned by the test uid fails
  // made_by_earlier_layout's st_uid == geteuid() check.
  ASSERT_EQ(::chown((d() + "/org.example.foreign").c_str(), vemo::testing::test_uid(), vemo::testing::test_uid()), 0);
  auto app = ensure_room_dir(d(), std::nullopt, "org.example.foreign");
  ASSERT_TRUE(app);
  EXPECT_FALSE(fs::exists(*app + "/.local/share/org.example.foreign"));
  EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"), "nothing to adopt\n");
}

// A host program keeps its data under a reverse-DNS name in the data home
// too. Only what the launcher's earlier layout made is adopted: a directory
// holding the four directories of an app directory, none of them a link.
TEST_F(RoomDirTest, AdoptsOnlyWhatTheEarlierLayoutMade) {
  TempDir outside;
  // outside/dir holds share and state, so a .local link to it would look complete if links were
  // followed.
  make_dirs(outside.sub("dir/share"));
  make_dirs(outside.sub("dir/state"));
  // without(x) returns a maker that builds the four directories of make_legacy except x.
  const auto without = [](const char* missing) {
    return [missing](const std::string& legacy) {
      for (const char* sub : {".local/share", ".local/state", ".config", ".cache"}) {
        if (std::string_view(sub) != missing) make_dirs(legacy + "/" + sub);
      }
    };
  };
  struct Row {
    const char* name;
    std::string app_id;
    std::function<void(const std::string& legacy)> make;
    bool adopted;
  };
  const Row rows[] = {
      {"all four", "org.example.four", make_legacy, true},
      {"all four and more", "org.example.more",
       [](const std::string& l) {
         make_legacy(l);
         make_dirs(l + "/.mozilla");
       },
       true},
      {"a host program's data", "org.remmina.Remmina",
       [](const std::string& l) { write_file(l + "/profile.remmina", "password=secret\n"); }, false},
      {"without .local/share", "org.example.noshare", without(".local/share"), false},
      {"without .local/state", "org.example.nostate", without(".local/state"), false},
      {"without .config", "org.example.noconfig", without(".config"), false},
      {"without .cache", "org.example.nocache", without(".cache"), false},
      {".config a link to a directory", "org.example.linkconfig",
       [&](const std::string& l) {
         without(".config")(l);
         fs::create_directory_symlink(outside.sub("dir"), l + "/.config");
       },
       false},
      {".local a link to a directory holding share and state", "org.example.linklocal",
       [&](const std::string& l) {
         make_dirs(l + "/.config");
         make_dirs(l + "/.cache");
         fs::create_directory_symlink(outside.sub("dir"), l + "/.local");
       },
       false},
      {".local/state a link to a directory", "org.example.linkstate",
       [&](const std::string& l) {
         without(".local/state")(l);
         fs::create_directory_symlink(outside.sub("dir/state"), l + "/.local/state");
       },
       false},
      {".cache a file", "org.example.filecache",
       [&](const std::string& l) {
         without(".cache")(l);
         // .cache as a regular file fails is_dir, since S_ISDIR is false for it.
         write_file(l + "/.cache", "");
       },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every id in the table is plain, so it is also the package directory name under D.
    const std::string legacy = d() + "/" + r.app_id;
    make_dirs(legacy);
    r.make(legacy);
    write_file(legacy + "/state", "legacy");
    auto app = ensure_room_dir(d(), std::nullopt, r.app_id);
    ASSERT_TRUE(app) << app.error().message();
    // symlink_status makes a destination that exists only as a link still count.
    EXPECT_EQ(fs::exists(fs::symlink_status(*app + "/.local/share/" + r.app_id)), r.adopted);
    EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"), r.adopted ? legacy + "\n" : std::string("nothing to adopt\n"));
  }
}

// A launch killed in the middle of its adoption leaves no copy that counts
// as done: the next one removes what the dead one left and copies the whole
// tree. The first launch runs in a child that is killed after a chosen
// number of copied entries, the last of them just before the copy would be
// put in place.
TEST_F(RoomDirTest, AKilledAdoptionIsDoneAgainWhole) {
  std::vector<std::string> files;
  // 20 files at the top and 20 two levels down: after_entry fires once per regular file and not
  // for directories, so it fires 40 times in all.
  for (int i = 0; i < 20; ++i) files.push_back(fmt::format("f{:02}", i));
  for (int i = 0; i < 20; ++i) files.push_back(fmt::format("sub/deeper/g{:02}", i));
  const std::uint64_t entries = files.size();
  struct Row {
    const char* name;
    std::uint64_t kill_after;
  };
  // With kill_after equal to the total, the child dies after the last file, just before renameat2
  // would put the copy in place.
  const Row rows[] = {
      {"after the first entry", 1},
      {"half way", entries / 2},
      {"after the last entry", entries},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A distinct id per row gives each row its own legacy directory, record and app directory.
    const std::string id = "org.example.killed" + std::to_string(n++);
    const std::string legacy = d() + "/" + id;
    make_legacy(legacy);
    make_dirs(legacy + "/sub/deeper");
    for (const auto& f : files) write_file(legacy + "/" + f, "contents of " + f);

    // Dying while holding the record's flock releases it with the process, so the next launch is
    // not blocked.
    const auto killed = vemo::testing::run_in_child([&] {
      std::uint64_t copied = 0;
      AdoptionHooks hooks;
      hooks.after_entry = [&] {
        if (++copied == row.kill_after) ::raise(SIGKILL);
      };
      (void)ensure_room_dir(d(), std::nullopt, id, hooks);
      return 0;
    });
    // If after_entry never reached kill_after, the child would return normally and this fails.
    ASSERT_EQ(killed.signal, SIGKILL) << "the first launch was not killed in its copy\n" << killed.err;

    // The killed launch never wrote its record, so this launch removes the leftover .vemo-adopting
    // and copies the whole tree again.
    auto app = ensure_room_dir(d(), std::nullopt, id);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(read_file(*app + "/.vemo-adopted-from"), legacy + "\n");
    std::size_t missing = 0;
    for (const auto& f : files) {
      const std::string copy = *app + "/.local/share/" + id + "/" + f;
      missing += !fs::exists(copy) || read_file(copy) != "contents of " + f;
    }
    EXPECT_EQ(missing, 0u) << "of " << entries << " files";
    // Nothing of the dead launch's copy is left beside the app's own four.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(*app)) top.push_back(e.path().filename().string());
    std::ranges::sort(top);
    EXPECT_EQ(top, (std::vector<std::string>{".cache", ".config", ".local", ".vemo-adopted-from"}));
    std::vector<std::string> share;
    for (const auto& e : fs::directory_iterator(*app + "/.local/share")) share.push_back(e.path().filename().string());
    // The finished copy was renamed into share, so share holds only P.
    EXPECT_EQ(share, std::vector<std::string>{id});
  }
}

// The marker lives where the app writes; the decision must not. Whatever
// the app makes of its marker, a later launch copies nothing again.
TEST_F(RoomDirTest, TheAppCannotUndoTheDecision) {
  struct Row {
    const char* name;
    std::function<void(const std::string& marker)> tamper;
  };
  const Row rows[] = {
      {"marker removed", [](const std::string& m) { fs::remove(m); }},
      {"marker replaced by a directory", [](const std::string& m) { fs::remove(m), fs::create_directory(m); }},
      {"marker replaced by a dangling link",
       [](const std::string& m) { fs::remove(m), fs::create_symlink("gone", m); }},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "org.example.app" + std::to_string(n++);
    make_legacy(d() + "/" + id);
    write_file(d() + "/" + id + "/first", "1");
    // The first launch adopts and writes its record, which is what later launches consult.
    auto app = ensure_room_dir(d(), std::nullopt, id);
    ASSERT_TRUE(app);
    ASSERT_TRUE(fs::exists(*app + "/.local/share/" + id + "/first"));
    r.tamper(*app + "/.vemo-adopted-from");
    write_file(d() + "/" + id + "/later", "2");
    // Emptying the copy as well leaves nothing but the record to stop a second adoption.
    fs::remove_all(*app + "/.local/share/" + id);  // the app may empty its state too
    ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, id));
    // The record is non-empty, so adopt_once returns before adopt, whatever the marker has become.
    EXPECT_FALSE(fs::exists(*app + "/.local/share/" + id)) << "adopted again";
  }
  // Also when the first launch found nothing to adopt.
  auto app = ensure_room_dir(d(), std::nullopt, "org.example.late");
  ASSERT_TRUE(app);
  // The record already says "nothing to adopt", so a legacy directory that appears later is never
  // adopted.
  fs::remove(*app + "/.vemo-adopted-from");
  make_legacy(d() + "/org.example.late");
  write_file(d() + "/org.example.late/state", "x");
  ASSERT_TRUE(ensure_room_dir(d(), std::nullopt, "org.example.late"));
  EXPECT_FALSE(fs::exists(*app + "/.local/share/org.example.late"));
}

// Without its record the launcher could not keep the decision: it adopts
// nothing, and the launch goes on.
TEST_F(RoomDirTest, WithoutARecordNothingIsAdopted) {
  make_legacy(d() + "/org.example.norecord");
  write_file(d() + "/org.example.norecord/state", "x");
  make_dirs(d() + "/vemo-rooms/personal");
  // @adoption is a file, so ensure_subdir's O_DIRECTORY open fails with "Not a directory" and
  // adopt_once returns after logging a warning.
  write_file(d() + "/vemo-rooms/personal/@adoption", "a file where the records should be");
  auto app = ensure_room_dir(d(), std::nullopt, "org.example.norecord");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_FALSE(fs::exists(*app + "/.local/share/org.example.norecord"));
  // adopt never ran, so no marker was written either.
  EXPECT_FALSE(fs::exists(*app + "/.vemo-adopted-from"));
  EXPECT_TRUE(
      capture_.find(log::Level::Warn, "could not adopt pre-partition app state: Not a directory (os error 20)"));
}

// Two first launches at once, the window between the checks and the copy
// held open: the second waits for the first or finds its finished copy,
// and never removes it.
TEST_F(RoomDirTest, TwoAdoptionsRacing) {
  make_legacy(d() + "/org.example.race");
  make_dirs(d() + "/org.example.race/sub");
  write_file(d() + "/org.example.race/a", "alpha");
  write_file(d() + "/org.example.race/sub/b", "beta");

  std::mutex m;
  std::condition_variable cv;
  int in_window = 0;
  AdoptionHooks hooks;
  hooks.before_destination = [&] {
    // The first launch in the window waits there, up to a limit, for the
    // other to reach it too; the second then gives the first time to make
    // and fill the destination before it goes on itself.
    std::unique_lock lock(m);
    // arrived numbers the threads in the order they reach the hook, 1 for the first and 2 for the
    // second.
    const int arrived = ++in_window;
    cv.notify_all();
    // If the record's lock keeps the other thread out of this window, the wait ends at the 500 ms
    // limit instead of hanging.
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return in_window >= 2; });
    if (arrived == 2) {
      lock.unlock();
      // The second thread drops the lock before sleeping, so the first can run its copy and rename
      // in the meantime.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  std::expected<std::string, IoError> first, second;
  {
    std::jthread a([&] { first = ensure_room_dir(d(), std::nullopt, "org.example.race", hooks); });
    std::jthread b([&] { second = ensure_room_dir(d(), std::nullopt, "org.example.race", hooks); });
  }
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  const std::string copy = personal("org.example.race") + "/.local/share/org.example.race";
  ASSERT_TRUE(fs::exists(copy + "/a")) << "the finished copy was removed";
  EXPECT_EQ(read_file(copy + "/a"), "alpha");
  EXPECT_EQ(read_file(copy + "/sub/b"), "beta");
  EXPECT_EQ(read_file(personal("org.example.race") + "/.vemo-adopted-from"), d() + "/org.example.race\n");
  std::size_t adopted = 0, warned = 0;
  for (const auto& e : capture_.events()) {
    adopted +=
        e.message == "adopted pre-partition app state into the personal room (the original was copied, not moved)";
    warned += e.level == log::Level::Warn;
  }
  // Exactly one launch copied, and no warning means neither took the failed() path nor lost its
  // record.
  EXPECT_EQ(adopted, 1u);
  EXPECT_EQ(warned, 0u);
}

TEST_F(RoomDirTest, CreationFailureIsReported) {
  // vemo-rooms is a file, so create_directories fails and its error becomes ensure_room_dir's
  // result.
  write_file(d() + "/vemo-rooms", "a file where the rooms should be");
  auto r = ensure_room_dir(d(), std::nullopt, "org.x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vemo::launcher::appdir

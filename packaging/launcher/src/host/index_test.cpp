/*
 * Tests the desktop index layer against real temporary trees. It covers directory lists and locale
 * candidates from hand-made environments, TryExec lookups, the walk's ids and depth limit, and
 * scans for shadowing, unusable files, filters, localized names, merging and sort order. Tree
 * builds files and directories under a TempDir, and ScanTest scans its user, sys and flatpak
 * directories in that order. CacheTest drives DesktopIndexCache through a clock that returns a
 * member the test moves with at(), which makes cache ages exact. The last test sets real process
 * variables to reach the process-wide cache.
 */
#include "host/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "harness.h"

namespace vemo::launcher::host {
namespace {

using Strings = std::vector<std::string>;
using vemo::testing::TempDir;

// Matches kDesktopName, so these scans filter the same way the cache does.
const Strings kNames = {"vemo"};

// A minimal Application entry; `extra` lines follow Exec and must end with their own newline.
std::string app(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// A scratch tree of applications directories.
class Tree {
public:
  std::string dir(const std::string& rel) const {
    const std::string p = tmp_.sub(rel);
    vemo::testing::make_dirs(p);
    return p;
  }
  // Creates missing parent directories first, so nested paths need no separate dir call.
  std::string file(const std::string& rel, const std::string& contents) const {
    const std::string p = tmp_.sub(rel);
    vemo::testing::make_dirs(std::filesystem::path(p).parent_path().string());
    vemo::testing::write_file(p, contents);
    return p;
  }
  // Only builds the path; used for links, fifos and paths that must stay missing.
  std::string path(const std::string& rel) const { return tmp_.sub(rel); }

private:
  TempDir tmp_;
};

Strings ids_of(const DesktopIndex& index) {
  Strings out;
  for (const auto& e : index) out.push_back(e.id);
  return out;
}

// Sorted because the walk follows readdir order, which is not fixed.
Strings file_ids(const std::vector<DesktopFile>& files) {
  Strings out;
  for (const auto& f : files) out.push_back(f.id);
  std::ranges::sort(out);
  return out;
}

// Sets the access and modification times to `sec`; with flags 0 a link's target is changed.
// Restoring a fixed time after writing into a directory hides that write from the cache.
void set_mtime(const std::string& path, time_t sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ApplicationDirs, FromTheEnvironment) {
  struct Case {
    const char* name;
    env::Env env;
    Strings want;
  };
  const std::string flatpak_sys = "/var/lib/flatpak/exports/share/applications";
  // Expected order: user data directory, XDG_DATA_DIRS pieces, user Flatpak exports, system
  // Flatpak exports. The user Flatpak entry needs an absolute HOME, so cases without one end with
  // the system directory alone.
  const Case cases[] = {
      {"all variables",
       {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}, {"XDG_DATA_DIRS", "/s1:/s2"}},
       {"/d/applications", "/s1/applications", "/s2/applications", "/h/.local/share/flatpak/exports/share/applications",
        flatpak_sys}},
      {"empty XDG_DATA_HOME uses HOME",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}, {"XDG_DATA_DIRS", "/s"}},
       {"/h/.local/share/applications", "/s/applications", "/h/.local/share/flatpak/exports/share/applications",
        flatpak_sys}},
      {"nothing set", {}, {"/usr/local/share/applications", "/usr/share/applications", flatpak_sys}},
      {"empty XDG_DATA_DIRS uses the default",
       {{"XDG_DATA_DIRS", ""}},
       {"/usr/local/share/applications", "/usr/share/applications", flatpak_sys}},
      {"two colons: no system directories", {{"XDG_DATA_DIRS", "::"}}, {flatpak_sys}},
      {"equal by components",
       {{"XDG_DATA_DIRS", "/usr/share:/usr/share/:/usr//share/./"}},
       {"/usr/share/applications", flatpak_sys}},
      {"user directory equal to a system one",
       {{"XDG_DATA_HOME", "/usr/share"}, {"XDG_DATA_DIRS", "/usr/share"}},
       {"/usr/share/applications", flatpak_sys}},
      {"\"..\" is not resolved",
       {{"XDG_DATA_DIRS", "/a/../b:/b"}},
       {"/a/../b/applications", "/b/applications", flatpak_sys}},
      {"invalid UTF-8 in XDG_DATA_DIRS", {{"XDG_DATA_DIRS", "/s\xFF"}}, {"/s\uFFFD/applications", flatpak_sys}},
      // Relative pieces would be read from the launcher's working directory.
      {"empty HOME adds no relative directory",
       {{"HOME", ""}, {"XDG_DATA_DIRS", "/s"}},
       {"/s/applications", flatpak_sys}},
      {"relative HOME", {{"HOME", "h"}, {"XDG_DATA_DIRS", "/s"}}, {"/s/applications", flatpak_sys}},
      {"relative XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}, {"XDG_DATA_DIRS", "/s"}},
       {"/s/applications", "/h/.local/share/flatpak/exports/share/applications", flatpak_sys}},
      {"relative XDG_DATA_DIRS piece", {{"XDG_DATA_DIRS", "share:/s:."}}, {"/s/applications", flatpak_sys}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(application_dirs(c.env), c.want);
  }
}

TEST(Locale, ExpandLocale) {
  struct Case {
    const char* in;
    Strings want;
  };
  // C.UTF-8 keeps C because only a bare C or POSIX is rejected, before the codeset is cut. "de@"
  // keeps its empty modifier, and "_US" has an empty language, so only the combined form survives.
  const Case cases[] = {
      {"de_DE.UTF-8@euro", {"de_DE@euro", "de_DE", "de@euro", "de"}},
      {"pt_BR.UTF-8", {"pt_BR", "pt"}},
      {"C.UTF-8", {"C"}},
      {"C", {}},
      {"POSIX", {}},
      {"  fr_FR  ", {"fr_FR", "fr"}},
      {"sr@latin", {"sr@latin", "sr"}},
      {"de@", {"de@", "de"}},
      {"en", {"en"}},
      {"_US", {"_US"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_locale(c.in), c.want);
  }
}

TEST(Locale, Candidates) {
  struct Case {
    const char* name;
    env::Env env;
    Strings want;
  };
  // The first variable with non-blank text decides, even when its value expands to nothing.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG", {{"LANG", "pt_BR.UTF-8"}}, {"pt_BR", "pt"}},
      {"LC_ALL of C hides LANG", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, {}},
      {"LC_ALL of spaces is skipped", {{"LC_ALL", "   "}, {"LANG", "fr_FR.UTF-8"}}, {"fr_FR", "fr"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "de"}, {"LANG", "fr_FR"}}, {"de"}},
      {"empty LC_MESSAGES is skipped", {{"LC_MESSAGES", ""}, {"LANG", "fr"}}, {"fr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locale_candidates(c.env), c.want);
  }
}

TEST(MatchesDesktopName, AsciiCaseInsensitive) {
  struct Case {
    Strings list;
    bool want;
  };
  // "vemox" and "vem" differ in length from "vemo", so the case-insensitive comparison never runs.
  const Case cases[] = {
      {{}, false},      {{"GNOME"}, false}, {{"GNOME", "Vemo"}, true},
      {{"VEMO"}, true}, {{"vemox"}, false}, {{"vem"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_list(c.list));
    EXPECT_EQ(matches_desktop_name(c.list, kNames), c.want);
  }
}

TEST(TryExec, Availability) {
  Tree t;
  // bin gets an executable, a file with only the group execute bit, one with no execute bit, a
  // directory with execute bits and a link to the executable.
  const std::string bin = t.dir("bin");
  t.file("bin/tool", "#!/bin/sh\n");
  ::chmod(t.path("bin/tool").c_str(), 0700);
  t.file("bin/group-only", "");
  ::chmod(t.path("bin/group-only").c_str(), 0610);
  t.file("bin/plain", "");
  t.dir("bin/dir");
  ::chmod(t.path("bin/dir").c_str(), 0755);
  ASSERT_EQ(::symlink(t.path("bin/tool").c_str(), t.path("bin/link").c_str()), 0);

  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> path;
    bool want;
  };
  // A value with a slash is checked as a path and PATH is ignored, so those cases set none;
  // "/nonexistent::" puts a missing piece and an empty piece before the real bin.
  const Case cases[] = {
      {"empty", "", bin, false},
      {"white space", "  ", bin, false},
      {"absolute executable", t.path("bin/tool"), std::nullopt, true},
      {"trimmed", "  " + t.path("bin/tool") + " ", std::nullopt, true},
      {"any execute bit counts", t.path("bin/group-only"), std::nullopt, true},
      {"no execute bit", t.path("bin/plain"), std::nullopt, false},
      {"a directory", t.path("bin/dir"), std::nullopt, false},
      {"missing absolute path", t.path("bin/missing"), std::nullopt, false},
      {"symbolic link is followed", t.path("bin/link"), std::nullopt, true},
      {"name on PATH", "tool", "/nonexistent::" + bin, true},
      {"name not on PATH", "missing", bin, false},
      {"name without PATH", "tool", std::nullopt, false},
      {"name that is not executable", "plain", bin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::Env env;
    if (c.path) env["PATH"] = *c.path;
    EXPECT_EQ(try_exec_available(c.value, env), c.want);
  }
}

TEST(CollectDesktopFiles, IdsAndDepth) {
  Tree t;
  const std::string root = t.dir("applications");
  t.file("applications/plain.desktop", "");
  t.file("applications/kde/viewer.desktop", "");
  t.file("applications/twice.desktop.desktop", "");
  t.file("applications/.desktop", "");
  t.file("applications/upper.Desktop", "");
  t.file("applications/noext", "");
  t.file("applications/1/2/3/4/5/6/six.desktop", "");
  t.file("applications/1/2/3/4/5/6/7/seven.desktop", "");
  t.dir("applications/folder.desktop");
  t.file("applications/folder.desktop/inner.desktop", "");
  // The invalid byte turns into U+FFFD in the id.
  t.file("applications/name\xFF.desktop", "");
  t.file("elsewhere/linked.desktop", "");
  ASSERT_EQ(::symlink(t.path("elsewhere").c_str(), t.path("applications/via").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("elsewhere/linked.desktop").c_str(), t.path("applications/alias.desktop").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("nowhere").c_str(), t.path("applications/dangling.desktop").c_str()), 0);

  std::vector<DesktopFile> files;
  collect_desktop_files(root, root, 0, files);
  // Excluded are ".desktop" (dot at the start), upper.Desktop (case of the suffix), noext,
  // seven.desktop (seven levels down) and the directory folder.desktop itself, which is walked
  // instead. dangling.desktop is kept because a broken link is taken as a file, and alias comes
  // from a link to a file.
  const Strings want = {"1-2-3-4-5-6-six", "alias", "dangling",  "folder.desktop-inner", "kde-viewer", "name\uFFFD",
                        "plain",           "twice", "via-linked"};
  EXPECT_EQ(file_ids(files), want);
  // A linked directory is walked through the link's path.
  const auto via = std::ranges::find(files, std::string("via-linked"), &DesktopFile::id);
  ASSERT_NE(via, files.end());
  EXPECT_EQ(via->path, root + "/via/linked.desktop");
}

TEST(CollectDesktopFiles, SymlinkLoopEndsAtTheDepthLimit) {
  Tree t;
  const std::string root = t.dir("applications");
  t.file("applications/loop/app.desktop", "");
  ASSERT_EQ(::symlink("..", t.path("applications/loop/back").c_str()), 0);
  // Depth trace: loop is at 1, back (the root again) at 2, loop at 3, back at 4, loop at 5, back
  // at 6; the next loop would be at 7 and is refused, leaving three copies of app.
  std::vector<DesktopFile> files;
  collect_desktop_files(root, root, 0, files);
  // loop/app, loop/back/loop/app, ... down to six levels below the root.
  const Strings want = {"loop-app", "loop-back-loop-app", "loop-back-loop-back-loop-app"};
  EXPECT_EQ(file_ids(files), want);
}

TEST(CollectDesktopFiles, SubdirectoryIdsAreRelativeToTheRoot) {
  Tree t;
  const std::string root = t.dir("applications");
  t.file("applications/a/b/c.desktop", "");
  std::vector<DesktopFile> files;
  // Starting at root/a with depth 1 gives the relative path "a", so the id still reflects the
  // root-relative path and the depth budget counts from the root.
  collect_desktop_files(root, root + "/a", 1, files);
  EXPECT_EQ(file_ids(files), Strings{"a-b-c"});
  files.clear();
  // A directory that cannot be opened adds nothing.
  collect_desktop_files(root, t.path("missing"), 0, files);
  EXPECT_TRUE(files.empty());
}

// An index of a user, a system and a Flatpak directory.
class ScanTest : public ::testing::Test {
protected:
  // Member order matters: t must be constructed before the directory strings that call t.dir.
  ScanTest() : user(t.dir("user")), sys(t.dir("sys")), flatpak(t.dir("flatpak/exports/share/applications")) {}

  // An empty environment gives no locale candidates and no PATH.
  DesktopIndex scan(const env::Env& env = {}) const {
    const Strings dirs = {user, sys, flatpak};
    return scan_desktop_entries(dirs, kNames, env);
  }

  Tree t;
  std::string user;
  std::string sys;
  std::string flatpak;
};

TEST_F(ScanTest, FirstFileOfAnIdWins) {
  t.file("user/shadowed.desktop", app("User", "user-app"));
  t.file("sys/shadowed.desktop", app("System", "sys-app"));
  t.file("user/nodisplay.desktop", app("User", "user-app", "NoDisplay=true\n"));
  t.file("sys/nodisplay.desktop", app("System Two", "sys-app2"));
  t.file("user/hidden.desktop", "[Desktop Entry]\nHidden=true\n");
  t.file("sys/hidden.desktop", app("Hidden System", "hidden-app"));
  t.file("user/notutf8.desktop", app("Broken\xFF", "broken"));
  t.file("sys/notutf8.desktop", app("Fallback", "fallback"));
  t.file("user/nogroup.desktop", "[Other]\nName=x\n");
  t.file("sys/nogroup.desktop", app("Grouped", "grouped"));
  t.file("sys/a-b.desktop", app("Dash", "dash-app"));
  t.file("sys/a/b.desktop", app("Nested", "nested-app"));

  const DesktopIndex index = scan();
  Strings ids = ids_of(index);
  std::ranges::sort(ids);
  // The user files claim nodisplay and hidden and then drop out (NoDisplay is filtered, Hidden
  // masks), so the sys files with those ids never appear. notutf8 and nogroup fail in the user
  // directory without claiming the id, so the sys files fill it.
  const Strings want = {"a-b", "nogroup", "notutf8", "shadowed"};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(index.find("shadowed")->name, "User");
  EXPECT_EQ(index.find("notutf8")->name, "Fallback");
  EXPECT_EQ(index.find("nogroup")->name, "Grouped");
  // Which of the two a-b files wins depends on the listing order.
  const std::string ab = index.find("a-b")->name;
  EXPECT_TRUE(ab == "Dash" || ab == "Nested") << ab;
}

// A file the scan cannot use does not claim its id: named pipes (which a
// blocking open would hang on), devices, oversized files and unreadable
// links.
TEST_F(ScanTest, UnusableFilesLeaveTheirIdFree) {
  ASSERT_EQ(::mkfifo(t.path("user/fifo.desktop").c_str(), 0644), 0);
  t.file("sys/fifo.desktop", app("Fifo System", "fifo-app"));
  // A link to a character device does not pass as a regular file, even though stat on the path
  // succeeds.
  ASSERT_EQ(::symlink("/dev/zero", t.path("user/device.desktop").c_str()), 0);
  t.file("sys/device.desktop", app("Device System", "device-app"));
  // The padding alone is 1 MiB, so the whole file is over the limit.
  t.file("user/big.desktop", app("Big", "big-app") + "X-Pad=" + std::string(1 << 20, 'x') + "\n");
  t.file("sys/big.desktop", app("Big System", "big-sys"));
  ASSERT_EQ(::symlink(t.path("nowhere").c_str(), t.path("user/dangling.desktop").c_str()), 0);
  t.file("sys/dangling.desktop", app("Dangling System", "dangling-app"));
  // Sized to exactly 1 << 20 bytes: the header, then X-Pad= with x's filling all but the last
  // byte, which is the newline; the limit includes this size.
  t.file("sys/limit.desktop", [] {
    std::string s = app("Exactly One MiB", "limit-app");
    s += "X-Pad=";
    s += std::string((1 << 20) - s.size() - 1, 'x');
    s += "\n";
    return s;
  }());

  const DesktopIndex index = scan();
  EXPECT_EQ(index.find("fifo")->name, "Fifo System");
  EXPECT_EQ(index.find("device")->name, "Device System");
  EXPECT_EQ(index.find("big")->name, "Big System");
  EXPECT_EQ(index.find("dangling")->name, "Dangling System");
  ASSERT_NE(index.find("limit"), nullptr);
}

TEST_F(ScanTest, Filters) {
  Tree bin;
  // Gives TryExec=sh an executable on the PATH set below, independent of the host's PATH.
  bin.file("bin/sh", "");
  ::chmod(bin.path("bin/sh").c_str(), 0755);

  struct Case {
    const char* id;
    std::string contents;
    bool kept;
  };
  // untyped lacks Type=Application and is dropped. bad-exec shows the scan only needs Exec to be
  // present, not to parse. gnome-and-vemo passes because any listed name may match, case aside.
  const Case cases[] = {
      {"plain", app("Plain", "plain"), true},
      {"link", "[Desktop Entry]\nType=Link\nName=Link\nExec=x\n", false},
      {"untyped", "[Desktop Entry]\nName=Untyped\nExec=x\n", false},
      {"noexec", "[Desktop Entry]\nType=Application\nName=NoExec\n", false},
      {"nodisplay", app("NoDisplay", "x", "NoDisplay=true\n"), false},
      {"gnome-only", app("Gnome", "x", "OnlyShowIn=GNOME;\n"), false},
      {"gnome-and-vemo", app("Both", "x", "OnlyShowIn=GNOME;Vemo;\n"), true},
      {"not-vemo", app("NotVemo", "x", "NotShowIn=VEMO;\n"), false},
      {"not-kde", app("NotKde", "x", "NotShowIn=KDE;\n"), true},
      {"tryexec-missing", app("Missing", "x", "TryExec=" + t.path("no/such/program") + "\n"), false},
      {"tryexec-on-path", app("OnPath", "x", "TryExec=sh\n"), true},
      {"bad-exec-still-indexed", app("BadExec", "\"unterminated"), true},
  };
  for (const auto& c : cases) t.file(std::string("sys/") + c.id + ".desktop", c.contents);
  // PATH holds only the tree's bin, so tryexec-on-path depends on the file made above.
  const DesktopIndex index = scan({{"PATH", bin.path("bin")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(index.find(c.id) != nullptr, c.kept);
  }
}

TEST_F(ScanTest, LocalizedNamesFollowTheLocale) {
  t.file("sys/files.desktop", app("Files", "files", "Name[de]=Dateien\n"));
  // de_DE.UTF-8 expands to de_DE and de, and the Name[de] line supplies the name; with LC_ALL=C
  // there are no candidates, so the plain Name stays.
  EXPECT_EQ(scan({{"LANG", "de_DE.UTF-8"}}).find("files")->name, "Dateien");
  EXPECT_EQ(scan({{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}).find("files")->name, "Files");
}

TEST_F(ScanTest, DuplicatesMerge) {
  const std::string wm = "StartupWMClass=editor-app\n";
  // The distribution's Editor and the Flatpak editor: the Flatpak one stays.
  t.file("sys/editor.desktop", app("Editor", "/usr/bin/editor %F", wm));
  t.file("flatpak/exports/share/applications/editor-app.desktop",
         app("editor", "/usr/bin/flatpak run editor-app", wm + "X-Flatpak=editor-app\n"));
  // Same name and command: the first in id order stays.
  t.file("sys/term-a.desktop", app("Terminal", "term"));
  t.file("sys/term-b.desktop", app("TERMINAL", "term"));
  // Same name, different commands, no Flatpak: both stay, ordered by id.
  t.file("sys/viewer-b.desktop", app("Viewer", "viewer-b"));
  t.file("sys/viewer-a.desktop", app("Viewer", "viewer-a"));
  // A Flatpak kept first is not replaced by a later distribution entry.
  t.file("flatpak/exports/share/applications/a-paint.desktop",
         app("Paint", "flatpak run paint", "StartupWMClass=a-paint\n"));
  t.file("sys/z-paint.desktop", app("Paint", "/usr/bin/paint", "StartupWMClass=a-paint\n"));
  // Only ASCII letters fold: these differ, even with one command.
  t.file("sys/aerger-a.desktop", app("\xC3\x84rger", "aerger"));
  t.file("sys/aerger-b.desktop", app("\xC3\xA4rger", "aerger"));
  t.file("sys/calc.desktop", app("Calc", "calc"));
  // Both Flatpaks: no merging on the window class.
  t.file("flatpak/exports/share/applications/mail.desktop", app("Mail", "flatpak run mail", "StartupWMClass=mail\n"));
  t.file("flatpak/exports/share/applications/mail2.desktop",
         app("Mail", "flatpak run mail2", "StartupWMClass=mail\nX-Flatpak=mail\n"));

  const DesktopIndex index = scan();
  // Merge trace in id order. The sys editor is kept first; the Flatpak editor-app then matches it
  // by ASCII-folded name and shared window class and takes its slot. term-b merges into term-a,
  // z-paint merges into a-paint, which stays, and the mail pair stays as two Flatpaks. Sorting by
  // lower-case name with id ties puts mail before mail2 and viewer-a before viewer-b, and the two
  // non-ASCII names come last.
  const Strings want = {"calc",   "editor-app", "mail",     "mail2",    "a-paint",
                        "term-a", "viewer-a",   "viewer-b", "aerger-a", "aerger-b"};
  EXPECT_EQ(ids_of(index), want);
  EXPECT_EQ(index.find("editor-app")->flatpak, std::optional<std::string>("editor-app"));
}

TEST_F(ScanTest, SortsByUnicodeLowerCaseThenId) {
  t.file("sys/zebra.desktop", app("Zebra", "z"));
  t.file("sys/eclair.desktop", app("\xC3\x89"
                                   "clair",
                                   "e"));  // É: lower case é sorts after á
  t.file("sys/abc.desktop", app("\xC3\xA1"
                                "bc",
                                "a"));
  t.file("sys/apple.desktop", app("apple", "p"));
  t.file("sys/b-apple.desktop", app("APPLE", "p2"));
  t.file("sys/sigma.desktop", app("\xCE\xA3\xCE\xA3", "s"));  // ΣΣ: lower case σς
  t.file("sys/sigma2.desktop", app("\xCF\x83\xCF\x82"
                                   "a",
                                   "s2"));
  // apple and APPLE share one key and order by id. zebra precedes the names that start with a
  // multi-byte character because keys compare as bytes. sigma's key is a prefix of sigma2's, so
  // sigma comes first.
  const Strings want = {"apple", "b-apple", "zebra", "abc", "eclair", "sigma", "sigma2"};
  EXPECT_EQ(ids_of(scan()), want);
}

TEST(DesktopDirMtimes, ReadsEachDirectory) {
  Tree t;
  const std::string a = t.dir("a");
  set_mtime(a, 1000);
  const Strings dirs = {a, t.path("missing")};
  // Results keep the input order; a missing directory gets no time rather than being dropped.
  const auto got = desktop_dir_mtimes(dirs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dir, a);
  EXPECT_EQ(got[0].mtime, (MTime{1000, 0}));
  EXPECT_EQ(got[1].dir, t.path("missing"));
  EXPECT_EQ(got[1].mtime, std::nullopt);
}

// The cache on a fake clock.
class CacheTest : public ::testing::Test {
protected:
  // The clock reads the member now, which at() moves; start and now are declared before cache, so
  // they are set before any call. dirs includes "later", which does not exist yet.
  CacheTest() : start(std::chrono::steady_clock::now()), now(start), cache([this] { return now; }), sys(t.dir("sys")) {
    dirs = {sys, t.path("later")};
  }
  // Fractional seconds are converted to the clock's own duration, so 4.999 lands just under the
  // 5-second reuse limit.
  void at(double seconds) {
    now =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
  DesktopIndex get() { return cache.get(dirs, {}); }

  Tree t;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point now;
  DesktopIndexCache cache;
  std::string sys;
  Strings dirs;
};

TEST_F(CacheTest, YoungIndexIsReusedWithoutLookingAtTheFiles) {
  t.file("sys/one.desktop", app("One", "one"));
  const DesktopIndex first = get();
  ASSERT_EQ(ids_of(first), Strings{"one"});
  std::filesystem::remove_all(sys);
  // Age 2 s: reused without reading the deleted directory.
  at(2);
  EXPECT_EQ(get(), first);
  at(4.999);
  EXPECT_EQ(get(), first);
  // Within the 5 seconds even another directory list gets the cached index.
  dirs = {t.path("other")};
  EXPECT_EQ(get(), first);
  at(5);
  // At 5 s the age truncates to 5, which is no longer under the limit. sys is gone, so its time is
  // now missing, the lists differ and the rescan finds nothing.
  EXPECT_TRUE(get().empty());
}

TEST_F(CacheTest, RevalidationRenewsTheTimeWhileDirectoriesAreUnchanged) {
  const std::string one = t.file("sys/one.desktop", app("One", "one"));
  set_mtime(sys, 1000);
  const DesktopIndex first = get();

  // Edited in place and a new file in a subdirectory: the top-level
  // directory keeps its time, so the cached index stays.
  vemo::testing::write_file(one, app("Changed", "one"));
  // Creating sub/ changes the directory's time, so it is reset to 1000 below.
  t.file("sys/sub/two.desktop", app("Two", "two"));
  set_mtime(sys, 1000);
  // Age 6 s is past the window, but the times match, so the index is reused and its time renewed
  // to 6.
  at(6);
  EXPECT_EQ(get(), first);
  EXPECT_EQ(get().find("one")->name, "One");

  // The revalidation at 6 s renewed the time, so a change made now is not
  // seen before 11 s.
  set_mtime(sys, 2000);
  // 10.5 s is 4.5 s after the renewal, still inside the window, so the new time 2000 is not yet
  // compared.
  at(10.5);
  EXPECT_EQ(get(), first);
  // Age 5 s since the renewal: the times differ, and the rescan now reads the edited file and the
  // subdirectory.
  at(11);
  const DesktopIndex rescanned = get();
  EXPECT_EQ(ids_of(rescanned), (Strings{"one", "sub-two"}));
  EXPECT_EQ(rescanned.find("one")->name, "Changed");
}

TEST_F(CacheTest, RescansWhenADirectoryAppearsOrTheListChanges) {
  t.file("sys/one.desktop", app("One", "one"));
  get();
  // later now exists, so its entry changes from no time to a time.
  t.file("later/two.desktop", app("Two", "two"));
  // Age 5 s from the first scan: the mismatch forces a rescan that includes two.
  at(5);
  EXPECT_EQ(ids_of(get()), (Strings{"one", "two"}));

  // The same directories written differently are the same list: no
  // rescan, so an edit in place stays unseen.
  set_mtime(sys, 3000);
  // The new time 3000 causes a rescan here, before the file is edited, so the name is still One
  // and the window restarts at 10.
  at(10);
  EXPECT_EQ(get().find("one")->name, "One");
  vemo::testing::write_file(t.path("sys/one.desktop"), app("Changed", "one"));
  set_mtime(sys, 3000);
  // A trailing slash and "/." leave the components unchanged, so the lists compare equal.
  dirs = {sys + "/", t.path("later") + "/."};
  // Age 5 s again and the times are equal, so the old index is reused.
  at(15);
  EXPECT_EQ(get().find("one")->name, "One");
  // One directory fewer is another list.
  dirs = {sys};
  // A shorter list fails the size check and forces a rescan.
  at(20);
  const DesktopIndex rescanned = get();
  EXPECT_EQ(ids_of(rescanned), Strings{"one"});
  EXPECT_EQ(rescanned.find("one")->name, "Changed");
}

// Sets variables of the test process for one test and puts them back.
class ProcessEnv {
public:
  // Saves the current value (none when unset) before overwriting it.
  void set(const char* name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, env::get_process(name));
    apply(name, value);
  }
  ~ProcessEnv() {
    // Restores in reverse, so a name set twice returns to its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CachedDesktopIndex, ScansTheLaunchersEnvironment) {
  Tree t;
  t.file("data/applications/probe-app.desktop", app("Probe", "probe"));
  ProcessEnv penv;
  // Points the user directory at the tree and the system list at a missing directory, and removes
  // HOME so no user Flatpak directory is read.
  penv.set("XDG_DATA_HOME", t.path("data"));
  penv.set("XDG_DATA_DIRS", t.path("none"));
  penv.set("HOME", std::nullopt);
  const DesktopIndex index = cached_desktop_index();
  ASSERT_NE(index.find("probe-app"), nullptr);
  // The second call gets an equal index either way: it is still young, or unchanged directory
  // times revalidate it.
  EXPECT_EQ(cached_desktop_index(), index);
}

}  // namespace
}  // namespace vemo::launcher::host

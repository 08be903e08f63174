/*
 * Tests the registry: directory choice from environment variables, parsing of a single
 * registry.toml with its exact error texts, the handling of unreachable and unreadable files, and
 * the merge of system and user registries. Each test writes files into a testing::TempDir and
 * passes an explicit env::Env, so the process's own environment never decides an outcome. Most
 * tests are tables of cases looped under SCOPED_TRACE, so a failing expectation names its case.
 */
#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"
#include "not_a_file.h"

namespace vemo::launcher::registry {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Produces four lines, a [[entry]] header and three keys, with manifest_path set to root +
// "/manifest.toml"; pkg builds the matching expected value.
std::string entry_toml(const std::string& id, const std::string& root) {
  return "[[entry]]\nid = \"" + id + "\"\npayload_root = \"" + root + "\"\nmanifest_path = \"" + root +
         "/manifest.toml\"\n";
}

InstalledPackage pkg(const std::string& id, const std::string& root) {
  return InstalledPackage{id, root, root + "/manifest.toml"};
}

TEST(RegistryDirs, SystemAndUserDirectories) {
  struct Case {
    const char* name;
    env::Env env;
    std::optional<std::string> system;
    std::optional<std::string> user;  // nullopt: NoHome
  };
  // Each case gives the expected system_dir and user_dir results, nullopt standing for NoHome; the
  // trailing-slash cases check that join does not double the slash, and "system dir taken as
  // written" shows that only XDG_DATA_HOME must be absolute.
  const std::vector<Case> cases = {
      {"nothing set", {}, "/usr/share/vemo-apps", std::nullopt},
      {"home only", {{"HOME", "/home/u"}}, "/usr/share/vemo-apps", "/home/u/.local/share/vemo-apps"},
      {"home with a trailing slash", {{"HOME", "/home/u/"}}, "/usr/share/vemo-apps", "/home/u/.local/share/vemo-apps"},
      {"absolute XDG_DATA_HOME",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}},
       "/usr/share/vemo-apps",
       "/data/vemo-apps"},
      {"relative XDG_DATA_HOME is ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}},
       "/usr/share/vemo-apps",
       "/home/u/.local/share/vemo-apps"},
      {"empty XDG_DATA_HOME is ignored",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}},
       "/usr/share/vemo-apps",
       "/home/u/.local/share/vemo-apps"},
      {"relative XDG_DATA_HOME without HOME", {{"XDG_DATA_HOME", "data"}}, "/usr/share/vemo-apps", std::nullopt},
      {"data dir alone: no system registry",
       {{"VEMO_APPS_DATA_DIR", "/apps"}, {"HOME", "/home/u"}},
       std::nullopt,
       "/apps"},
      {"both dirs", {{"VEMO_APPS_DATA_DIR", "/apps"}, {"VEMO_APPS_SYSTEM_DIR", "/sys-apps"}}, "/sys-apps", "/apps"},
      {"system dir taken as written",
       {{"VEMO_APPS_SYSTEM_DIR", "rel/dir"}, {"XDG_DATA_HOME", "/d/"}},
       "rel/dir",
       "/d/vemo-apps"},
      // An empty value would put the registry in the working directory.
      {"empty HOME counts as unset", {{"HOME", ""}}, "/usr/share/vemo-apps", std::nullopt},
      {"empty data dir counts as unset",
       {{"VEMO_APPS_DATA_DIR", ""}, {"HOME", "/h"}},
       "/usr/share/vemo-apps",
       "/h/.local/share/vemo-apps"},
      {"empty system dir counts as unset",
       {{"VEMO_APPS_SYSTEM_DIR", ""}, {"VEMO_APPS_DATA_DIR", "/a"}},
       std::nullopt,
       "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_dir(c.env), c.system);
    auto user = user_dir(c.env);
    if (c.user) {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_EQ(*user, *c.user);
    } else {
      // Without a user directory the error is NoHome with its fixed text, compared byte for byte.
      ASSERT_FALSE(user);
      EXPECT_TRUE(std::holds_alternative<RegistryError::NoHome>(user.error().variant()));
      EXPECT_EQ(user.error().message(), "HOME / XDG_DATA_HOME not set \xE2\x80\x94 cannot locate registry");
    }
  }
}

TEST(RegistryFile, Entries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<InstalledPackage> want;
  };
  // The inline-array case binds an array element positionally in schema order, id, payload_root,
  // manifest_path, leaving its fourth value 7 unused; repeated ids survive load_file, since only
  // the merge looks at ids.
  const std::vector<Case> cases = {
      {"array of tables in file order",
       entry_toml("b", "/p/b") + entry_toml("a", "/p/a"),
       {pkg("b", "/p/b"), pkg("a", "/p/a")}},
      {"array of inline tables and of arrays",
       "entry = [{ id = \"a\", payload_root = \"/a\", manifest_path = \"/a/m\" }, [\"b\", \"rel\", \"m.toml\", 7]]\n",
       {InstalledPackage{"a", "/a", "/a/m"}, InstalledPackage{"b", "rel", "m.toml"}}},
      {"unknown keys ignored at every level",
       "version = 3\n[meta]\nx = 1\n[[entry]]\nid = \"a\"\nsigned = true\npayload_root = \"/a\"\n"
       "manifest_path = \"/a/m\"\n",
       {InstalledPackage{"a", "/a", "/a/m"}}},
      {"repeated ids kept", entry_toml("a", "/1") + entry_toml("a", "/2"), {pkg("a", "/1"), pkg("a", "/2")}},
      {"no entries", "", {}},
  };
  // One file is rewritten per case, so each load sees only that case's text.
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir.sub("registry.toml"), c.text);
    auto got = load_file(dir.sub("registry.toml"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RegistryFile, ParseFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string where;    // after the file's path: the entry that failed, if one did
    std::string message;  // the reader's message line
  };
  // Where a table lacks several keys the first in schema order is named, as with `id` here; an id
  // that is not a string leaves the where part at the index alone; a syntax error carries no entry
  // and an empty expected message, so only the prefix is checked.
  const std::vector<Case> cases = {
      {"one table instead of an array", "[entry]\nid = \"a\"\n", "", "invalid type: map, expected a sequence"},
      {"missing manifest_path", "[[entry]]\nid = \"a\"\npayload_root = \"/a\"\n", ", entry 1 (id \"a\")",
       "missing field `manifest_path`"},
      {"first missing key in key order", "[[entry]]\nmanifest_path = \"/m\"\n", ", entry 1", "missing field `id`"},
      {"id of the wrong type", "[[entry]]\nid = 1\npayload_root = \"/a\"\nmanifest_path = \"/m\"\n", ", entry 1",
       "invalid type: integer `1`, expected a string"},
      {"path of the wrong type", "[[entry]]\nid = \"a\"\npayload_root = [\"/a\"]\nmanifest_path = \"/m\"\n",
       ", entry 1 (id \"a\")", "invalid type: sequence, expected path string"},
      {"element neither table nor array", "entry = [\"a\"]\n", ", entry 1",
       "invalid type: string \"a\", expected struct InstalledPackage"},
      {"short array form", "entry = [[\"a\", \"/a\"]]\n", ", entry 1 (id \"a\")",
       "invalid length 2, expected struct InstalledPackage with 3 elements"},
      {"empty array form", "entry = [[]]\n", ", entry 1",
       "invalid length 0, expected struct InstalledPackage with 3 elements"},
      {"the third entry of three", entry_toml("a", "/a") + entry_toml("b", "/b") + "[[entry]]\nid = \"c\"\n",
       ", entry 3 (id \"c\")", "missing field `payload_root`"},
      {"an id with a control character", "[[entry]]\nid = \"a\\u001b[31m\"\n", ", entry 1 (id \"a\\u{1b}[31m\")",
       "missing field `payload_root`"},
      // The reader's own words for a syntax error are its own.
      {"a syntax error", entry_toml("a", "/a") + "[[entry]\n", "", ""},
  };
  testing::TempDir dir;
  const std::string path = dir.sub("registry.toml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.text);
    auto got = load_file(path);
    ASSERT_FALSE(got);
    ASSERT_TRUE(std::holds_alternative<RegistryError::Parse>(got.error().variant()));
    // Every parse message is the path, the where part, then the reader's text, which opens with
    // its line position.
    EXPECT_THAT(got.error().message(), StartsWith("registry parse: " + path + c.where + ": TOML parse error at line "));
    if (!c.message.empty()) {
      // The reader's text ends in its message line followed by a newline.
      EXPECT_THAT(got.error().message(), EndsWith("\n" + c.message + "\n"));
    }
  }
}

// One bad entry among many stops every lookup, so its message says which
// file and which entry to mend, before the reader's own text.
TEST(RegistryFile, ParseErrorLayout) {
  testing::TempDir dir;
  const std::string path = dir.sub("registry.toml");
  testing::write_file(path, entry_toml("org.example.a", "/a") + "[[entry]]\nid = \"org.example.b\"\n");
  auto got = load_file(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "registry parse: " + path +
                                       ", entry 2 (id \"org.example.b\"): TOML parse error at line 5, column 1\n"
                                       "  |\n"
                                       "5 | [[entry]]\n"
                                       "  | ^^^^^^^^^\n"
                                       "missing field `payload_root`\n");
}

TEST(RegistryFile, UnreachableIsEmptyUnreadableIsAnError) {
  testing::TempDir dir;
  testing::make_dirs(dir.sub("adir"));
  testing::write_file(dir.sub("latin1.toml"), "# caf\xE9\n");
  // The link points at a name never created, so stat through it fails.
  ASSERT_EQ(::symlink(dir.sub("gone").c_str(), dir.sub("dangling").c_str()), 0);
  // A regular file at this name makes "file/registry.toml" unreachable, since a regular file
  // cannot be a directory on the path.
  testing::write_file(dir.sub("file"), "");

  // The missing, dangling and under-a-file paths all load as an empty registry.
  for (const std::string& path : {dir.sub("none.toml"), dir.sub("dangling"), dir.sub("file/registry.toml")}) {
    SCOPED_TRACE(path);
    auto got = load_file(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
  }

  struct Case {
    std::string path;
    std::string message;
  };
  // A directory and a file holding a byte the reader rejects as not UTF-8 both exist, so each is a
  // Read error carrying the reader's text.
  const std::vector<Case> errors = {
      {dir.sub("adir"), "reading registry at " + dir.sub("adir") + ": Is a directory (os error 21)"},
      {dir.sub("latin1.toml"),
       "reading registry at " + dir.sub("latin1.toml") + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.path);
    auto got = load_file(c.path);
    ASSERT_FALSE(got);
    ASSERT_TRUE(std::holds_alternative<RegistryError::Read>(got.error().variant()));
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// A FIFO, a device or an oversized file in a registry's place is an
// unreadable registry, reported at once: no hang, no exhausted memory.
TEST(RegistryFile, AnythingButASmallRegularFileIsUnreadable) {
  testing::TempDir dir;
  for (const auto& c : testing::kNotAFiles) {
    SCOPED_TRACE(c.name);
    // Each kind gets its own file, named by the kind's numeric value.
    const std::string path = dir.sub(std::to_string(static_cast<int>(c.kind)) + ".toml");
    testing::place_not_a_file(c.kind, path, kMaxRegistrySize);
    // The load runs through testing::in_child_within with a ten-second limit; a success comes back
    // as a "read N" line, which fails the comparison and shows the count.
    const std::string got = testing::in_child_within(std::chrono::seconds(10), [&] {
      auto r = load_file(path);
      return r ? "read " + std::to_string(r->size()) : r.error().message();
    });
    EXPECT_EQ(got, "reading registry at " + path + ": " + c.error);
  }
}

TEST(RegistryFile, NoReadPermissionUnderAnUnprivilegedUid) {
  testing::TempDir dir(testing::test_uid());
  const std::string path = dir.sub("registry.toml");
  // The directory belongs to the test uid and the file has mode 0000; loading in a child running
  // as that uid makes the permission check apply, which it would not for root.
  testing::write_file(path, entry_toml("a", "/a"), 0000);
  testing::chown_tree(dir.path(), testing::test_uid());
  const std::string got = testing::run_in_child(
                              [&] {
                                auto r = load_file(path);
                                testing::child_say(r ? "read " + std::to_string(r->size()) : r.error().message());
                                return 0;
                              },
                              testing::as_user(testing::test_uid()))
                              .out;
  EXPECT_EQ(got, "reading registry at " + path + ": Permission denied (os error 13)");
}

// A system and a user registry in temporary directories.
struct Registries {
  // root is declared first because system and user are initialized from root.sub, and members
  // initialize in declaration order.
  testing::TempDir root;
  std::string system = root.sub("system");
  std::string user = root.sub("user");
  Registries() {
    testing::make_dirs(system);
    testing::make_dirs(user);
  }
  // Both directories are set explicitly, so HOME and XDG_DATA_HOME play no part.
  env::Env env() const { return {{"VEMO_APPS_SYSTEM_DIR", system}, {"VEMO_APPS_DATA_DIR", user}}; }
};

TEST(RegistryMerge, UserEntriesOverrideInPlace) {
  struct Case {
    const char* name;
    std::string system;
    std::string user;
    std::vector<InstalledPackage> want;
  };
  // The expected lists trace load_merged: an overridden id keeps the slot it first held, and ids
  // new to the user file follow in user order.
  const std::vector<Case> cases = {
      {"override keeps the system place, new ids follow",
       entry_toml("a", "/s/a") + entry_toml("b", "/s/b"),
       entry_toml("b", "/u/b") + entry_toml("c", "/u/c"),
       {pkg("a", "/s/a"), pkg("b", "/u/b"), pkg("c", "/u/c")}},
      {"user id twice: the later one in the earlier's place",
       entry_toml("a", "/s/a"),
       entry_toml("x", "/u/x1") + entry_toml("y", "/u/y") + entry_toml("x", "/u/x2"),
       {pkg("a", "/s/a"), pkg("x", "/u/x2"), pkg("y", "/u/y")}},
      {"system id twice: the user entry replaces the first",
       entry_toml("a", "/s/1") + entry_toml("a", "/s/2"),
       entry_toml("a", "/u/a"),
       {pkg("a", "/u/a"), pkg("a", "/s/2")}},
      {"no files at all", "", "", {}},
  };
  // A fresh Registries per case keeps files from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registries r;
    // An empty text writes no file, so that side is unreachable and loads as empty.
    if (!c.system.empty()) testing::write_file(r.system + "/registry.toml", c.system);
    if (!c.user.empty()) testing::write_file(r.user + "/registry.toml", c.user);
    auto merged = load_merged(r.env());
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(*merged, c.want);
  }
}

TEST(RegistryMerge, FindInstalled) {
  Registries r;
  // dev.vemo.b is present in both files, so its user entry must come back while dev.vemo.a stays
  // from the system file.
  testing::write_file(r.system + "/registry.toml", entry_toml("dev.vemo.a", "/s/a") + entry_toml("dev.vemo.b", "/s/b"));
  testing::write_file(r.user + "/registry.toml", entry_toml("dev.vemo.b", "/u/b"));
  struct Case {
    std::string id;
    std::optional<InstalledPackage> want;
  };
  const std::vector<Case> cases = {
      {"dev.vemo.a", pkg("dev.vemo.a", "/s/a")},
      {"dev.vemo.b", pkg("dev.vemo.b", "/u/b")},
      {"Dev.Vemo.A", std::nullopt},  // byte for byte
      {"dev.vemo", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = find_installed(c.id, r.env());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RegistryMerge, LookupFailures) {
  Registries r;
  testing::write_file(r.system + "/registry.toml", entry_toml("a", "/s/a"));

  // Without a user directory every lookup fails, even one the system answers.
  auto no_home = find_installed("a", {{"VEMO_APPS_SYSTEM_DIR", r.system}});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "HOME / XDG_DATA_HOME not set \xE2\x80\x94 cannot locate registry");

  // A broken user registry fails the lookup; there is no fallback.
  testing::write_file(r.user + "/registry.toml", "entry = 1\n");
  // `entry = 1` is not an array, so the user file fails to bind and the whole lookup fails.
  auto broken_user = find_installed("a", r.env());
  ASSERT_FALSE(broken_user);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Parse>(broken_user.error().variant()));
  EXPECT_THAT(broken_user.error().message(), StartsWith("registry parse: " + r.user + "/registry.toml: "));

  // A broken system registry is reported before the user side is looked at.
  testing::write_file(r.system + "/registry.toml", "entry = [\n");
  // No HOME or data directory is given, so user_dir would fail with NoHome; getting Parse instead
  // shows the system file is read and reported first.
  auto broken_system = find_installed("a", {{"VEMO_APPS_SYSTEM_DIR", r.system}});
  ASSERT_FALSE(broken_system);
  EXPECT_TRUE(std::holds_alternative<RegistryError::Parse>(broken_system.error().variant()));
  EXPECT_THAT(broken_system.error().message(), StartsWith("registry parse: " + r.system + "/registry.toml: "));

  // With only the data directory set the system side is never read.
  testing::write_file(r.user + "/registry.toml", entry_toml("u", "/u"));
  // The system file is still broken, but with only the data directory set system_dir gives none
  // and that file is never opened.
  auto user_only = load_merged({{"VEMO_APPS_DATA_DIR", r.user}});
  ASSERT_TRUE(user_only) << user_only.error().message();
  EXPECT_EQ(*user_only, std::vector<InstalledPackage>{pkg("u", "/u")});
}

TEST(RegistryMerge, UserRegistryUnderHome) {
  Registries r;
  testing::make_dirs(r.root.sub("home/.local/share/vemo-apps"));
  testing::write_file(r.root.sub("home/.local/share/vemo-apps/registry.toml"), entry_toml("h", "/h"));
  testing::make_dirs(r.root.sub("xdg/vemo-apps"));
  testing::write_file(r.root.sub("xdg/vemo-apps/registry.toml"), entry_toml("x", "/x"));
  const std::string home = r.root.sub("home");

  // A relative XDG_DATA_HOME is ignored, so the registry under HOME is the one read.
  auto via_home = load_merged({{"VEMO_APPS_SYSTEM_DIR", r.system}, {"HOME", home}, {"XDG_DATA_HOME", "rel"}});
  ASSERT_TRUE(via_home) << via_home.error().message();
  EXPECT_EQ(*via_home, std::vector<InstalledPackage>{pkg("h", "/h")});

  // An absolute XDG_DATA_HOME takes precedence over HOME.
  auto via_xdg =
      load_merged({{"VEMO_APPS_SYSTEM_DIR", r.system}, {"HOME", home}, {"XDG_DATA_HOME", r.root.sub("xdg")}});
  ASSERT_TRUE(via_xdg) << via_xdg.error().message();
  EXPECT_EQ(*via_xdg, std::vector<InstalledPackage>{pkg("x", "/x")});
}

}  // namespace
}  // namespace vemo::launcher::registry

/*
 * Tests for the identity store's file layer. They cover finding the identity root from environment
 * variables, the id rule, choosing the active record from `<root>/active`, reading private
 * records, the lifecycle lock on the root and atomic private writes. Most tests are case tables:
 * each case rebuilds a clean directory under a temporary dir, runs a setup lambda, calls one store
 * function and compares the value or the error's kind and exact message. The lock tests also check
 * exclusion between file handles and between processes, using flock and /proc/locks. Some write
 * tests run in a child process so that chdir or a file-size limit stays out of the test runner.
 */
#include "vemo/identity/store.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_files.h"

namespace vemo::identity {
namespace {

using test::bytes_of;
using test::exists;
using test::give_away;
using test::mode_of;
using test::names_in;
using test::write_file;

// Each case pairs an environment with the expected root, or nullopt for the not-found error. Only
// an absolute, non-empty value counts, and XDG_CONFIG_HOME is preferred over HOME. HOME gets
// ".config" inserted, so HOME "/h" gives "/h/.config/vemo/identity".
TEST(IdentityRoot, FromTheEnvironment) {
  struct Case {
    const char* name;
    env::Env env;
    std::optional<std::string> root;  // nullopt: the not-found error
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME wins", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/x/cfg/vemo/identity"},
      {"relative XDG_CONFIG_HOME falls back to HOME",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       "/h/.config/vemo/identity"},
      {"empty XDG_CONFIG_HOME falls back to HOME",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/vemo/identity"},
      {"HOME alone", {{"HOME", "/h"}}, "/h/.config/vemo/identity"},
      {"both relative", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "h"}}, std::nullopt},
      {"both unset", {}, std::nullopt},
      {"empty HOME", {{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = identity_root(c.env);
    if (c.root) {
      // ASSERT stops a failed case before `root` is dereferenced, and the streamed text shows the
      // store's own error.
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(root->string(), *c.root);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().kind(), ErrorKind::NotFound);
      EXPECT_EQ(root.error().message(), "neither an absolute XDG_CONFIG_HOME nor an absolute HOME is set");
    }
  }
}

// Finding the root only computes a path. HOME points at an empty temp dir, which must still be
// empty afterwards; creating the root is left to lock_identity_root.
TEST(IdentityRoot, FindingItCreatesNothing) {
  testing::TempDir tmp;
  auto root = identity_root(env::Env{{"HOME", tmp.path()}});
  ASSERT_TRUE(root);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// The boundary cases pin the rule: 1 to 64 characters, a lowercase ASCII letter first, then
// lowercase letters, digits, '-' or '_'. A 65-character id, the empty id, an upper-case letter, a
// leading digit or dash, a space, a non-ASCII letter and "../x" all fail.
TEST(IdentityId, Rule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"primary", true},
      {"a", true},
      {"work-2_b", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Work", false},
      {"1work", false},
      {"-work", false},
      {"wo rk", false},
      {"wörk", false},
      {"../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_valid_identity_id(c.id), c.valid);
    // The predicate and the checked form must agree on every case, and every rejection carries the
    // same InvalidInput message.
    auto checked = check_identity_id(c.id);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().message(),
                "identity id must start with a lowercase letter and contain only lowercase letters, numbers, '-' "
                "or '_'");
    }
  }
}

// Fixture for tests that need an existing root: `<tmp>/identity`, created at 0700 in SetUp so the
// store's checks on the root pass. Members initialise in declaration order, so `tmp` must stay
// above `root`, which is computed from tmp.sub.
class IdentityStoreFiles : public ::testing::Test {
protected:
  testing::TempDir tmp;
  std::string root = tmp.sub("identity");
  // Joins a bare file name onto the root, e.g. at("work.json") gives `<root>/work.json`.
  std::string at(const std::string& name) const { return root + "/" + name; }
  void SetUp() override { testing::make_dirs(root, 0700); }
};

using IdentityActiveSelector = IdentityStoreFiles;

// In every case here selection yields a path, falling back to "primary" rather than failing. Only
// a private, user-owned regular file of at most 128 bytes, valid UTF-8 whose trimmed content is a
// valid id, selects that id. Trimming covers Unicode white space as well as ASCII.
TEST_F(IdentityActiveSelector, ChoosesTheNamedIdOrPrimary) {
  struct Case {
    const char* name;
    std::function<void(const std::string& active)> make;  // creates `<root>/active`
    std::string selected;
  };
  // Sixty-four letters is the longest valid id, so its record is created too and the "64 letters"
  // case can select it.
  const std::string long_id(64, 'a');
  const Case cases[] = {
      {"missing file", [](const std::string&) {}, "primary"},
      {"plain id", [](const std::string& p) { write_file(p, "work"); }, "work"},
      {"leading space and trailing newline", [](const std::string& p) { write_file(p, " work\n"); }, "work"},
      {"Unicode white space around", [](const std::string& p) { write_file(p, "\u00a0work\u2003"); }, "work"},
      {"64 letters", [&](const std::string& p) { write_file(p, long_id); }, long_id},
      {"exactly 128 bytes", [](const std::string& p) { write_file(p, "work" + std::string(124, ' ')); }, "work"},
      {"upper-case letter", [](const std::string& p) { write_file(p, "Work"); }, "primary"},
      {"starts with a digit", [](const std::string& p) { write_file(p, "1work"); }, "primary"},
      {"65 letters", [](const std::string& p) { write_file(p, std::string(65, 'a')); }, "primary"},
      {"path traversal", [](const std::string& p) { write_file(p, "../work"); }, "primary"},
      {"empty", [](const std::string& p) { write_file(p, ""); }, "primary"},
      {"invalid UTF-8", [](const std::string& p) { write_file(p, "work\xff"); }, "primary"},
      {"129 bytes", [](const std::string& p) { write_file(p, "work" + std::string(125, ' ')); }, "primary"},
      {"mode 0640", [](const std::string& p) { write_file(p, "work", 0640); }, "primary"},
      {"owned by another user",
       [](const std::string& p) {
         // The file is written first and then handed to the test user, so only ownership differs
         // from the "plain id" case.
         write_file(p, "work");
         give_away(p);
       },
       "primary"},
      {"symbolic link",
       [&](const std::string& p) {
         // The link's target is a valid private file holding "work", so the fallback to primary
         // comes from the link itself and not from its content.
         write_file(at("target"), "work");
         test::make_symlink(at("target"), p);
       },
       "primary"},
      {"directory", [](const std::string& p) { testing::make_dirs(p, 0700); }, "primary"},
      // A FIFO must neither be read nor block the open.
      {"FIFO", [](const std::string& p) { test::make_fifo(p); }, "primary"},
  };
  // Each case starts from a clean root with records for primary, work and the 64-letter id, so
  // every expected selection exists and only `active` varies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing and recreating the root keeps a FIFO, directory or link made by the previous case
    // from leaking into the next.
    std::filesystem::remove_all(root);
    testing::make_dirs(root, 0700);
    write_file(at("primary.json"), "{}");
    write_file(at("work.json"), "{}");
    write_file(at(long_id + ".json"), "{}");
    c.make(at("active"));
    auto path = active_identity_path(root);
    ASSERT_TRUE(path.has_value());
    // The selected id maps to `<root>/<id>.json`, e.g. "work" gives at("work.json").
    EXPECT_EQ(path->string(), at(c.selected + ".json"));
  }
}

// `active` always names "work" and primary.json exists, yet a missing, linked or directory
// work.json gives no path at all instead of primary. The fallback covers only the `active` file,
// and the chosen record is checked with lstat. Mode is not checked at this stage, so 0644 still
// succeeds.
TEST_F(IdentityActiveSelector, SelectedRecordMustBeARegularFileByLstat) {
  struct Case {
    const char* name;
    std::function<void()> make;  // creates `<root>/work.json` or not
    bool found;
  };
  const Case cases[] = {
      {"regular file", [&] { write_file(at("work.json"), "{}"); }, true},
      {"regular file with a loose mode (checked only when read)", [&] { write_file(at("work.json"), "{}", 0644); },
       true},
      {"missing, with primary present", [] {}, false},
      {"symbolic link to a record", [&] { test::make_symlink(at("primary.json"), at("work.json")); }, false},
      {"directory", [&] { testing::make_dirs(at("work.json"), 0700); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    testing::make_dirs(root, 0700);
    write_file(at("primary.json"), "{}");
    write_file(at("active"), "work");
    c.make();
    auto path = active_identity_path(root);
    EXPECT_EQ(path.has_value(), c.found);
    if (path) {
      EXPECT_EQ(path->string(), at("work.json"));
    }
  }
}

// A root that does not exist gives no path rather than the primary default.
TEST_F(IdentityActiveSelector, NoRootGivesNoPath) { EXPECT_FALSE(active_identity_path(tmp.sub("absent"))); }

using IdentityPrivateRead = IdentityStoreFiles;

// Modes 0600 and 0400 read; any group or other permission bit, or another owner, is
// PermissionDenied. A directory or FIFO is refused as not a regular file. A symlink is not
// followed and surfaces the OS's link-loop error as Other, while a missing file keeps the OS text
// with kind NotFound.
TEST_F(IdentityPrivateRead, AcceptsOnlyPrivateRegularFilesWithinTheLimit) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::optional<std::size_t> size;  // read successfully, this many bytes
    // Defaults let success cases leave out the error text and kind.
    std::string text = "";            // else this error text
    ErrorKind kind = ErrorKind::Other;
  };
  // Exactly kRecordSizeLimit bytes: the limit is inclusive, so this size reads and one byte more
  // gives InvalidData.
  const std::string limit(kRecordSizeLimit, 'x');
  const Case cases[] = {
      {"mode 0600", [](const std::string& p) { write_file(p, "{}"); }, 2},
      {"mode 0400", [](const std::string& p) { write_file(p, "{}", 0400); }, 2},
      {"empty", [](const std::string& p) { write_file(p, ""); }, 0},
      {"exactly the limit", [&](const std::string& p) { write_file(p, limit); }, kRecordSizeLimit},
      {"one byte over the limit", [&](const std::string& p) { write_file(p, limit + "x"); }, std::nullopt,
       "identity record exceeds the size limit", ErrorKind::InvalidData},
      {"mode 0640", [](const std::string& p) { write_file(p, "{}", 0640); }, std::nullopt,
       "identity record must be owned by the current user and mode 0600", ErrorKind::PermissionDenied},
      {"mode 0604", [](const std::string& p) { write_file(p, "{}", 0604); }, std::nullopt,
       "identity record must be owned by the current user and mode 0600", ErrorKind::PermissionDenied},
      {"owned by another user",
       [](const std::string& p) {
         write_file(p, "{}");
         give_away(p);
       },
       std::nullopt, "identity record must be owned by the current user and mode 0600", ErrorKind::PermissionDenied},
      {"directory", [](const std::string& p) { testing::make_dirs(p, 0700); }, std::nullopt,
       "identity record must be a regular file", ErrorKind::PermissionDenied},
      {"FIFO", [](const std::string& p) { test::make_fifo(p); }, std::nullopt, "identity record must be a regular file",
       ErrorKind::PermissionDenied},
      {"symbolic link to a private record",
       [&](const std::string& p) {
         // real.json is itself a valid private record, so any failure comes from the link alone.
         write_file(at("real.json"), "{}");
         test::make_symlink(at("real.json"), p);
       },
       std::nullopt, "Too many levels of symbolic links (os error 40)", ErrorKind::Other},
      {"missing", [](const std::string&) {}, std::nullopt, "No such file or directory (os error 2)",
       ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("rec.json");
    // Every case reuses rec.json, and remove_all also clears a directory or FIFO left by the
    // previous case.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(at("real.json"));
    c.make(path);
    auto bytes = read_private_record(path);
    if (c.size) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(bytes->size(), *c.size);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message(), c.text);
      EXPECT_EQ(bytes.error().kind(), c.kind);
    }
  }
}

// load_identity_record reads through the private-record check and then parses JSON. A good record
// decodes nested fields, such as the last byte of the 32-byte group key. A record missing
// display_name gives InvalidData with the parser's text, and a 0644 file fails before parsing.
TEST_F(IdentityPrivateRead, LoadRecordReadsThenParses) {
  write_file(at("good.json"),
             R"({"display_name":"Ada","avatar_color":[1,2,3],"threshold_identity":{"single_device":false,)"
             R"("group_public_key":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9],)"
             R"("threshold":1,"total_shares":1,"share_index":0},"schema_version":2})");
  auto good = load_identity_record(at("good.json"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->display_name, "Ada");
  EXPECT_EQ(good->threshold_identity.group_public_key[31], 9);

  write_file(at("bad.json"), R"({"avatar_color":[1,2,3]})");
  auto bad = load_identity_record(at("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message(), "service connection failed: identity JSON malformed: missing field `display_name`");

  // Read errors come back as they are.
  write_file(at("loose.json"), "{}", 0644);
  auto loose = load_identity_record(at("loose.json"));
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(loose.error().message(), "identity record must be owned by the current user and mode 0600");
}

// Lock fixture: the root sits three levels under tmp and is not created, so the lock has to create
// the missing directories itself. Members are public so the Refusals lambdas can read them through
// a const reference.
class IdentityLockFile : public ::testing::Test {
public:
  testing::TempDir tmp;
  std::string root = tmp.sub("cfg/vemo/identity");
  std::string lock_path = root + "/.identity.lock";
};

// On a fresh path, taking the lock creates the root at 0700 and an empty lock file at 0600.
TEST_F(IdentityLockFile, CreatesAPrivateRootAndLockFile) {
  auto lock = lock_identity_root(root);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(lock_path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
}

// A looser existing root (0755) and lock file (0644) are tightened rather than refused, unlike a
// 0644 record on read.
TEST_F(IdentityLockFile, TightensExistingRootAndLockFile) {
  testing::make_dirs(root, 0755);
  write_file(lock_path, "", 0644);
  auto lock = lock_identity_root(root);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(lock_path), 0600u);
}

// Taking the lock removes regular files named `.<name>.<digits>.<digits>.tmp` in the root and in
// secrets/, e.g. ".primary.json.4242.0.tmp". Each kept name misses one part of that pattern: no
// leading dot, one number, a letter in a number, a suffix after ".tmp", or being a directory.
TEST_F(IdentityLockFile, RemovesStaleTemporaryFilesOfTheStoresOwnNaming) {
  // What interrupted writes leave, in the root and among the key files.
  const std::string key = std::string(64, 'a') + ".key";
  const std::set<std::string> stale_in_root = {".primary.json.4242.0.tmp", ".identity.17.12.tmp"};
  const std::set<std::string> stale_in_secrets = {"." + key + ".99.3.tmp"};
  // Names and kinds that are not ours stay.
  const std::set<std::string> kept_in_root = {".identity.lock",    "primary.json",        "secrets",
                                              ".primary.json.tmp", ".primary.json.1.tmp", "primary.json.1.2.tmp",
                                              ".x.1.2.tmp.bak",    ".a.1b.2.tmp",         ".dir.1.2.tmp"};
  testing::make_dirs(root + "/secrets", 0700);
  testing::make_dirs(root + "/.dir.1.2.tmp", 0700);
  for (const auto& name : kept_in_root) {
    // `secrets` and `.dir.1.2.tmp` already exist as directories, so the exists check keeps
    // write_file away from them.
    if (!exists(root + "/" + name)) write_file(root + "/" + name, "kept");
  }
  for (const auto& name : stale_in_root) write_file(root + "/" + name, "torn");
  for (const auto& name : stale_in_secrets) write_file(root + "/secrets/" + name, "");
  // The real key file in secrets has neither the leading dot nor the numbers, so it must survive
  // the sweep.
  write_file(root + "/secrets/" + key, "key");

  auto lock = lock_identity_root(root);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(names_in(root), kept_in_root);
  EXPECT_EQ(names_in(root + "/secrets"), std::set<std::string>{key});
}

// Every refusal leaves the lock untaken and reports a fixed text and kind. A linked, non-directory
// or foreign-owned root is PermissionDenied. A linked lock file surfaces the OS link-loop error as
// Other, and a foreign-owned or FIFO lock file is PermissionDenied.
TEST_F(IdentityLockFile, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const IdentityLockFile&)> make;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"root is a symbolic link to a directory",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.tmp.sub("elsewhere"), 0700);
         // The parent cfg/vemo is a real directory, so only the last component, the root itself,
         // is a link.
         testing::make_dirs(f.tmp.sub("cfg/vemo"), 0755);
         test::make_symlink(f.tmp.sub("elsewhere"), f.root);
       },
       "identity root must be a real directory", ErrorKind::PermissionDenied},
      {"root is a regular file",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.tmp.sub("cfg/vemo"), 0755);
         write_file(f.root, "");
       },
       "identity root must be a real directory", ErrorKind::PermissionDenied},
      {"root owned by another user",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.root, 0700);
         give_away(f.root);
       },
       "identity root is not owned by the current user", ErrorKind::PermissionDenied},
      {"lock file is a symbolic link",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.root, 0700);
         write_file(f.tmp.sub("other"), "");
         test::make_symlink(f.tmp.sub("other"), f.lock_path);
       },
       "Too many levels of symbolic links (os error 40)", ErrorKind::Other},
      {"lock file owned by another user",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.root, 0700);
         write_file(f.lock_path, "");
         give_away(f.lock_path);
       },
       "identity lifecycle lock must be a private user-owned regular file", ErrorKind::PermissionDenied},
      {"lock file is a FIFO",
       [](const IdentityLockFile& f) {
         testing::make_dirs(f.root, 0700);
         test::make_fifo(f.lock_path);
       },
       "identity lifecycle lock must be a private user-owned regular file", ErrorKind::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All setups build under cfg, elsewhere or other, so removing these three resets the temp dir
    // between cases.
    std::filesystem::remove_all(tmp.sub("cfg"));
    std::filesystem::remove_all(tmp.sub("elsewhere"));
    std::filesystem::remove_all(tmp.sub("other"));
    c.make(*this);
    auto lock = lock_identity_root(root);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.text);
    EXPECT_EQ(lock.error().kind(), c.kind);
  }
}

// A second open of the lock file cannot take LOCK_EX while the returned lock lives. Flock locks
// belong to an open file description, so this conflict shows up even within one process. Moving
// the lock into a scope that ends releases it, and the same attempt then succeeds.
TEST_F(IdentityLockFile, IsExclusiveUntilDropped) {
  auto lock = lock_identity_root(root);
  ASSERT_TRUE(lock);
  auto other = open_fd(lock_path, O_RDWR);
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
  // LOCK_NB makes the held lock fail at once with EWOULDBLOCK instead of blocking the test.
  EXPECT_EQ(errno, EWOULDBLOCK);
  { auto dropped = std::move(*lock); }
  EXPECT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
}

// True once /proc/locks shows `pid` waiting for a flock.
bool waiting_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The pid is matched with a space on each side, so pid 12 does not match 123.
  const std::string needle = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    // In /proc/locks, a line with "->" is a request blocked behind a held lock.
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The parent holds the lock while a forked child calls lock_identity_root and then writes 'L' on
// success or 'E' on error to a pipe. The parent waits up to 10 seconds for /proc/locks to show the
// child blocked, checks the pipe is still empty, releases its lock and expects 'L'.
TEST_F(IdentityLockFile, SecondProcessWaitsForTheFirst) {
  auto held = lock_identity_root(root);
  ASSERT_TRUE(held);

  auto ready = make_pipe();
  ASSERT_TRUE(ready);
  const pid_t child = ::fork();
  if (child == 0) {
    // Each side closes the pipe end it does not use. Because the parent drops the write end, a
    // child that exits without writing gives end of file rather than a hang.
    ready->read.reset();
    auto lock = lock_identity_root(root);
    const char byte = lock ? 'L' : 'E';
    (void)write_all(ready->write.get(), std::string_view(&byte, 1));
    ::_exit(0);
  }
  ready->write.reset();

  // Wait until the child is blocked in flock, then check it has not got in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting_for_flock(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting_for_flock(child));
  pollfd p{ready->read.get(), POLLIN, 0};
  // A zero timeout makes poll return at once; 0 means no byte yet, so the child has not taken the
  // lock.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the second process took the lock while it was held";

  { auto released = std::move(*held); }
  char byte = 0;
  // This blocks until the child, unblocked by the release, writes its byte.
  ASSERT_TRUE(read_exact(ready->read.get(), std::span<char>(&byte, 1)));
  EXPECT_EQ(byte, 'L');
  int status = 0;
  ::waitpid(child, &status, 0);
}

class IdentityAtomicWrite : public IdentityStoreFiles {};

// Replacing an existing record and creating a new empty one both end with exact content, mode 0600
// and no temporary name left in the root.
TEST_F(IdentityAtomicWrite, ReplacesTheRecordPrivatelyAndLeavesNoTemporaryFile) {
  const std::string path = at("work.json");
  write_file(path, "old", 0600);
  ASSERT_TRUE(write_private_atomically(path, bytes_of("new content")));
  EXPECT_EQ(testing::read_file(path), "new content");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(root), std::set<std::string>{"work.json"});

  ASSERT_TRUE(write_private_atomically(at("fresh.json"), bytes_of("")));
  EXPECT_EQ(testing::read_file(at("fresh.json")), "");
  EXPECT_EQ(mode_of(at("fresh.json")), 0600u);
  EXPECT_EQ(names_in(root), (std::set<std::string>{"fresh.json", "work.json"}));
}

TEST_F(IdentityAtomicWrite, PathWithoutParentWritesIntoTheCurrentDirectory) {
  // chdir changes the working directory of the whole process, so it runs in a child. Exit 2 means
  // chdir failed, 1 means the write failed, and a bare name is written relative to the current
  // directory.
  const int status = testing::run_in_child([&] {
                       if (::chdir(root.c_str()) != 0) return 2;
                       return write_private_atomically("rel.json", bytes_of("x")) ? 0 : 1;
                     }).exit_code;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_file(at("rel.json")), "x");
  EXPECT_EQ(names_in(root), std::set<std::string>{"rel.json"});
}

// The child has a 1024-byte file-size limit with SIGXFSZ ignored, so writing 4096 bytes fails with
// EFBIG instead of killing it. The old record must stay intact and no temporary file may remain,
// so the data goes to a separate file first.
TEST_F(IdentityAtomicWrite, FailedWriteKeepsTheOldRecordAndRemovesTheTemporaryFile) {
  const std::string path = at("work.json");
  write_file(path, "old record", 0600);
  const std::string big(4096, 'n');
  const int status = testing::run_in_child(
                         [&] {
                           auto r = write_private_atomically(path, bytes_of(big));
                           if (r) return 1;
                           // The error must carry the OS errno EFBIG itself; 2 marks any other
                           // failure.
                           return r.error().raw_os_error() == EFBIG ? 0 : 2;
                         },
                         testing::under_file_size_limit(1024, testing::Sigxfsz::Ignored))
                         .exit_code;
  EXPECT_EQ(status, 0) << "1: the write succeeded, 2: another error";
  EXPECT_EQ(testing::read_file(path), "old record");
  EXPECT_EQ(names_in(root), std::set<std::string>{"work.json"});
}

// The data is written to a temporary file but cannot replace the non-empty directory at the
// record's name. The root must afterwards hold only that directory.
TEST_F(IdentityAtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  // A directory in the record's place cannot be renamed over.
  testing::make_dirs(at("work.json"), 0700);
  testing::make_dirs(at("work.json/inside"), 0700);
  auto r = write_private_atomically(at("work.json"), bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(root), std::set<std::string>{"work.json"});
}

// Missing parent directories are not created: the write fails with NotFound and `absent` still
// does not exist.
TEST_F(IdentityAtomicWrite, MissingDirectoryIsAnError) {
  auto r = write_private_atomically(at("absent/work.json"), bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(exists(at("absent")));
}

}  // namespace
}  // namespace vemo::identity

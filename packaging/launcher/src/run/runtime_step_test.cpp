#include "run/runtime_step.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "harness.h"
#include "runtime_bundle/test_support.h"

namespace vemo::launcher::run {
namespace {

namespace vt = vemo::testing;
namespace bt = bundle::testing;

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"lib/lib64/ld-linux-x86-64.so.2", "loader"},
    {"lib/lib/x86_64-linux-gnu/libc.so.6", "libc"},
};

manifest::Manifest manifest_with(std::optional<std::string> runtime) {
  manifest::Manifest m;
  m.id = "dev.vemo.test";
  m.runtime = std::move(runtime);
  return m;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A user bundle directory, a system bundle directory and a trust list path,
// all inside one temporary directory.
struct World {
  vt::TempDir root;
  std::string user = root.sub("user");
  std::string system = root.sub("system");
  std::string trust = root.sub("trusted.txt");
  env::Env env{{"VEMO_RUNTIME_BUNDLE_DIR", user}, {"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", trust}};

  // A bundle of kFiles in `dir`, signed with `key` when given.
  bt::Listing bundle(const std::string& dir, const bt::Keypair* key) const {
    vt::make_dirs(dir);
    bt::Listing l = bt::write_payload(dir, kFiles, key);
    bt::write_listing(dir, l);
    return l;
  }
  std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve(const manifest::Manifest& m,
                                                                           const LaunchRequest& r) const {
    return resolve_runtime_bundle(m, r, env, system);
  }
};

TEST(RuntimeResolve, Lookup) {
  const bt::Keypair key = bt::keypair(7);
  struct Row {
    const char* name;
    std::optional<std::string> runtime;
    std::function<void(World&, LaunchRequest&)> setup;
    // The mounted directory (relative to the world's root) and version, or
    // the error text with "{root}" for the world's root.
    std::optional<std::pair<std::string, std::string>> mounted;
    std::string error;
  };
  const Row rows[] = {
      {"no runtime declared", std::nullopt, [](World&, LaunchRequest&) {}, std::nullopt, ""},
      {"no slash", "base", [](World&, LaunchRequest&) {}, std::nullopt,
       "manifest declares runtime `base` but the value is not in `<name>/<version>` form"},
      {"version that leaves the runtime directory", "base/..", [](World&, LaunchRequest&) {}, std::nullopt,
       "manifest declares runtime `base/..` but the value is not in `<name>/<version>` form"},
      {"version of two components", "base/a/b", [](World&, LaunchRequest&) {}, std::nullopt,
       "manifest declares runtime `base/a/b` but the value is not in `<name>/<version>` form"},
      {"empty version", "base/", [](World&, LaunchRequest&) {}, std::nullopt,
       "manifest declares runtime `base/` but the value is not in `<name>/<version>` form"},
      {"nothing installed: both places searched, user first", "base/2", [](World&, LaunchRequest&) {}, std::nullopt,
       "manifest declares runtime `base/2` but no bundle was found at any of: [\"{root}/user/2\", "
       "\"{root}/system/2\"]. Install it with `vemo-install runtime install --version <v> --from-host`, or pass "
       "--allow-missing-runtime to fall back to --minimal-libs / no runtime binds."},
      {"a directory without bundle.toml does not count", "base/2",
       [](World& w, LaunchRequest&) { vt::make_dirs(w.user + "/2/lib"); }, std::nullopt,
       "manifest declares runtime `base/2` but no bundle was found at any of: [\"{root}/user/2\", "
       "\"{root}/system/2\"]. Install it with `vemo-install runtime install --version <v> --from-host`, or pass "
       "--allow-missing-runtime to fall back to --minimal-libs / no runtime binds."},
      {"user bundle wins; the broken system one is never read", "base/2",
       [&key](World& w, LaunchRequest&) {
         w.bundle(w.user + "/2", &key);
         vt::make_dirs(w.system + "/2");
         vt::write_file(w.system + "/2/bundle.toml", "not toml [");
       },
       std::pair<std::string, std::string>{"user/2", "2"}, ""},
      // The system candidate is taken when the user has none, and so gets
      // the immutability walk, which a tree below /tmp fails (the positive
      // case is ImmutableTree below).
      {"system bundle when the user has none", "base/2",
       [&key](World& w, LaunchRequest&) { w.bundle(w.system + "/2", &key); }, std::nullopt,
       "runtime bundle at {root}/system/2 failed signature check: i/o: system runtime is not an immutable "
       "root-owned tree. Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime."},
      {"a user bundle that fails ends the lookup", "base/2",
       [&key](World& w, LaunchRequest&) {
         w.bundle(w.user + "/2", &key);
         vt::write_file(w.user + "/2/lib/extra", "x");
         w.bundle(w.system + "/2", &key);
       },
       std::nullopt,
       "runtime bundle at {root}/user/2 failed signature check: file present in payload but not listed in "
       "bundle.toml: lib/extra. Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime."},
      // The reader's text sits inside the refusal's sentence, on one line.
      {"bundle.toml that misses a key", "base/2",
       [](World& w, LaunchRequest&) {
         vt::make_dirs(w.user + "/2");
         vt::write_file(w.user + "/2/bundle.toml", "arch = \"x86_64\"\nroot_hash = \"r\"\n");
       },
       std::nullopt,
       "runtime bundle at {root}/user/2 failed signature check: bundle.toml parse error: missing field `version`. "
       "Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime."},
      {"bundle.toml that is not TOML", "base/2",
       [](World& w, LaunchRequest&) {
         vt::make_dirs(w.user + "/2");
         vt::write_file(w.user + "/2/bundle.toml", "version = \n");
       },
       std::nullopt,
       "runtime bundle at {root}/user/2 failed signature check: bundle.toml parse error: TOML parse error at line 1, "
       "column 11: Error while parsing key-value pair: expected value, saw '\\n'. Rebuild the bundle with a "
       "trusted publisher or pass --allow-unsigned-runtime."},
      {"allow-missing goes on without a runtime", "base/2",
       [](World&, LaunchRequest& r) { r.allow_missing_runtime = true; }, std::nullopt, ""},
      {"explicit path without a declared runtime mounts as version 1", std::nullopt,
       [&key](World& w, LaunchRequest& r) {
         w.bundle(w.root.sub("explicit"), &key);
         r.runtime = w.root.sub("explicit");
       },
       std::pair<std::string, std::string>{"explicit", "1"}, ""},
      {"explicit path takes the declared version and wins over the lookup", "base/9",
       [&key](World& w, LaunchRequest& r) {
         w.bundle(w.user + "/9", &key);
         w.bundle(w.root.sub("explicit"), &key);
         r.runtime = w.root.sub("explicit");
       },
       std::pair<std::string, std::string>{"explicit", "9"}, ""},
      {"explicit path with a declared runtime without a slash", "base",
       [&key](World& w, LaunchRequest& r) {
         w.bundle(w.root.sub("explicit"), &key);
         r.runtime = w.root.sub("explicit");
       },
       std::pair<std::string, std::string>{"explicit", "1"}, ""},
      {"explicit path that does not exist is verified and fails", std::nullopt,
       [](World& w, LaunchRequest& r) {
         r.runtime = w.root.sub("absent");
         r.allow_missing_runtime = true;
       },
       std::nullopt,
       "runtime bundle at {root}/absent failed signature check: bundle.toml not found at {root}/absent/bundle.toml. "
       "Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    LaunchRequest request;
    row.setup(w, request);
    const auto got = w.resolve(manifest_with(row.runtime), request);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = row.error;
      for (auto at = want.find("{root}"); at != std::string::npos; at = want.find("{root}")) {
        want.replace(at, 6, w.root.path());
      }
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->has_value(), row.mounted.has_value());
    if (!row.mounted) continue;
    EXPECT_EQ((*got)->host_dir, w.root.sub(row.mounted->first));
    EXPECT_EQ((*got)->version, row.mounted->second);
  }
}

TEST(RuntimeResolve, MissingRuntimeWarnsWithTheMinimalLibsSetting) {
  for (const bool minimal : {false, true}) {
    SCOPED_TRACE(minimal);
    World w;
    LaunchRequest request;
    request.allow_missing_runtime = true;
    request.minimal_libs = minimal;
    log::CaptureSink sink;
    const auto got = w.resolve(manifest_with("base/2"), request);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    const std::string text = std::string(
                                 "manifest declares runtime `base/2` but no bundle found; continuing with "
                                 "--minimal-libs=") +
                             (minimal ? "true" : "false") + " (allow_missing_runtime=on)";
    const auto ev = sink.find(log::Level::Warn, text);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->target, "launcher::run");
  }
}

TEST(RuntimeResolve, NoDataDirectoryLeavesOnlyTheSystemCandidate) {
  World w;
  w.env = {{"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", w.trust}, {"XDG_DATA_HOME", "relative"}};
  // No HOME: the user database still answers for root, so take the user
  // candidate from there rather than assuming it is absent.
  const auto user = bundle::default_bundle_dir(w.env);
  const auto got = w.resolve(manifest_with("base/3"), {});
  ASSERT_FALSE(got.has_value());
  const auto* e = got.error().get<launch_error::RuntimeNotFound>();
  ASSERT_NE(e, nullptr);
  std::vector<std::string> want;
  if (user) want.push_back(*user + "/3");
  want.push_back(w.system + "/3");
  EXPECT_EQ(e->searched, want);
}

TEST(RuntimeTrust, Matrix) {
  const bt::Keypair a = bt::keypair(11);
  const bt::Keypair b = bt::keypair(12);
  const bt::Keypair c = bt::keypair(13);
  enum class List { None, OneKey, TwoKeys, Unreadable };
  struct Row {
    List list;
    bool is_signed;
    bool allow_unsigned;
    std::string want;  // "" for success; "{dir}" is the bundle
  };
  const std::string unsigned_text =
      "runtime bundle at {dir} is unsigned — refuse to launch. Pass --allow-unsigned-runtime for bring-up / "
      "debugging.";
  auto refused = [](const std::string& who) {
    return "runtime bundle at {dir} failed signature check: publisher " + who +
           " not in trust list. Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime.";
  };
  const Row rows[] = {
      {List::None, true, false, ""},
      {List::None, true, true, ""},
      {List::None, false, false, unsigned_text},
      {List::None, false, true, ""},
      {List::OneKey, true, false, ""},
      {List::OneKey, true, true, ""},
      // The single trusted key becomes the required publisher, which an
      // unsigned bundle cannot meet even with allow-unsigned.
      {List::OneKey, false, false, unsigned_text},
      {List::OneKey, false, true, unsigned_text},
      {List::TwoKeys, true, false, ""},
      {List::TwoKeys, true, true, ""},
      {List::TwoKeys, false, false, unsigned_text},
      {List::TwoKeys, false, true, refused("<none>")},
      // A list that exists but cannot be read trusts no one.
      {List::Unreadable, true, false, refused(a.pk_hex())},
      {List::Unreadable, true, true, refused(a.pk_hex())},
      {List::Unreadable, false, false, unsigned_text},
      {List::Unreadable, false, true, refused("<none>")},
  };
  const char* list_names[] = {"no list", "one key", "two keys", "unreadable list"};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}, allow_unsigned={}", list_names[static_cast<int>(row.list)],
                             row.is_signed ? "signed" : "unsigned", row.allow_unsigned));
    World w;
    const std::string dir = w.root.sub("b");
    w.bundle(dir, row.is_signed ? &a : nullptr);
    switch (row.list) {
      case List::None: break;
      case List::OneKey: vt::write_file(w.trust, "# the OS key\n  " + upper(a.pk_hex()) + "  \n\n"); break;
      case List::TwoKeys: vt::write_file(w.trust, b.pk_hex() + "\n" + a.pk_hex() + "\n"); break;
      case List::Unreadable: vt::write_file(w.trust, a.pk_hex() + "\n\xff\n"); break;
    }
    LaunchRequest request;
    request.allow_unsigned_runtime = row.allow_unsigned;
    const auto got = verify_runtime_bundle(dir, request, false, w.env);
    if (row.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    std::string want = row.want;
    want.replace(want.find("{dir}"), 5, dir);
    EXPECT_EQ(got.error().message(), want);
  }

  // Misses of a signed bundle: another single key (a publisher mismatch),
  // two other keys (not in the list), and a request that names another key.
  struct Miss {
    const char* name;
    std::string list;
    std::optional<std::string> required;
    std::string error;
  };
  const Miss misses[] = {
      {"one other key", b.pk_hex() + "\n", std::nullopt,
       "bundle publisher " + a.pk_hex() + " does not match required " + b.pk_hex()},
      {"two other keys", b.pk_hex() + "\n" + c.pk_hex() + "\n", std::nullopt,
       "publisher " + a.pk_hex() + " not in trust list"},
      {"request names another key", "", b.pk_hex(),
       "bundle publisher " + a.pk_hex() + " does not match required " + b.pk_hex()},
      {"request names the key but the list does not hold it", b.pk_hex() + "\n" + c.pk_hex() + "\n", a.pk_hex(),
       "publisher " + a.pk_hex() + " not in trust list"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.name);
    World w;
    const std::string dir = w.root.sub("b");
    w.bundle(dir, &a);
    if (!m.list.empty()) vt::write_file(w.trust, m.list);
    LaunchRequest request;
    request.require_runtime_publisher = m.required;
    const auto got = verify_runtime_bundle(dir, request, false, w.env);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "runtime bundle at " + dir + " failed signature check: " + m.error +
                                         ". Rebuild the bundle with a trusted publisher or pass "
                                         "--allow-unsigned-runtime.");
  }
}

// A key without a signature must not pass as that (trusted) publisher.
TEST(RuntimeTrust, TrustedKeyWithoutSignatureIsRefused) {
  const bt::Keypair a = bt::keypair(11);
  const bt::Keypair b = bt::keypair(12);
  World w;
  const std::string dir = w.root.sub("b");
  bt::Listing l = w.bundle(dir, &a);
  l.signature_hex.reset();
  bt::write_listing(dir, l);
  vt::write_file(w.trust, a.pk_hex() + "\n" + b.pk_hex() + "\n");
  LaunchRequest request;
  request.allow_unsigned_runtime = true;
  const auto got = verify_runtime_bundle(dir, request, false, w.env);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "runtime bundle at " + dir +
                                       " failed signature check: publisher <none> not in trust list. Rebuild the "
                                       "bundle with a trusted publisher or pass --allow-unsigned-runtime.");
}

TEST(RuntimeTrust, LoadTrustedPublishers) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::optional<std::vector<std::string>> keys;  // nullopt: no list
    bool unreadable = false;
  };
  const Row rows[] = {
      {"no file", [](const std::string&) {}, std::nullopt},
      {"comments, blank lines and white space",
       [](const std::string& p) { vt::write_file(p, "# keys\n\n  aa BB \n\t#x\ncc\r\n\u00a0dd\u00a0\n"); },
       std::vector<std::string>{"aa BB", "cc", "dd"}},
      {"empty file", [](const std::string& p) { vt::write_file(p, ""); }, std::vector<std::string>{}},
      {"not UTF-8", [](const std::string& p) { vt::write_file(p, "aa\n\xc3\n"); }, std::nullopt, true},
      {"a directory", [](const std::string& p) { vt::make_dirs(p); }, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vt::TempDir dir;
    const std::string path = dir.sub("list");
    row.make(path);
    const auto got = load_trusted_publishers({{"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", path}});
    ASSERT_EQ(got.has_value(), !row.unreadable);
    if (got) {
      EXPECT_EQ(*got, row.keys);
    }
  }
  // The real case of an unreadable list: root-owned 0600, read by a user.
  vt::TempDir dir;
  const std::string path = dir.sub("list");
  vt::write_file(path, "aa\n", 0600);
  const std::string seen =
      vt::run_in_child(
          [&] {
            const auto got = load_trusted_publishers({{"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", path}});
            vt::child_say(got ? std::string("read") : got.error().message());
            return 0;
          },
          vt::as_user(vt::test_uid()))
          .out;
  EXPECT_EQ(seen, vt::is_root() ? "Permission denied (os error 13)" : "read");
}

// The system runtime is trusted by sizes alone, so its tree must be one only
// root can change. Built below a /tmp of the test's own, so that what is
// above the tree does not depend on where the checkout or the machine's /tmp
// are; only / itself is the machine's.
class ImmutableTree : public ::testing::Test {
public:
  void SetUp() override {
    if (!vt::is_root()) GTEST_SKIP() << "the ownership checks need the suite to run as root";
    auto tmp = vt::PrivateTmp::enter();
    if (!tmp) GTEST_SKIP() << "no mount namespace of the test's own for a root-owned /tmp: " << tmp.error();
    tmp_.emplace(std::move(*tmp));
    base_ = "/tmp/runtime-immutable";
    vt::make_dirs(base_);
    for (std::string d = base_;; d = d.substr(0, std::max<std::size_t>(1, d.rfind('/')))) {
      struct stat st {};
      ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
      const bool closed = st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode);
      if (d == "/") {
        if (!closed)
          GTEST_SKIP() << "this machine's / is not a root-owned directory closed to other writers, so no "
                          "system runtime here can pass the check";
        break;
      }
      ASSERT_TRUE(closed) << d << " was made root-owned and closed to other writers, yet is not";
    }
    dir_ = base_ + "/7";
    vt::make_dirs(dir_);
    listing_ =
        bt::write_payload(dir_, {{"lib/lib/x86_64-linux-gnu/libc.so.6", "libc"}, {"lib/ld.so", "ld"}}, &key_, "7");
    bt::write_listing(dir_, listing_);
    seal(base_);
    env_ = {{"VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE", base_ + "/no-list"},
            {"VEMO_RUNTIME_BUNDLE_DIR", base_ + "/no-user-bundles"}};
  }
  // Whatever the umask made of the tree: no group or other write bits.
  static void seal(const std::string& top) {
    namespace fs = std::filesystem;
    fs::permissions(top, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_symlink()) {
        fs::permissions(e.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
      }
    }
  }
  std::expected<std::optional<sandbox::RuntimeMount>, LaunchError> resolve() const {
    return resolve_runtime_bundle(manifest_with("base/7"), {}, env_, base_);
  }

  // Leaving it drops the tree.
  std::optional<vt::PrivateTmp> tmp_;
  std::string base_;
  std::string dir_;
  bt::Keypair key_ = bt::keypair(21);
  bt::Listing listing_;
  env::Env env_;
};

TEST_F(ImmutableTree, SystemRuntimeNeedsARootOwnedReadOnlyTree) {
  const std::string refused = "runtime bundle at " + dir_ +
                              " failed signature check: i/o: system runtime is not an immutable root-owned tree. "
                              "Rebuild the bundle with a trusted publisher or pass --allow-unsigned-runtime.";
  struct Row {
    const char* name;
    std::function<void(ImmutableTree&)> change;
    std::function<void(ImmutableTree&)> undo;
    bool ok;
  };
  const std::string libc = dir_ + "/lib/lib/x86_64-linux-gnu/libc.so.6";
  const auto chmod_row = [](std::string path, mode_t on) {
    return std::pair{[path, on](ImmutableTree&) {
                       struct stat st {};
                       ::stat(path.c_str(), &st);
                       ::chmod(path.c_str(), st.st_mode | on);
                     },
                     [path, on](ImmutableTree&) {
                       struct stat st {};
                       ::stat(path.c_str(), &st);
                       ::chmod(path.c_str(), st.st_mode & ~on);
                     }};
  };
  const auto chown_row = [](std::string path) {
    return std::pair{[path](ImmutableTree&) { ASSERT_EQ(::lchown(path.c_str(), vt::test_uid(), -1), 0); },
                     [path](ImmutableTree&) { ASSERT_EQ(::lchown(path.c_str(), 0, -1), 0); }};
  };
  const auto gw_bundle = chmod_row(dir_, S_IWGRP);
  const auto gw_base = chmod_row(base_, S_IWGRP);
  const auto ow_mid = chmod_row(dir_ + "/lib/lib", S_IWOTH);
  const auto gw_file = chmod_row(libc, S_IWGRP);
  const auto gw_manifest = chmod_row(dir_ + "/bundle.toml", S_IWGRP);
  const auto own_file = chown_row(libc);
  const auto own_dir = chown_row(dir_ + "/lib/lib/x86_64-linux-gnu");
  const auto own_manifest = chown_row(dir_ + "/bundle.toml");
  const auto noop = [](ImmutableTree&) {};
  const Row rows[] = {
      {"root-owned, read-only tree", noop, noop, true},
      {"bundle directory group-writable", gw_bundle.first, gw_bundle.second, false},
      {"an ancestor group-writable", gw_base.first, gw_base.second, false},
      {"a directory between file and bundle world-writable", ow_mid.first, ow_mid.second, false},
      {"a listed file group-writable", gw_file.first, gw_file.second, false},
      {"bundle.toml group-writable", gw_manifest.first, gw_manifest.second, false},
      {"a listed file owned by nobody", own_file.first, own_file.second, false},
      {"its directory owned by nobody", own_dir.first, own_dir.second, false},
      {"bundle.toml owned by nobody", own_manifest.first, own_manifest.second, false},
      {"an empty world-writable directory inside",
       [](ImmutableTree& t) {
         ASSERT_EQ(::mkdir((t.dir_ + "/lib/spare").c_str(), 0755), 0);
         ASSERT_EQ(::chmod((t.dir_ + "/lib/spare").c_str(), 0777), 0);
       },
       [](ImmutableTree& t) { ASSERT_EQ(::rmdir((t.dir_ + "/lib/spare").c_str()), 0); }, false},
      {"bundle.toml a symbolic link",
       [](ImmutableTree& t) {
         ASSERT_EQ(::rename((t.dir_ + "/bundle.toml").c_str(), (t.base_ + "/real.toml").c_str()), 0);
         ASSERT_EQ(::symlink((t.base_ + "/real.toml").c_str(), (t.dir_ + "/bundle.toml").c_str()), 0);
       },
       [](ImmutableTree& t) {
         ASSERT_EQ(::rename((t.base_ + "/real.toml").c_str(), (t.dir_ + "/bundle.toml").c_str()), 0);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change(*this);
    const auto got = resolve();
    row.undo(*this);
    if (row.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->host_dir, dir_);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), refused);
    }
  }
}

TEST_F(ImmutableTree, SystemRuntimeIsCheckedBySizeNotContents) {
  // Same size, other bytes: the system runtime passes (its tree is root's
  // alone); the same bundle as a user bundle is hashed and refused.
  vt::write_file(dir_ + "/lib/ld.so", "LD");
  EXPECT_TRUE(resolve().has_value());
  vt::write_file(dir_ + "/lib/ld.so", "ld!");
  const auto got = resolve();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("file size mismatch for lib/ld.so: expected 2, got 3"), std::string::npos)
      << got.error().message();

  vt::write_file(dir_ + "/lib/ld.so", "LD");
  env::Env as_user = env_;
  as_user["VEMO_RUNTIME_BUNDLE_DIR"] = base_;
  const auto hashed = resolve_runtime_bundle(manifest_with("base/7"), {}, as_user, base_ + "/elsewhere");
  ASSERT_FALSE(hashed.has_value());
  EXPECT_NE(hashed.error().message().find("hash mismatch: expected " + listing_.files[1].hash), std::string::npos)
      << hashed.error().message();
}

TEST_F(ImmutableTree, EachDirectoryIsLookedAtOnce) {
  // 200 files three directories deep: the walk costs one look per file,
  // directory and ancestor, not one per file and level.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 200; ++i) files.push_back({"lib/a/b/f" + std::to_string(i), "x"});
  const std::string dir = base_ + "/deep";
  vt::make_dirs(dir);
  const bt::Listing l = bt::write_payload(dir, files, nullptr);
  bt::write_listing(dir, l);
  seal(dir);
  bundle::BundleManifest m;
  m.files = l.files;
  std::map<std::string, int> looks;
  const auto counting = [&](const std::string& p, struct stat* st) {
    ++looks[p];
    return ::lstat(p.c_str(), st);
  };
  ASSERT_TRUE(check_immutable_tree(dir, m, counting).has_value());
  std::size_t depth = 0;
  for (const char ch : dir) depth += ch == '/';
  EXPECT_EQ(looks.size(), depth + 1 /* "/" .. dir */ + 1 /* bundle.toml */ + 200 + 3 /* lib, lib/a, lib/a/b */);
  for (const auto& [path, n] : looks) EXPECT_EQ(n, 1) << path;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The links that show the host's /usr/lib around a bundle: one per host
// entry (but a runtime directory of the host's own), each into the bind of
// the host's /usr/lib, and the version's mount point; made once for this
// state of /usr/lib and found again, with the next version's mount point
// added. A runtime directory that is not the user's own gets none, and
// nothing is made in it.
TEST(UsrLibLinks, OneLinkPerHostEntryMadeOnceAndFoundAgain) {
  vt::TempDir runtime;
  RuntimeDir at(runtime.path());
  const auto first = usr_lib_links(at, "1.0");
  ASSERT_TRUE(first);
  // Read through the descriptor that is bound.
  EXPECT_EQ(first->seen_at, "/proc/self/fd/" + std::to_string(first->dir->get()));
  std::vector<std::string> host, links;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib")) {
    if (e.path().filename() != "vemo-runtime") host.push_back(e.path().filename().string());
  }
  for (const auto& e : std::filesystem::directory_iterator(first->seen_at)) {
    const std::string name = e.path().filename().string();
    if (name == "vemo-runtime") continue;
    links.push_back(name);
    EXPECT_TRUE(e.is_symlink()) << name;
    EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), "../../run/vemo/host-usr-lib/" + name);
  }
  std::ranges::sort(host);
  std::ranges::sort(links);
  EXPECT_EQ(links, host);
  EXPECT_TRUE(std::filesystem::is_directory(first->seen_at + "/vemo-runtime/1.0"));
  const auto made = names_in(runtime.path() + "/vemo/usr-lib");
  ASSERT_EQ(made.size(), 1u) << "made twice, or a half-made directory left";

  RuntimeDir later(runtime.path());
  const auto again = usr_lib_links(later, "2");
  ASSERT_TRUE(again);
  EXPECT_EQ(names_in(runtime.path() + "/vemo/usr-lib"), made);
  EXPECT_TRUE(std::filesystem::is_directory(again->seen_at + "/vemo-runtime/2"));
  EXPECT_TRUE(std::filesystem::is_directory(first->seen_at + "/vemo-runtime/2"));

  vt::TempDir open;
  vt::make_dirs(open.sub("run"), 01777);
  RuntimeDir others(open.sub("run"));
  EXPECT_FALSE(usr_lib_links(others, "1.0"));
  EXPECT_TRUE(names_in(open.sub("run")).empty());
  RuntimeDir missing(runtime.path() + "/missing");
  EXPECT_FALSE(usr_lib_links(missing, "1.0"));
}

// A /usr/lib of the test's, whose state it changes.
class UsrLibStates : public ::testing::Test {
protected:
  void SetUp() override {
    vt::make_dirs(usr_lib_.sub("a"));
    vt::make_dirs(runtime_.sub("vemo/usr-lib"), 0700);
  }
  std::optional<sandbox::UsrLibLinks> links(const std::string& version = "1") {
    RuntimeDir at(runtime_.path());
    return usr_lib_links(at, version, usr_lib_.path());
  }
  std::vector<std::string> made() const { return names_in(runtime_.sub("vemo/usr-lib")); }
  vt::TempDir usr_lib_;
  vt::TempDir runtime_;
};

// An entry added to /usr/lib with its modification time put back after
// still gets a link: the change time names the state too.
TEST_F(UsrLibStates, ANewEntryIsLinkedEvenWithTheTimeSetBack) {
  ASSERT_TRUE(links());
  struct stat before {};
  ASSERT_EQ(::stat(usr_lib_.path().c_str(), &before), 0);
  vt::make_dirs(usr_lib_.sub("b"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, usr_lib_.path().c_str(), times, 0), 0);
  const auto after = links();
  ASSERT_TRUE(after);
  EXPECT_EQ(names_in(after->seen_at), (std::vector<std::string>{"a", "b", "vemo-runtime"}));
}

// A launch removes what killed launches left unfinished and the link
// directories of earlier states of /usr/lib, but neither one that a running
// launch holds nor anything while a launch is making one.
TEST_F(UsrLibStates, LeftoversGoButNotWhatALaunchHolds) {
  const std::string root = runtime_.sub("vemo/usr-lib");
  for (const char* d :
       {"1-1-1.000000000.new-1", "1-1-1.000000000", "2-2-2.000000000-2.000000000", "3-3-3.000000000-3.000000000"}) {
    vt::make_dirs(root + "/" + d + "/vemo-runtime/1");
  }
  ASSERT_EQ(::symlink("../../run/vemo/host-usr-lib/a", (root + "/1-1-1.000000000/a").c_str()), 0);
  vt::write_file(root + "/stray", "");
  // A launch that holds the state "3-..." (as long as its sandbox runs).
  UniqueFd held(::open((root + "/3-3-3.000000000-3.000000000").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);

  const auto current = links();
  ASSERT_TRUE(current);
  const auto kept = made();
  ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
  EXPECT_EQ(kept[0], "3-3-3.000000000-3.000000000");
  const std::string state = kept[1];

  // A launch making the links of a state holds the directory shared: what
  // it makes is not removed meanwhile.
  {
    const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(root_fd.get(), LOCK_SH), 0);
    vt::make_dirs(root + "/4-4-4.000000000-4.000000000.new-2");
    ASSERT_TRUE(links());
    EXPECT_EQ(made(),
              (std::vector<std::string>{"3-3-3.000000000-3.000000000", "4-4-4.000000000-4.000000000.new-2", state}));
  }
  // Once both have let go, the next launch removes them; the current
  // state's stays, though this test still holds it.
  held.reset();
  ASSERT_TRUE(links());
  EXPECT_EQ(made(), std::vector<std::string>{state});
}
}  // namespace
}  // namespace vemo::launcher::run

// Real launches with a runtime bundle mounted: `vemo-launcher run` as the
// unprivileged test user, with a signed bundle whose lib/ holds copies of the
// host's loader and C library, at the loader's own path
// (lib/lib64/ld-linux-x86-64.so.2, a link on a merged-/usr host), and a
// library no host has. The payload, a dynamically linked program, must run on
// the bundle: it lists the bundle's directory, loads the bundle's library
// through LD_LIBRARY_PATH, finds /usr/lib and the bundle read-only, and the
// loader and C library it has mapped are the bundle's files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "harness.h"
#include "staged_package.h"
#include "runtime_bundle/test_support.h"

namespace vemo::launcher::bundle {
namespace {

namespace vt = vemo::testing;
namespace bt = bundle::testing;

// The interpreter programs name, and the host's C library.
#if defined(__x86_64__)
constexpr const char* kInterpreter = "/lib64/ld-linux-x86-64.so.2";
constexpr const char* kLibc = "/lib/x86_64-linux-gnu/libc.so.6";
#elif defined(__aarch64__)
constexpr const char* kInterpreter = "/lib/ld-linux-aarch64.so.1";
constexpr const char* kLibc = "/lib/aarch64-linux-gnu/libc.so.6";
#endif
constexpr const char* kVersion = "e2e";
constexpr const char* kMount = "/usr/lib/vemo-runtime/e2e";

// The probe's "mapped INODE PATH" lines, by path.
std::map<std::string, std::uint64_t> mapped(const std::string& out) {
  std::map<std::string, std::uint64_t> m;
  for (const auto line : text::split(out, '\n')) {
    if (!line.starts_with("mapped ")) continue;
    const auto space = line.find(' ', 7);
    m[std::string(line.substr(space + 1))] = std::stoull(std::string(line.substr(7, space - 7)));
  }
  return m;
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Shell run as root in a mount namespace of the test's own ($0 a directory
// of the test's): T, a tmpfs in $0, holds the host's /usr/lib as it is, entry
// by entry, for the caller to add to and mount over /usr/lib.
constexpr const char* kUsrLibCopy =
    "T=\"$0/usr-lib\" && mkdir \"$T\" && mount -t tmpfs -o mode=0755 tmpfs \"$T\" && "
    "for n in $(ls -A /usr/lib); do e=\"/usr/lib/$n\"; "
    "if [ -L \"$e\" ]; then cp -P \"$e\" \"$T/$n\"; "
    "elif [ -d \"$e\" ]; then mkdir \"$T/$n\" && mount --rbind \"$e\" \"$T/$n\"; "
    "else touch \"$T/$n\" && mount --bind \"$e\" \"$T/$n\"; fi; done";

std::string line_of(const std::string& out, const std::string& start) {
  const auto at = out.find("\n" + start);
  if (at == std::string::npos) return "(missing)";
  return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

class RuntimeBundleLaunch : public ::testing::Test {
public:
  void SetUp() override { vt::write_file(trust_.sub("trusted.txt"), key_.pk_hex() + "\n"); }

  // A signed bundle in `dir`: the loader at the path programs name it by,
  // the C library both at the host's path and where LD_LIBRARY_PATH finds it
  // first, the bundle's own library, and `extra` files.
  void write_bundle(const std::string& dir, const std::vector<std::string>& extra = {}) {
    vt::make_dirs(dir);
    const std::string libc = vt::read_file(kLibc);
    std::vector<std::pair<std::string, std::string>> files = {
        {std::string("lib") + kInterpreter, vt::read_file(kInterpreter)},
        {std::string("lib") + kLibc, libc},
        {"lib/libc.so.6", libc},
        {"lib/libvemo-bundle-only.so", vt::read_file(VEMO_BUNDLE_ONLY_LIB)},
    };
    for (const auto& e : extra) files.push_back({e, "x"});
    listing_ = bt::write_payload(dir, files, &key_, kVersion);
    // The kernel executes the loader as the programs' interpreter.
    ASSERT_EQ(::chmod((dir + "/lib" + kInterpreter).c_str(), 0755), 0);
    bt::write_listing(dir, listing_);
  }

  vt::RunResult launch(const std::vector<std::string>& ops, bool system_bundle = false) const {
    const std::vector<std::string> argv = {launcher_,        "run",       "--manifest", manifest_, "--payload-root",
                                           stage_.payload(), "--service", "--"};
    vt::RunOptions o;
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    env["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = trust_.sub("trusted.txt");
    o.env = env::to_entries(env);
    o.timeout_ms = 60000;
    if (!system_bundle) {
      o.program = launcher_;
      o.args = {argv.begin() + 1, argv.end()};
      o.args.insert(o.args.end(), ops.begin(), ops.end());
      o.uid = vt::test_uid();
      return vt::run(o);
    }
    // The system bundle below /usr/lib/vemo-runtime, in a mount namespace
    // of the test's own, so that the host's /usr/lib is never written:
    // /usr/lib rebuilt on a tmpfs from the host's entries, plus the bundle
    // (root's, and read-only to everyone else), bound with its inodes.
    const std::string setup = std::string(kUsrLibCopy) +
                              " && mkdir -p \"$T/vemo-runtime/e2e\" && mount --bind \"$0/bundle\" "
                              "\"$T/vemo-runtime/e2e\" && mount --rbind \"$T\" /usr/lib";
    std::vector<std::string> all = argv;
    all.insert(all.end(), ops.begin(), ops.end());
    vt::in_private_run_user(o, vt::test_uid(), all, setup, system_.path());
    return vt::run(o);
  }

  vt::StagedPackage stage_{
      "package_id = \"dev.vemo.bundle-probe\"\nversion = \"1.0.0\"\n\n"
      "[package]\nkind = \"service\"\nruntime = \"vemo-runtime/e2e\"\n\n"
      "[entrypoint]\nbin = \"bin/runtime-bundle-probe\"\ntype = \"cli\"\n\n"
      "[sandbox.net]\nmode = \"off\"\n",
      {{VEMO_BUNDLE_PROBE_BIN, ""}}};
  vt::TempDir trust_;
  vt::TempDir system_;  // the system bundle's source, and its namespace's /usr/lib
  vt::UserWorld world_{vt::test_uid()};
  std::string manifest_ = stage_.manifest();
  std::string launcher_ = stage_.launcher();
  std::string user_bundle_ = world_.env().at("XDG_DATA_HOME") + "/vemo-runtime/e2e";
  bt::Keypair key_ = bt::keypair(42);
  bt::Listing listing_;
};

TEST_F(RuntimeBundleLaunch, TheAppRunsOnTheVerifiedBundleFromEitherPlace) {
  struct Row {
    const char* name;
    bool system_bundle;
  };
  const Row rows[] = {{"in the user's data directory", false}, {"below /usr/lib/vemo-runtime", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = row.system_bundle ? system_.sub("bundle") : user_bundle_;
    write_bundle(dir);
    if (::testing::Test::HasFatalFailure()) return;
    // The host's /usr/lib is still there around the bundle.
    const std::string host_file = std::string("/usr") + kLibc;
    const vt::RunResult r =
        launch({"list", std::string(kMount) + "/lib", "dlopen", "libvemo-bundle-only.so", "read", host_file, "write",
                "/usr/lib/planted", "write", std::string(kMount) + "/planted", "maps"},
               row.system_bundle);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(line_of(r.out, "list "),
              std::string("list ") + kMount + "/lib lib lib64 libc.so.6 libvemo-bundle-only.so")
        << r.out;
    EXPECT_EQ(line_of(r.out, "dlopen "), "dlopen libvemo-bundle-only.so ok") << r.err;
    EXPECT_EQ(line_of(r.out, "read "), "read " + host_file + " ok");
    EXPECT_EQ(line_of(r.out, "write /usr/lib/"), "write /usr/lib/planted EROFS");
    EXPECT_EQ(line_of(r.out, std::string("write ") + kMount), std::string("write ") + kMount + "/planted EROFS");

    const auto maps = mapped(r.out);
    const std::string only = std::string(kMount) + "/lib/libvemo-bundle-only.so";
    ASSERT_TRUE(maps.contains(only)) << r.out;
    ASSERT_TRUE(maps.contains(std::string(kMount) + "/lib/libc.so.6")) << r.out;
    // The loader is mapped where the sandbox resolves the interpreter's path.
    const auto loader = std::find_if(maps.begin(), maps.end(),
                                     [](const auto& m) { return m.first.find("/ld-linux-") != std::string::npos; });
    ASSERT_NE(loader, maps.end()) << r.out;
    // What the app has mapped are the files of the bundle the launch
    // verified, nothing of the host's loader or C library.
    EXPECT_EQ(maps.at(only), inode_of(dir + "/lib/libvemo-bundle-only.so"));
    EXPECT_EQ(maps.at(std::string(kMount) + "/lib/libc.so.6"), inode_of(dir + "/lib/libc.so.6"));
    EXPECT_EQ(loader->second, inode_of(dir + "/lib" + kInterpreter)) << loader->first;
    for (const auto& [path, inode] : maps) {
      EXPECT_NE(inode, inode_of(kInterpreter)) << path;
      EXPECT_NE(inode, inode_of(kLibc)) << path;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST_F(RuntimeBundleLaunch, AUserBundleHidesTheSystemOneOfItsVersion) {
  // Both places hold a bundle of the version; the user's is verified and
  // is the one the app sees, with a file the system one lacks.
  write_bundle(system_.sub("bundle"));
  write_bundle(user_bundle_, {"lib/only-in-the-user-bundle"});
  const vt::RunResult r = launch({"list", std::string(kMount) + "/lib"}, true);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(line_of(r.out, "list "),
            std::string("list ") + kMount + "/lib lib lib64 libc.so.6 libvemo-bundle-only.so only-in-the-user-bundle");
}

TEST_F(RuntimeBundleLaunch, RefusedBeforeTheAppRuns) {
  struct Row {
    const char* name;
    std::function<void(RuntimeBundleLaunch&)> change;
    std::string err;
  };
  // A loader of the other architecture: no host of this one has it.
#if defined(__x86_64__)
  const std::string foreign = "/lib/ld-linux-aarch64.so.1";
#else
  const std::string foreign = "/lib64/ld-linux-x86-64.so.2";
#endif
  ASSERT_FALSE(std::filesystem::exists(foreign)) << "this host has " << foreign;
  const Row rows[] = {
      {"a tampered file",
       [](RuntimeBundleLaunch& t) {
         vt::write_file(t.user_bundle_ + "/lib/libc.so.6", vt::read_file(kLibc) + "tampered");
       },
       "vemo-launcher: runtime bundle at " + user_bundle_ + " failed signature check: hash mismatch: expected "},
      {"a file with no host file to go over",
       [&](RuntimeBundleLaunch& t) { t.write_bundle(t.user_bundle_, {"lib" + foreign}); },
       "vemo-launcher: runtime bundle at " + user_bundle_ + " cannot be mounted as it was verified: its lib" + foreign +
           " replaces " + foreign +
           ", and this host has no such file to bind it over. Refusing to launch "
           "rather than run the app on the host's libraries.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_bundle(user_bundle_);
    row.change(*this);
    const vt::RunResult r = launch({"maps"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
    EXPECT_EQ(r.out.find("mapped "), std::string::npos) << "the app ran: " << r.out;
    std::filesystem::remove_all(user_bundle_);
  }
}

// The links that make a bundle launch's /usr/lib are kept in the runtime
// directory, a directory for each state of the host's /usr/lib (here a
// tmpfs of the test's, in a mount namespace of its own, that the test user
// may change). A launch removes what a killed launch left unfinished and
// the directories of earlier states; an entry added to /usr/lib is in the
// next launch's /usr/lib even with /usr/lib's modification time put back.
TEST_F(RuntimeBundleLaunch, TheUsrLibLinksFollowUsrLibAndLeaveNothingBehind) {
  if (!vt::is_root()) GTEST_SKIP() << "needs root for a /usr/lib of the test's own";
  if (std::filesystem::exists("/usr/lib/vemo-runtime")) GTEST_SKIP() << "this host's bundles are mounted without links";
  write_bundle(user_bundle_);
  const std::string links = world_.runtime_dir + "/vemo/usr-lib";
  const std::vector<std::string> leftovers = {"1-1-1.000000000.new-4194303", "1-1-1.000000000",
                                              "2-2-2.000000000-2.000000000"};
  for (const std::string& d : leftovers) vt::make_dirs(links + "/" + d + "/vemo-runtime/" + kVersion);
  std::filesystem::create_symlink("../../run/vemo/host-usr-lib/added", links + "/1-1-1.000000000/added");
  ::chmod((world_.runtime_dir + "/vemo").c_str(), 0700);
  ::chmod(links.c_str(), 0700);
  vt::chown_tree(world_.runtime_dir, vt::test_uid());

  const std::string setup = std::string(kUsrLibCopy) + " && chown " + std::to_string(vt::test_uid()) +
                            " \"$T\" && mount --rbind \"$T\" /usr/lib";
  const std::string script =
      "launch() { \"$1\" run --manifest \"$2\" --payload-root \"$3\" --service -- read /usr/lib/added; }\n"
      "launch \"$@\" || exit 10\n"
      "touch -r /usr/lib \"$4\" && echo x > /usr/lib/added && touch -m -r \"$4\" /usr/lib || exit 11\n"
      "launch \"$@\" || exit 12\n"
      "echo \"left: $(ls -A \"$5\" | tr '\\n' ' ')\"\n";
  vt::RunOptions o;
  vt::in_private_run_user(
      o, vt::test_uid(),
      {"/bin/sh", "-c", script, "sh", launcher_, manifest_, stage_.payload(), world_.root.sub("reference"), links},
      setup, system_.path());
  env::Env env = world_.env();
  env["NO_COLOR"] = "1";
  env["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = trust_.sub("trusted.txt");
  o.env = env::to_entries(env);
  o.timeout_ms = 60000;
  const vt::RunResult r = vt::run(o);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  std::vector<std::string> reads;
  std::string left = "(missing)";
  for (const auto line : text::split(r.out, '\n')) {
    if (line.starts_with("read /usr/lib/added ")) reads.emplace_back(line);
    if (line.starts_with("left: ")) left = std::string(line.substr(6));
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"read /usr/lib/added ENOENT", "read /usr/lib/added ok"})) << r.out;
  // The second launch's state alone: not the first one's, not the leftovers.
  const auto names = text::split(text::trim(left), ' ');
  ASSERT_EQ(names.size(), 1u) << left;
  for (const std::string& d : leftovers) EXPECT_NE(names[0], d) << left;
}

}  // namespace
}  // namespace vemo::launcher::bundle

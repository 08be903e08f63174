// A real launch with a runtime bundle mounted: `vemo-launcher run` as the
// unprivileged test user, with a bundle whose lib/ holds copies of the
// host's loader and C library. The payload, a dynamically linked program,
// must run against those copies and not the host's: it reports the objects
// the loader mapped, and their inodes are the bundle's files.
#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "harness.h"
#include "runtime_bundle/test_support.h"

namespace vemo::launcher::bundle {
namespace {

namespace vt = vemo::testing;
namespace bt = bundle::testing;

struct Loaded {
  std::uint64_t inode;
  std::string name;
};

// The probe's "<inode> <name>" lines.
std::vector<Loaded> parse_loaded(const std::string& out) {
  std::vector<Loaded> objects;
  for (const auto line : vemo::text::split(out, '\n')) {
    // The launcher's own log lines share standard output.
    const auto space = line.find(' ');
    if (space == 0 || space == std::string_view::npos ||
        line.substr(0, space).find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    objects.push_back({std::stoull(std::string(line.substr(0, space))), std::string(line.substr(space + 1))});
  }
  return objects;
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The host's loader and C library, as loader paths a bundle can supply:
// the first that is a file itself and not a symbolic link. On a merged-/usr
// host /lib64/ld-linux-x86-64.so.2 is an absolute link, which bubblewrap
// cannot bind over (it resolves outside the new root); the loader's real
// place below /lib is what the app's interpreter path leads to there.
struct HostLibs {
  std::string loader;
  std::string libc;
};
std::optional<std::string> first_file(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    struct stat st {};
    if (::lstat(p, &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return std::nullopt;
}
std::optional<HostLibs> host_libs() {
  const auto loader = first_file({"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                                  "/lib/ld-linux-aarch64.so.1", "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1"});
  const auto libc = first_file({"/lib/x86_64-linux-gnu/libc.so.6", "/lib64/libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6"});
  if (!loader || !libc) return std::nullopt;
  return HostLibs{*loader, *libc};
}

class RuntimeBundleLaunch : public ::testing::Test {
protected:
  void SetUp() override {
    const auto libs = host_libs();
    ASSERT_TRUE(libs.has_value()) << "no known loader layout on this host";
    libs_ = *libs;
    launcher_ = vt::stage_program(vt::launcher_bin(), stage_.path());
    vt::make_dirs(payload_.sub("bin"));
    vt::stage_program(VEMO_BUNDLE_PROBE_BIN, payload_.sub("bin"));
    vt::write_file(manifest_,
                   "package_id = \"dev.vemo.bundle-probe\"\nversion = \"1.0.0\"\n\n"
                   "[package]\nkind = \"app\"\nruntime = \"vemo-runtime/e2e\"\n\n"
                   "[entrypoint]\nbin = \"bin/runtime-bundle-probe\"\ntype = \"gui\"\n\n"
                   "[sandbox.net]\nmode = \"off\"\n");
    bundle_ = world_.env().at("XDG_DATA_HOME") + "/vemo-runtime/e2e";
    vt::make_dirs(bundle_);
    // lib/ mirrors the host paths the loader binds go to; lib/libc.so.6 is
    // what LD_LIBRARY_PATH finds first.
    const std::string loader = vt::read_file(libs_.loader);
    const std::string libc = vt::read_file(libs_.libc);
    listing_ = bt::write_payload(bundle_,
                                 {{"lib" + libs_.loader, loader}, {"lib" + libs_.libc, libc}, {"lib/libc.so.6", libc}},
                                 &key_, "e2e");
    // The kernel executes the loader as the programs' interpreter.
    ASSERT_EQ(::chmod((bundle_ + "/lib" + libs_.loader).c_str(), 0755), 0);
    bt::write_listing(bundle_, listing_);
    vt::write_file(trust_.sub("trusted.txt"), key_.pk_hex() + "\n");
  }

  vt::RunResult launch() const {
    vt::RunOptions o;
    o.program = launcher_;
    o.args = {"run", "--manifest", manifest_, "--payload-root", payload_.path()};
    env::Env env = world_.env();
    env["VEMO_LAUNCHER_TRUSTED_PUBLISHERS_FILE"] = trust_.sub("trusted.txt");
    o.env = env::to_entries(env);
    o.uid = vt::test_uid();
    o.timeout_ms = 60000;
    return vt::run(o);
  }

  HostLibs libs_;
  vt::TempDir stage_;
  vt::TempDir payload_;
  vt::TempDir trust_;
  vt::UserWorld world_{vt::test_uid()};
  std::string manifest_ = stage_.sub("manifest.toml");
  std::string launcher_;
  std::string bundle_;
  bt::Keypair key_ = bt::keypair(42);
  bt::Listing listing_;
};

TEST_F(RuntimeBundleLaunch, AppRunsAgainstTheBundlesLoaderAndLibc) {
  const auto r = launch();
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto objects = parse_loaded(r.out);
  ASSERT_FALSE(objects.empty()) << r.out;

  const std::uint64_t bundle_loader = inode_of(bundle_ + "/lib" + libs_.loader);
  // The C library is the bundle's either way: found through LD_LIBRARY_PATH
  // in the mounted bundle, or through the loader's cache at the host path
  // the bundle's copy is bound over.
  const std::uint64_t bundle_libc_in_mount = inode_of(bundle_ + "/lib/libc.so.6");
  const std::uint64_t bundle_libc_bound = inode_of(bundle_ + "/lib" + libs_.libc);
  bool loader_seen = false;
  bool libc_seen = false;
  for (const Loaded& o : objects) {
    // Nothing of the host's own loader or C library is mapped.
    EXPECT_NE(o.inode, inode_of(libs_.loader)) << o.name;
    EXPECT_NE(o.inode, inode_of(libs_.libc)) << o.name;
    if (o.inode == bundle_loader) loader_seen = true;
    if (o.inode == bundle_libc_in_mount) {
      libc_seen = true;
      EXPECT_EQ(o.name, "/usr/lib/vemo-runtime/e2e/lib/libc.so.6");
    }
    if (o.inode == bundle_libc_bound) {
      libc_seen = true;
      EXPECT_EQ(o.name, libs_.libc);
    }
  }
  EXPECT_TRUE(loader_seen) << r.out;
  EXPECT_TRUE(libc_seen) << r.out << r.err;
}

TEST_F(RuntimeBundleLaunch, TamperedBundleRefusesTheLaunch) {
  vt::write_file(bundle_ + "/lib/libc.so.6", vt::read_file(libs_.libc) + "tampered");
  const auto r = launch();
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("vemo-launcher: runtime bundle at " + bundle_ +
                       " failed signature check: hash mismatch: expected " + listing_.files[2].hash),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // the app never ran
}

}  // namespace
}  // namespace vemo::launcher::bundle

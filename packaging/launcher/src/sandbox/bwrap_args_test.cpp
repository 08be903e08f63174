/*
 * Table-driven checks of the exact bubblewrap argument vectors that build_bwrap_args and its
 * helpers (granted_binds, continuity_env, network_args, effective_net_policy) produce. A Fixture
 * ties a sample manifest, empty capabilities and a fake merged-/usr host into one BwrapInputs.
 * Each golden row edits a fresh fixture before the plan is built. The expected vectors are glued
 * from fixed pieces in the order build_bwrap_args emits them: head, namespaces, payload, extra
 * environment, the fixed middle, runtime mounts, grants and extras, and last the entrypoint token.
 * Three shared constants spell out the three ways a bundle can appear under /usr/lib.
 */
#include "sandbox/bwrap_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "sandbox/network.h"
#include "sandbox/test_support.h"

namespace vemo::launcher::sandbox {
namespace {

using V = std::vector<std::string>;

// Only the id and the entrypoint are set. So by default no VEMO_APP_NAME or VEMO_APP_ICON is
// emitted, and the last token is the app dir joined with bin/notes.
manifest::Manifest sample() {
  manifest::Manifest m;
  m.id = "org.example.notes";
  m.entrypoint.bin = "bin/notes";
  return m;
}

// The fixed middle of every vector: /tmp, /proc, /dev and the system profile.
V fixed_middle(bool share_net) {
  // Follows build_bwrap_args: first the scratch /tmp, /proc and /dev mounts, then base_host_binds.
  // In base_host_binds every host path adds three tokens: the flag, the source, and the same path
  // as the destination.
  V v = {"--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"};
  for (const auto& p : system_read_paths()) v.insert(v.end(), {"--ro-bind-try", p, p});
  // Only an unrestricted policy shares the network, and only then are resolv.conf and hosts bound.
  if (share_net) {
    for (const auto& p : host_network_files()) v.insert(v.end(), {"--ro-bind-try", p, p});
  }
  for (const auto& p : gpu_device_nodes()) v.insert(v.end(), {"--dev-bind-try", p, p});
  return v;
}

// Flattens the pieces in the order given, with no separators and no deduplication, so a piece
// listed twice appears twice.
V concat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Fixture {
  manifest::Manifest m = sample();
  capabilities::ResolvedCapabilities caps;
  testing::FakeHost host = testing::FakeHost::merged_usr();
  BwrapInputs in;
  // A None policy is not unrestricted, so the default plan has no --share-net and no host network
  // files.
  Fixture() {
    in.manifest = &m;
    in.payload_root = "/opt/pkg";
    in.caps = &caps;
    in.entrypoint = m.entrypoint.bin;
    in.policy = netgate::NetPolicy{netgate::NetPolicy::None{}};
    in.host = host.view();
  }
  // Copying is refused because in.manifest and in.caps point at this fixture's own m and caps. A
  // copy would go on pointing at the original's members.
  Fixture(const Fixture&) = delete;
  // A bundle at /rt/1 (version 1.0) holding these files below lib/.
  void bundle(const std::vector<std::string>& files) {
    // Version 1.0 places the bundle at /usr/lib/vemo-runtime/1.0 and LD_LIBRARY_PATH at its lib.
    // Each file is given relative to lib, which is how bundle_loader_files finds it: host_dir/lib
    // plus the loader path without its leading slash.
    in.runtime = RuntimeMount{"/rt/1", "1.0"};
    host.dir("/rt").dir("/rt/1").dir("/rt/1/lib");
    for (const auto& f : files) {
      std::string dir = "/rt/1/lib";
      // Every parent directory is created before the file, with dir growing one part at a time.
      // For /lib/x86_64-linux-gnu/libc.so.6 the parent splits into "", "lib" and
      // "x86_64-linux-gnu"; the empty part is skipped, then /rt/1/lib/lib and
      // /rt/1/lib/lib/x86_64-linux-gnu are made.
      const std::string parent = f.substr(0, f.rfind('/'));
      for (const auto part : text::split(parent, '/')) {
        if (!part.empty()) host.dir(dir += "/" + std::string(part));
      }
      host.file("/rt/1/lib" + f);
    }
  }
};

// A host with a /usr/lib/vemo-runtime of its own: an empty file system over
// it holds the bundle.
const V kRuntimeRootOverTheHosts = {
    "--tmpfs",      "/usr/lib/vemo-runtime", "--ro-bind", "/rt/1", "/usr/lib/vemo-runtime/1.0",
    "--remount-ro", "/usr/lib/vemo-runtime"};
// A host without one, with the links made beforehand at /u: they are shown
// as /usr/lib from the descriptor they were checked on, the bundle at its
// mount point there.
const V kUsrLibFromMadeLinks = {"--ro-bind", "/usr/lib", "/run/vemo/host-usr-lib",   "--ro-bind-fd", "3", "/usr/lib",
                                "--ro-bind", "/rt/1",    "/usr/lib/vemo-runtime/1.0"};
// Without them: /usr/lib of the merged-/usr host rebuilt around the
// bundle, one link per host entry into one bind of the host's /usr/lib,
// the bundle, read-only again.
const V kUsrLibLinkedAroundTheBundle = {"--ro-bind",
                                        "/usr/lib",
                                        "/run/vemo/host-usr-lib",
                                        "--tmpfs",
                                        "/usr/lib",
                                        "--symlink",
                                        "../../run/vemo/host-usr-lib/locale",
                                        "/usr/lib/locale",
                                        "--symlink",
                                        "../../run/vemo/host-usr-lib/sendmail",
                                        "/usr/lib/sendmail",
                                        "--symlink",
                                        "../../run/vemo/host-usr-lib/x86_64-linux-gnu",
                                        "/usr/lib/x86_64-linux-gnu",
                                        "--ro-bind",
                                        "/rt/1",
                                        "/usr/lib/vemo-runtime/1.0",
                                        "--remount-ro",
                                        "/usr/lib"};

TEST(BwrapArgs, GoldenVectors) {
  // passthrough_env always starts the vector: --clearenv, then PATH set to the system path, before
  // any passed-through variable.
  const V head = {"--clearenv", "--setenv", "PATH", "/usr/local/bin:/usr/bin:/bin"};
  // Comes right after --unshare-all (and --share-net when shared): the payload is bound read-only
  // at /var/vemo-apps/ID, then the package id is set.
  const V payload = {"--die-with-parent", "--ro-bind",       "/opt/pkg",         "/var/vemo-apps/org.example.notes",
                     "--setenv",          "VEMO_PACKAGE_ID", "org.example.notes"};
  // The relative entrypoint joined with the app dir; it is always the final token.
  const std::string token = "/var/vemo-apps/org.example.notes/bin/notes";
  struct Row {
    const char* name;
    std::function<void(Fixture&)> setup;
    V expected;
  };
  const Row rows[] = {
      {"empty environment, no network", [](Fixture&) {},
       concat({head, {"--unshare-all"}, payload, fixed_middle(false), {token}})},
      {"passthrough skips empty values, keeps order",
       [](Fixture& f) {
         // TZ is empty and is dropped. The other three come out in passthrough_vars order (LANG,
         // TERM, VEMO_LOG), not in the order they were set here.
         f.in.env = {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"TZ", ""}, {"VEMO_LOG", "debug"}};
       },
       concat({head,
               {"--setenv", "LANG", "C.UTF-8", "--setenv", "TERM", "xterm", "--setenv", "VEMO_LOG", "debug"},
               {"--unshare-all"},
               payload,
               fixed_middle(false),
               {token}})},
      {"unrestricted shares the net and binds resolv.conf and hosts",
       [](Fixture& f) { f.in.policy = netgate::NetPolicy{netgate::NetPolicy::Unrestricted{}}; },
       concat({head, {"--unshare-all", "--share-net"}, payload, fixed_middle(true), {token}})},
      {"name, icon with two leading slashes",
       [](Fixture& f) {
         // The name is trimmed to Notes. The icon loses both leading slashes, so join_path keeps
         // it under the app dir; an absolute second part would otherwise stand as its own path, as
         // the absolute entrypoint row shows.
         f.m.name = "  Notes ";
         f.m.icon = "//share/icon.png";
       },
       concat({head,
               {"--unshare-all"},
               payload,
               {"--setenv", "VEMO_APP_NAME", "Notes", "--setenv", "VEMO_APP_ICON",
                "/var/vemo-apps/org.example.notes/share/icon.png"},
               fixed_middle(false),
               {token}})},
      {"absolute entrypoint is its own token", [](Fixture& f) { f.in.entrypoint = "/usr/bin/env"; },
       concat({head, {"--unshare-all"}, payload, fixed_middle(false), {"/usr/bin/env"}})},
      {"grants, participation, broker, services",
       [](Fixture& f) {
         // /dev/snd lies under /dev and gets --dev-bind-try. /devices only shares a string prefix
         // with /dev and gets a plain --bind-try. The broker descriptor is 15. Service names are
         // upper-cased letter by letter, so the hyphen stays in VEMO_SVC_SHELL-UI_FD.
         f.caps.ro = {"/srv/ro"};
         f.caps.rw = {"/dev/snd", "/devices", "/srv/rw"};
         f.caps.participation = capabilities::Participation::Author;
         f.in.broker = true;
         f.in.services = {{"shell-ui", 17}, {"identity", 31}};
       },
       concat({head,
               {"--unshare-all"},
               payload,
               fixed_middle(false),
               {"--ro-bind-try",
                "/srv/ro",
                "/srv/ro",
                "--dev-bind-try",
                "/dev/snd",
                "/dev/snd",
                "--bind-try",
                "/devices",
                "/devices",
                "--bind-try",
                "/srv/rw",
                "/srv/rw",
                "--setenv",
                "VEMO_PARTICIPATION",
                "author",
                "--setenv",
                "VEMO_IDENTITY_BROKER_FD",
                "15",
                "--setenv",
                "VEMO_SVC_SHELL-UI_FD",
                "17",
                "--setenv",
                "VEMO_SVC_IDENTITY_FD",
                "31"},
               {token}})},
      {"read-only participation hides the broker",
       [](Fixture& f) {
         // A broker is offered, but read-only participation keeps VEMO_IDENTITY_BROKER_FD out;
         // only the participation value is set.
         f.caps.participation = capabilities::Participation::ReadOnly;
         f.in.broker = true;
       },
       concat({head,
               {"--unshare-all"},
               payload,
               fixed_middle(false),
               {"--setenv", "VEMO_PARTICIPATION", "read-only"},
               {token}})},
      {"portal proxy",
       [](Fixture& f) {
         // The proxy socket is bound read-only at the sandbox socket path, and the session bus
         // address names that inner path.
         f.in.portal = PortalBind{"/run/user/1000/vemo/bus-proxy", "/run/user/1000/bus"};
       },
       concat({head,
               {"--unshare-all"},
               payload,
               fixed_middle(false),
               {"--ro-bind", "/run/user/1000/vemo/bus-proxy", "/run/user/1000/bus", "--setenv",
                "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
               {token}})},
      // The bundle follows the profile, whose /usr/lib would hide it; the
      // loader goes where /lib64/ld-linux-x86-64.so.2 leads in the sandbox.
      // The host's own system bundle of that version stays out of sight.
      {"hardening comes right before the runtime, which follows the profile",
       [](Fixture& f) {
         // The host has its own /usr/lib/vemo-runtime, so the tmpfs-over-runtime-root branch is
         // taken. hardening_args runs before LD_LIBRARY_PATH is set. The loader named at /lib64 is
         // bound where that path resolves inside the sandbox.
         f.in.hardening = {std::nullopt, true};
         f.bundle({"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/libc.so.6"});
         f.host.dir("/usr/lib/vemo-runtime").dir("/usr/lib/vemo-runtime/1.0");
       },
       concat({head,
               {"--unshare-all"},
               payload,
               {"--setenv", "GLIBC_TUNABLES", "glibc.cpu.hwcaps=SHSTK", "--setenv", "LD_LIBRARY_PATH",
                "/usr/lib/vemo-runtime/1.0/lib"},
               fixed_middle(false),
               kRuntimeRootOverTheHosts,
               {"--ro-bind", "/rt/1/lib/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                "--ro-bind", "/rt/1/lib/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
               {token}})},
      // The loader's files go where their paths lead, through the links
      // too: a host link into /usr/lib leads into the bind of the host's.
      {"the runtime on a host without a /usr/lib/vemo-runtime",
       [](Fixture& f) {
         // With no runtime root and no prepared links, /usr/lib is rebuilt from symlinks.
         // /usr/lib64/libm.so.6 leads into /usr/lib/x86_64-linux-gnu, which in the sandbox is a
         // link into the host bind. So the file is bound at
         // /run/vemo/host-usr-lib/x86_64-linux-gnu/libm.so.6.
         f.bundle({"/lib64/ld-linux-x86-64.so.2", "/usr/lib64/libm.so.6"});
         f.host.link("/usr/lib64/libm.so.6", "../lib/x86_64-linux-gnu/libm.so.6");
         // The link's target must exist as a host file, or runtime_binds refuses the plan with
         // NoHostFile.
         f.host.file("/usr/lib/x86_64-linux-gnu/libm.so.6");
       },
       concat({head,
               {"--unshare-all"},
               payload,
               {"--setenv", "LD_LIBRARY_PATH", "/usr/lib/vemo-runtime/1.0/lib"},
               fixed_middle(false),
               kUsrLibLinkedAroundTheBundle,
               {"--ro-bind", "/rt/1/lib/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
                "--ro-bind", "/rt/1/lib/usr/lib64/libm.so.6", "/run/vemo/host-usr-lib/x86_64-linux-gnu/libm.so.6"},
               {token}})},
      {"the runtime on a host without a /usr/lib/vemo-runtime, with links made beforehand",
       [](Fixture& f) {
         f.bundle({"/lib64/ld-linux-x86-64.so.2"});
         // The held descriptor becomes --ro-bind-fd 3 over /usr/lib, and /u is where the launcher
         // read that directory.
         f.in.runtime->usr_lib_links = UsrLibLinks{testing::held_fd(), "/u"};
         // /u is laid out as a prepared links directory: the empty version directory, plus one
         // relative link per host /usr/lib entry.
         f.host.dir("/u").dir("/u/vemo-runtime").dir("/u/vemo-runtime/1.0");
         for (const std::string name : {"locale", "sendmail", "x86_64-linux-gnu"}) {
           f.host.link("/u/" + name, "../../run/vemo/host-usr-lib/" + name);
         }
       },
       concat({head,
               {"--unshare-all"},
               payload,
               {"--setenv", "LD_LIBRARY_PATH", "/usr/lib/vemo-runtime/1.0/lib"},
               fixed_middle(false),
               kUsrLibFromMadeLinks,
               {"--ro-bind", "/rt/1/lib/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"},
               {token}})},
      {"invalid UTF-8 in a path becomes U+FFFD", [](Fixture& f) { f.in.payload_root = "/opt/\xff"; },
       [&] {
         V v = concat({head, {"--unshare-all"}, payload, fixed_middle(false), {token}});
         // Index 7 is the payload source, after the four head tokens, --unshare-all,
         // --die-with-parent and --ro-bind. The invalid byte becomes the replacement character
         // named in the row.
         v[7] = "/opt/\xef\xbf\xbd";
         return v;
       }()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fixture for each row, so one row's setup never leaks into the next.
    Fixture f;
    r.setup(f);
    auto plan = build_bwrap_args(f.in);
    // Stops this row before a failed plan is dereferenced, and prints its error message instead.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->bwrap_args(), r.expected);
  }
}

// bubblewrap takes at most 9000 arguments and each mount costs it more the
// more there are: a bundle adds the same few arguments however many entries
// the host's /usr/lib holds, so that it never eats the room of the user's
// grants.
TEST(BwrapArgs, ABundleAddsAsManyArgumentsOnAFullHostAsOnABareOne) {
  struct Row {
    const char* name;
    int extra_entries;
    bool runtime_root;  // the host has a /usr/lib/vemo-runtime
    // The runtime mounts alone, without the LD_LIBRARY_PATH setenv and the two loader binds that
    // the final check counts separately.
    std::size_t added;  // besides the library path and the two files bound over the host's
  };
  // The file system over the host's runtime directory, the bundle, read-only
  // again; or the bind of the host's /usr/lib, the links over it, the bundle.
  const Row rows[] = {
      {"the merged-/usr host with a runtime directory", 0, true, 2 + 3 + 2},
      {"with 600 entries more in /usr/lib", 600, true, 2 + 3 + 2},
      {"the merged-/usr host without one, links made beforehand", 0, false, 3 + 3 + 3},
      {"with 600 entries more in /usr/lib", 600, false, 3 + 3 + 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto args = [&](bool with_bundle) {
      Fixture f;
      if (r.runtime_root) f.host.dir("/usr/lib/vemo-runtime");
      // The extra entries go into the host /usr/lib of both runs, so the bundle is the only
      // difference between them.
      for (int i = 0; i < r.extra_entries; ++i) f.host.dir("/usr/lib/entry-" + std::to_string(i));
      if (with_bundle) {
        f.bundle({"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/libc.so.6"});
        if (!r.runtime_root) f.in.runtime->usr_lib_links = UsrLibLinks{testing::held_fd(), "/u"};
      }
      auto plan = build_bwrap_args(f.in);
      EXPECT_TRUE(plan) << plan.error().message();
      // A failed plan counts as 0 so that the subtraction still runs; the EXPECT above already
      // records the failure.
      return plan ? plan->bwrap_args().size() : 0;
    };
    // 3 tokens for the LD_LIBRARY_PATH setenv, the row's runtime mounts, and 2 * 3 for the two
    // loader files bound over the host's. The 600 extra entries must change none of these.
    EXPECT_EQ(args(true) - args(false), 3 + r.added + 2 * 3);
  }
}

// A file of the bundle must have a host file to go over, or the app would
// run on the host's copy.
TEST(BwrapArgs, ABundleThatCannotBeShownAsVerifiedRefusesThePlan) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::function<void(testing::FakeHost&)> host;
    std::string message;
  };
  const Row rows[] = {
      {"a C library where the host has none",
       {"/lib64/libc.so.6"},
       [](testing::FakeHost&) {},
       "its lib/lib64/libc.so.6 replaces /lib64/libc.so.6, and this host has no such file to bind it over"},
      {"a link to nothing",
       {"/usr/lib64/libm.so.6"},
       [](testing::FakeHost& h) { h.link("/usr/lib64/libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6"); },
       "its lib/usr/lib64/libm.so.6 replaces /usr/lib64/libm.so.6, which inside the sandbox is "
       "/lib/x86_64-linux-gnu/libm.so.6, and this host has no such file to bind it over"},
      {"no /usr/lib to rebuild",
       {},
       [](testing::FakeHost& h) { h.file("/usr/lib"); },
       "listing /usr/lib to show the bundle in it: No such file or directory (os error 2)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    // bundle sets no usr_lib_links, and the fake host has no /usr/lib/vemo-runtime directory, so
    // each row goes through the branch that lists /usr/lib. The third row turns /usr/lib into a
    // file, so that listing fails before any loader file is looked at.
    f.bundle(r.files);
    r.host(f.host);
    const auto plan = build_bwrap_args(f.in);
    ASSERT_FALSE(plan.has_value());
    // The message names the bundle file and the path it replaces, and, when that path is a link,
    // where it leads inside the sandbox.
    EXPECT_EQ(plan.error().message(), r.message);
  }
}

// A grant that another grant with the same or a wider right covers would
// bind what that grant already shows (the read-only binds all come before
// the writable ones, so a writable parent hides a read-only child anyway):
// it adds no bind and no rule. Everything else stays as it was.
TEST(BwrapArgs, CoveredGrantsAddNoBind) {
  struct Row {
    const char* name;
    V ro, rw;
    V binds;  // the granted binds, as triples
    std::vector<std::pair<Access, std::string>> rules;
  };
  // In order: a read-only child of a read-only grant, a read-only child of a writable grant and a
  // writable child of a writable grant are dropped. A writable child of a read-only grant stays.
  // /a and /a/ cover each other, and the one bound first stays. /a/ is keyed as /a and covers
  // /a/b. /ab and //a are other paths.
  const Row rows[] = {
      {"read under read", {"/a", "/a/b"}, {}, {"--ro-bind-try", "/a", "/a"}, {{Access::Read, "/a"}}},
      {"read under write", {"/a/b"}, {"/a"}, {"--bind-try", "/a", "/a"}, {{Access::ReadWrite, "/a"}}},
      {"write under write", {}, {"/a", "/a/b/c"}, {"--bind-try", "/a", "/a"}, {{Access::ReadWrite, "/a"}}},
      {"write under read stays",
       {"/a"},
       {"/a/b"},
       {"--ro-bind-try", "/a", "/a", "--bind-try", "/a/b", "/a/b"},
       {{Access::Read, "/a"}, {Access::ReadWrite, "/a/b"}}},
      {"a longer name is not below",
       {"/a", "/ab"},
       {},
       {"--ro-bind-try", "/a", "/a", "--ro-bind-try", "/ab", "/ab"},
       {{Access::Read, "/a"}, {Access::Read, "/ab"}}},
      {"one path twice, with a trailing slash: the first stays",
       {"/a", "/a/"},
       {},
       {"--ro-bind-try", "/a", "/a"},
       {{Access::Read, "/a"}}},
      {"a trailing slash covers the children",
       {"/a/", "/a/b"},
       {},
       {"--ro-bind-try", "/a/", "/a/"},
       {{Access::Read, "/a/"}}},
      {"a doubled slash is another path",
       {"/a", "//a"},
       {},
       {"--ro-bind-try", "/a", "/a", "--ro-bind-try", "//a", "//a"},
       {{Access::Read, "/a"}, {Access::Read, "//a"}}},
      {"a device node under a granted /dev",
       {},
       {"/dev", "/dev/snd"},
       {"--dev-bind-try", "/dev", "/dev"},
       {{Access::ReadWrite, "/dev"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capabilities::ResolvedCapabilities caps;
    caps.ro = row.ro;
    caps.rw = row.rw;
    LaunchPlan plan;
    // granted_binds runs alone on an empty plan, so the vector holds only the grant binds plus the
    // entrypoint. Each expected bind comes with one rule, and a covered grant adds neither.
    granted_binds(plan, caps);
    plan.set_entrypoint("app");
    V want = row.binds;
    want.push_back("app");
    EXPECT_EQ(plan.bwrap_args(), want);
    std::vector<std::pair<Access, std::string>> rules;
    for (const Rule& r : plan.rules()) rules.emplace_back(r.access, r.path);
    EXPECT_EQ(rules, row.rules);
  }
}

// A granted path the launcher opened and checked is bound from that
// descriptor, handed to bubblewrap alone; the other grants by their paths.
TEST(BwrapArgs, AHeldGrantIsBoundFromItsDescriptor) {
  // Two separate held descriptors; each row binds at most one, so it is always passed as
  // descriptor 3, kHeldFdFirst.
  const HeldFd share = testing::held_fd();
  const HeldFd dev = testing::held_fd();
  struct Row {
    const char* name;
    V ro, rw;
    std::vector<HeldPath> held;
    V binds;
    std::vector<PassedFd> fds;
  };
  // A held read-only grant uses --ro-bind-fd. A held writable grant under /dev uses --dev-bind
  // from /proc/self/fd/3, with no -try form. A held path that matches no grant passes no
  // descriptor.
  const Row rows[] = {
      {"read-only, beside another grant",
       {"/srv/share", "/srv/other"},
       {},
       {{"/srv/share", share}},
       {"--ro-bind-fd", "3", "/srv/share", "--ro-bind-try", "/srv/other", "/srv/other"},
       {{share->get(), kHeldFdFirst, false}}},
      {"writable, under /dev",
       {},
       {"/dev/snd"},
       {{"/dev/snd", dev}},
       {"--dev-bind", "/proc/self/fd/3", "/dev/snd"},
       {{dev->get(), kHeldFdFirst, false}}},
      {"held but not granted",
       {"/srv/other"},
       {},
       {{"/srv/share", share}},
       {"--ro-bind-try", "/srv/other", "/srv/other"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capabilities::ResolvedCapabilities caps;
    caps.ro = row.ro;
    caps.rw = row.rw;
    LaunchPlan plan;
    granted_binds(plan, caps, row.held);
    plan.set_entrypoint("app");
    V want = row.binds;
    want.push_back("app");
    EXPECT_EQ(plan.bwrap_args(), want);
    EXPECT_EQ(plan.fds(), row.fds);
    // Held descriptors are passed, not kept: kept_fds stays empty in every row.
    EXPECT_TRUE(plan.kept_fds().empty());
  }
}

TEST(BwrapArgs, ContinuityValues) {
  struct Row {
    const char* name;
    env::Env env;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // 65536 is the longest value plain_value accepts, so hex64k passes and one more character fails.
  const std::string hex64k(65536, 'a');
  // The schema is parsed only to check the range 1 to 65535, and the original text is emitted, so
  // 007 passes as 007. 0 and 000 parse to 0 and are dropped, 65536 is out of range, and +1 fails
  // the digit check. The instance allows at most 32 digits.
  const Row rows[] = {
      {"schema zero", {{"VEMO_CONTINUITY_RESUME_SCHEMA", "0"}}, {}},
      {"schema zeros", {{"VEMO_CONTINUITY_RESUME_SCHEMA", "000"}}, {}},
      {"schema 65536", {{"VEMO_CONTINUITY_RESUME_SCHEMA", "65536"}}, {}},
      {"schema plus", {{"VEMO_CONTINUITY_RESUME_SCHEMA", "+1"}}, {}},
      {"schema max", {{"VEMO_CONTINUITY_RESUME_SCHEMA", "65535"}}, {{"VEMO_CONTINUITY_RESUME_SCHEMA", "65535"}}},
      {"schema leading zeros kept",
       {{"VEMO_CONTINUITY_RESUME_SCHEMA", "007"}},
       {{"VEMO_CONTINUITY_RESUME_SCHEMA", "007"}}},
      {"instance 33 digits", {{"VEMO_CONTINUITY_INSTANCE", std::string(33, '1')}}, {}},
      {"instance with a letter", {{"VEMO_CONTINUITY_INSTANCE", "12a"}}, {}},
      {"instance 32 digits",
       {{"VEMO_CONTINUITY_INSTANCE", std::string(32, '9')}},
       {{"VEMO_CONTINUITY_INSTANCE", std::string(32, '9')}}},
      {"hex either case", {{"VEMO_CONTINUITY_RESUME_HEX", "aB09"}}, {{"VEMO_CONTINUITY_RESUME_HEX", "aB09"}}},
      {"hex 65536", {{"VEMO_CONTINUITY_RESUME_HEX", hex64k}}, {{"VEMO_CONTINUITY_RESUME_HEX", hex64k}}},
      {"hex 65537", {{"VEMO_CONTINUITY_RESUME_HEX", hex64k + "a"}}, {}},
      {"hex not hex", {{"VEMO_CONTINUITY_RESUME_HEX", "xyz"}}, {}},
      {"all three in order",
       {{"VEMO_CONTINUITY_RESUME_HEX", "ff"},
        {"VEMO_CONTINUITY_INSTANCE", "1"},
        {"VEMO_CONTINUITY_RESUME_SCHEMA", "2"}},
       {{"VEMO_CONTINUITY_INSTANCE", "1"},
        {"VEMO_CONTINUITY_RESUME_SCHEMA", "2"},
        {"VEMO_CONTINUITY_RESUME_HEX", "ff"}}},
  };
  // The last row shows the output order is fixed, instance then schema then hex, whatever order
  // the environment holds.
  for (const auto& r : rows) EXPECT_EQ(continuity_env(r.env), r.expected) << r.name;
}

TEST(NetworkArgs, TwentyFourArgumentsForTheGate) {
  LaunchPlan plan;
  // Twenty-four tokens come before the entrypoint: one three-token --bind of the gate socket and
  // seven three-token setenvs. Port 9050 fills every proxy variable in both letter cases, and
  // ALL_PROXY uses socks5h.
  network_args(plan, "/run/user/1/vemo/net/gate-1.sock", "/run/vemo/net/gate.sock", 9050);
  plan.set_entrypoint("/app");
  EXPECT_EQ(plan.bwrap_args(), (V{"--bind",
                                  "/run/user/1/vemo/net/gate-1.sock",
                                  "/run/vemo/net/gate.sock",
                                  "--setenv",
                                  "HTTP_PROXY",
                                  "http://127.0.0.1:9050",
                                  "--setenv",
                                  "http_proxy",
                                  "http://127.0.0.1:9050",
                                  "--setenv",
                                  "HTTPS_PROXY",
                                  "http://127.0.0.1:9050",
                                  "--setenv",
                                  "https_proxy",
                                  "http://127.0.0.1:9050",
                                  "--setenv",
                                  "ALL_PROXY",
                                  "socks5h://127.0.0.1:9050",
                                  "--setenv",
                                  "all_proxy",
                                  "socks5h://127.0.0.1:9050",
                                  "--setenv",
                                  "VEMO_NET_GATE",
                                  "/run/vemo/net/gate.sock",
                                  "/app"}));
}

TEST(EffectiveNetPolicy, GateOffOverridesOnlyAHostList) {
  manifest::Manifest m = sample();
  m.sandbox.net.mode = "allowlist";
  // An allowlist with hosts is the case that the gate switch can lift to unrestricted.
  m.sandbox.net.hosts = {"api.example.org"};
  capabilities::ResolvedCapabilities caps;
  struct Row {
    const char* name;
    env::Env env;
    bool unrestricted;
  };
  // Only the exact value off lifts it; OFF, and off with a trailing blank, leave the allowlist in
  // place.
  const Row rows[] = {
      {"unset", {}, false},
      {"off", {{"VEMO_LAUNCHER_NET_GATE", "off"}}, true},
      {"OFF", {{"VEMO_LAUNCHER_NET_GATE", "OFF"}}, false},
      {"off with a blank", {{"VEMO_LAUNCHER_NET_GATE", "off "}}, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(effective_net_policy(m, caps, r.env).is_unrestricted(), r.unrestricted) << r.name;
  }
  // A manifest with networking off stays at none, even with the gate switch off.
  m.sandbox.net.mode = "off";
  EXPECT_TRUE(effective_net_policy(m, caps, {{"VEMO_LAUNCHER_NET_GATE", "off"}}).is_none());
}

}  // namespace
}  // namespace vemo::launcher::sandbox

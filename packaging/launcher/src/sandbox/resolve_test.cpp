/*
 * Checks resolve_in_sandbox against hosts made of tables. Each row builds a host, either
 * merged-/usr or a classic layout with its own /lib64. It builds a plan of /proc and the base host
 * binds, plus any mounts of its own. It then compares the resolved sandbox path and whether a host
 * file lies there. The rows cover host links, the plan's own links, -try binds of missing sources,
 * later mounts hiding earlier ones, dot-dot, and a loop of links.
 */
#include "sandbox/resolve.h"

#include <gtest/gtest.h>

#include <functional>

#include "sandbox/bwrap_args.h"
#include "sandbox/test_support.h"

namespace vemo::launcher::sandbox {

// Lets gtest print a SandboxPath in a failure message as its path and whether a host file is there
// to bind over.
void PrintTo(const SandboxPath& p, std::ostream* os) { *os << p.path << (p.host_file ? " (a host file)" : " (none)"); }

namespace {

TEST(ResolveInSandbox, ThroughTheSystemProfile) {
  struct Row {
    const char* name;
    std::function<testing::FakeHost()> host;
    std::function<void(LaunchPlan&)> more;  // after the profile
    std::string path;
    SandboxPath expected;
  };
  const auto merged = [] { return testing::FakeHost::merged_usr(); };
  // /lib64 a directory of its own holding the loader itself.
  const auto classic = [] {
    testing::FakeHost h;
    h.dir("/lib64").file("/lib64/ld-linux-x86-64.so.2").dir("/lib").dir("/lib/x86_64-linux-gnu");
    h.file("/lib/x86_64-linux-gnu/libc.so.6").dir("/usr").dir("/usr/lib");
    return h;
  };
  const auto nothing = [](LaunchPlan&) {};
  const Row rows[] = {
      {"the loader through two links",
       merged,
       nothing,
       "/lib64/ld-linux-x86-64.so.2",
       {"/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true}},
      {"the same loader by its /usr/lib64 name",
       merged,
       nothing,
       "/usr/lib64/ld-linux-x86-64.so.2",
       {"/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true}},
      // In the sandbox /lib is a directory: the bind of the host's /usr/lib.
      {"the C library below a linked /lib",
       merged,
       nothing,
       "/lib/x86_64-linux-gnu/libc.so.6",
       {"/lib/x86_64-linux-gnu/libc.so.6", true}},
      {"a file the host lacks", merged, nothing, "/lib64/libc.so.6", {"/lib64/libc.so.6", false}},
      {"a directory is no file", merged, nothing, "/lib/x86_64-linux-gnu", {"/lib/x86_64-linux-gnu", false}},
      {"dot-dot inside",
       merged,
       nothing,
       "/lib64/../lib/x86_64-linux-gnu/libc.so.6",
       {"/lib/x86_64-linux-gnu/libc.so.6", true}},
      {"outside every mount", merged, nothing, "/opt/lib/libc.so.6", {"/opt/lib/libc.so.6", false}},
      {"a file of its own on a classic host",
       classic,
       nothing,
       "/lib64/ld-linux-x86-64.so.2",
       {"/lib64/ld-linux-x86-64.so.2", true}},
      // The profile binds /usr/lib64 with -try: on this host it is not bound.
      {"a -try bind of a path the host lacks",
       classic,
       nothing,
       "/usr/lib64/ld-linux-x86-64.so.2",
       {"/usr/lib64/ld-linux-x86-64.so.2", false}},
      {"a later mount hides what was there",
       merged,
       [](LaunchPlan& p) {
         // A tmpfs made over the loader's directory. The walk still follows the host links to that
         // path, but the tmpfs holds nothing the plan put there, so no host file is found.
         p.mount({MountKind::Tmpfs, "", "/lib/x86_64-linux-gnu", Access::None, RuleGroup::System});
       },
       "/lib64/ld-linux-x86-64.so.2",
       {"/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", false}},
      {"a link the plan makes",
       merged,
       [](LaunchPlan& p) {
         // The plan's own link is followed from the sandbox's root. That lands /opt/lib/libc.so.6
         // under the bound /lib.
         p.mount({MountKind::Symlink, "/lib/x86_64-linux-gnu", "/opt/lib", Access::None});
       },
       "/opt/lib/libc.so.6",
       {"/lib/x86_64-linux-gnu/libc.so.6", true}},
      {"a loop of links",
       [] {
         // Two relative links that name each other. Once the walk exceeds its link limit, it gives
         // back the path as asked, with no host file.
         testing::FakeHost h = testing::FakeHost::merged_usr();
         h.link("/usr/lib64/a", "b").link("/usr/lib64/b", "a");
         return h;
       },
       nothing,
       "/lib64/a",
       {"/lib64/a", false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh host for each row. The view's functions point back at this object, so it must
    // outlive the call below.
    const testing::FakeHost host = r.host();
    LaunchPlan plan;
    plan.mount({MountKind::Proc, "", "/proc", Access::Read, RuleGroup::Scratch});
    base_host_binds(plan, false);
    // The row's mounts come after the profile's. The last mount covering a path is the one that
    // shows it, so these can hide what the profile put there.
    r.more(plan);
    EXPECT_EQ(resolve_in_sandbox(plan, r.path, host.view()), r.expected);
  }
}

}  // namespace
}  // namespace vemo::launcher::sandbox

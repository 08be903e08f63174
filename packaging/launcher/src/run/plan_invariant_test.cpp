// What the app sees and what Landlock lets it use, read back from the
// rendered command line of whole launch plans: every mount the app needs is
// covered by an exec-stage rule (a writable one by a writable rule), every
// rule names something the command line mounts, and no mount a rule names is
// hidden by a later mount above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "run/argv.h"
#include "sandbox/test_support.h"

namespace vemo::launcher::run {
namespace {

// One mount or link read from the bubblewrap part of the command line, kept in command-line order;
// `writable` starts from the option and is cleared by a later "--remount-ro" of the same path.
struct Mounted {
  std::string option;
  std::string dest;
  bool writable;
  std::string link;    // for "--symlink": where the link leads, from its directory
  std::string source;  // for a bind: the host path
};

// The mounts in command-line order, plus the paths of the exec stage's "--ro" and "--rw" Landlock
// rules.
struct Parsed {
  std::vector<Mounted> mounts;
  std::vector<std::string> ro;
  std::vector<std::string> rw;
};

// Reads bubblewrap's options up to the exec stage's command, then the
// stage's own options up to "--".
Parsed parse(const sandbox::Argv& argv) {
  // How many operands follow each bubblewrap option. The first word not in this table ends the
  // bubblewrap part, so an option the plan emits but this table lacks stops parsing early and
  // fails the exec-stage check below.
  static const std::map<std::string, int> arity = {
      {"--clearenv", 0}, {"--unshare-all", 0}, {"--share-net", 0},   {"--die-with-parent", 0}, {"--unsetenv", 1},
      {"--tmpfs", 1},    {"--proc", 1},        {"--dev", 1},         {"--remount-ro", 1},      {"--setenv", 2},
      {"--ro-bind", 2},  {"--bind", 2},        {"--ro-bind-try", 2}, {"--bind-try", 2},        {"--dev-bind-try", 2},
      {"--symlink", 2},  {"--dev-bind", 2},    {"--ro-bind-fd", 2}};
  // Options that put something at a path: the destination is always the last operand, and only
  // two-operand options have a source. For example, "--ro-bind /usr /usr" gives source "/usr" and
  // dest "/usr", while "--tmpfs /tmp" gives dest "/tmp" and no source.
  static const std::set<std::string> mounting = {"--ro-bind", "--bind", "--ro-bind-try", "--bind-try", "--dev-bind-try",
                                                 "--tmpfs",   "--proc", "--dev",         "--dev-bind", "--ro-bind-fd"};
  // The read-only binds and "--proc" are left out, so their mounts need only a rule of either
  // kind.
  static const std::set<std::string> writable = {"--bind",  "--bind-try", "--dev-bind-try",
                                                 "--tmpfs", "--dev",      "--dev-bind"};
  Parsed p;
  std::size_t i = 0;
  for (; i < argv.size(); ++i) {
    const auto it = arity.find(argv[i]);
    if (it == arity.end()) break;
    if (mounting.contains(argv[i])) {
      p.mounts.push_back(
          {argv[i], argv[i + it->second], writable.contains(argv[i]), "", it->second == 2 ? argv[i + 1] : ""});
    }
    // "--symlink TARGET DEST" is not in `mounting`, so it is recorded only here: its dest is the
    // second operand, its target goes in `link`, and it is never writable and has no source.
    if (argv[i] == "--symlink") p.mounts.push_back({argv[i], argv[i + 2], false, argv[i + 1], ""});
    if (argv[i] == "--remount-ro") {
      // The search runs backwards, so the remount applies only to the latest mount at exactly that
      // path; "--tmpfs /x ... --remount-ro /x" makes that tmpfs read-only.
      for (auto m = p.mounts.rbegin(); m != p.mounts.rend(); ++m) {
        if (m->dest == argv[i + 1]) {
          m->writable = false;
          break;
        }
      }
    }
    // Skips the operands; the loop's own increment then moves to the next option.
    i += it->second;
  }
  // The first unknown word must be the exec stage's path, followed by its mode. Otherwise the test
  // fails, and the parse returns with no rules.
  if (i + 1 >= argv.size() || argv[i] != sandbox::kExecStagePath || argv[i + 1] != sandbox::kExecStageMode) {
    ADD_FAILURE() << "no exec stage after the bubblewrap options";
    return p;
  }
  // The stage's options end at "--", where the app's command begins. "--keep-fd", "--net-gate" and
  // "--net-gate-port" each skip one operand; any other word is skipped alone.
  for (i += 2; i < argv.size() && argv[i] != "--"; ++i) {
    const std::string& opt = argv[i];
    if (opt == "--ro") {
      p.ro.push_back(argv[++i]);
    } else if (opt == "--rw") {
      p.rw.push_back(argv[++i]);
    } else if (opt == "--keep-fd" || opt == "--net-gate" || opt == "--net-gate-port") {
      ++i;
    }
  }
  return p;
}

// Where a link at `dest` leads, as a path from the root (lexically).
std::string link_leads_to(const std::string& dest, const std::string& target) {
  std::vector<std::string> parts;
  // A relative target is resolved from the link's directory, and ".." at the root stays at the
  // root. So "/a/b/c" with "../d" gives "/a/b/../d", which is "/a/d", and "/a" with "../../x"
  // gives "/x".
  const std::string whole = target.starts_with('/') ? target : dest.substr(0, dest.rfind('/')) + "/" + target;
  for (const auto part : text::split(whole, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// True when some rule covers the path by capabilities::path_covers, with the rule given first; an
// empty rule list covers nothing.
bool covered(const std::vector<std::string>& rules, const std::string& path) {
  return std::ranges::any_of(rules, [&](const std::string& r) { return capabilities::path_covers(r, path); });
}

// A baseline launch: a merged-/usr fake host, a manifest with a GUI and a CLI binary, Landlock on
// and no network. Each row changes it before the plan is built.
struct Launch {
  sandbox::testing::FakeHost host = sandbox::testing::FakeHost::merged_usr();
  manifest::Manifest manifest;
  capabilities::ResolvedCapabilities caps;
  LaunchRequest request;
  PlanInputs in;
  Launch() {
    manifest.id = "org.example.app";
    manifest.entrypoint.bin = "bin/app";
    manifest.entrypoint.cli_bin = "bin/app-cli";
    request.landlock = true;
    request.launcher_exe = "/usr/bin/vemo-launcher";
    in.base.payload_root = "/opt/pkg";
    in.base.policy = netgate::NetPolicy{netgate::NetPolicy::None{}};
    in.base.host = host.view();
    in.host_app_dir = "/home/u/.local/share/vemo-rooms/personal/org.example.app";
    in.app_id = manifest.id;
    in.real_uid = 1000;
  }
};

TEST(LaunchPlanInvariant, EveryMountHasItsRuleAndEveryRuleItsMount) {
  struct Row {
    const char* name;
    std::function<void(Launch&)> setup;
  };
  // Each row turns on one feature of the plan, so every invariant below is checked against the
  // mounts and rules that feature adds.
  const Row rows[] = {
      {"network off", [](Launch&) {}},
      {"host list through the gate",
       [](Launch& l) {
         l.in.base.policy = netgate::NetPolicy{netgate::NetPolicy::Hosts{{"api.example.org"}}};
         l.in.gate = GateEndpoint{"/run/user/1000/vemo/net/7.sock"};
       }},
      {"full network", [](Launch& l) { l.in.base.policy = netgate::NetPolicy{netgate::NetPolicy::Unrestricted{}}; }},
      {"services and the identity broker",
       [](Launch& l) {
         l.in.base.services = {{"shell-ui", 17}, {"identity", 31}};
         l.in.base.broker = true;
         l.in.fds = {{40, 16, false}, {41, 17, true}, {42, 31, true}, {43, 15, true}};
       }},
      {"workspace",
       [](Launch& l) {
         l.request.workspace_id = "room-7";
         l.caps.participation = capabilities::Participation::ReadOnly;
       }},
      {"grants",
       [](Launch& l) {
         l.caps.ro = {"/srv/ro", "/home/u/Documents"};
         l.caps.rw = {"/srv/rw", "/dev/snd"};
       }},
      {"portal",
       [](Launch& l) {
         l.in.base.portal = sandbox::PortalBind{"/run/user/1000/vemo/bus", "/run/user/1000/bus"};
       }},
      {"wayland", [](Launch& l) { l.request.wayland_socket = "/run/user/1000/wayland-1"; }},
      {"render node",
       [](Launch& l) {
         l.in.gpu = gpu::GpuPlan{"/dev/dri/renderD128",
                                 "amdgpu",
                                 "/usr/share/glvnd/egl_vendor.d/50_mesa.json",
                                 "/usr/share/vulkan/icd.d/radeon_icd.x86_64.json",
                                 {},
                                 true,
                                 sandbox::testing::held_fd()};
       }},
      {"a granted path held open",
       [](Launch& l) {
         l.caps.ro = {"/srv/share"};
         l.in.base.held = {{"/srv/share", sandbox::testing::held_fd()}};
       }},
      {"the file explorer's projection",
       [](Launch& l) {
         l.in.app_id = "dev.vemo.file-explorer";
         l.request.trusted_identities = "/home/u/.local/share/vemo/identities/trusted.json";
       }},
      {"minimal libs",
       [](Launch& l) {
         l.request.minimal_libs = true;
         // The fake host now reports every path as existing, with kind Other, whatever the
         // merged-/usr host holds.
         l.in.base.host.exists = [](const std::string&) { return true; };
         l.in.base.host.kind = [](const std::string&) { return sandbox::EntryKind::Other; };
       }},
      {"a CLI command",
       [](Launch& l) {
         l.request.mode.v = LaunchMode::Cli{"export", {"--all"}};
       }},
      {"a runtime bundle, the host with a /usr/lib/vemo-runtime",
       [](Launch& l) {
         // Three runtime rows: the host has /usr/lib/vemo-runtime; the host lacks it but has a
         // prepared links directory; or it lacks it and has nothing prepared. The chain of home
         // directories gives the bundle path existing parents on the fake host.
         l.host.dir("/usr/lib/vemo-runtime").dir("/usr/lib/vemo-runtime/1.0");
         const std::string b = "/home/u/.local/share/vemo-runtime/1.0";
         l.in.base.runtime = sandbox::RuntimeMount{b, "1.0"};
         for (const std::string d :
              {"/home", "/home/u", "/home/u/.local", "/home/u/.local/share", "/home/u/.local/share/vemo-runtime"}) {
           l.host.dir(d);
         }
         l.host.dir(b).dir(b + "/lib").dir(b + "/lib/lib64");
         l.host.file(b + "/lib/lib64/ld-linux-x86-64.so.2");
       }},
      {"a runtime bundle, the host without a /usr/lib/vemo-runtime, links made beforehand",
       [](Launch& l) {
         const std::string b = "/home/u/.local/share/vemo-runtime/1.0";
         const std::string u = "/run/user/1000/vemo/usr-lib/k";
         l.in.base.runtime = sandbox::RuntimeMount{b, "1.0", sandbox::UsrLibLinks{sandbox::testing::held_fd(), u}};
         for (const std::string d :
              {"/home", "/home/u", "/home/u/.local", "/home/u/.local/share", "/home/u/.local/share/vemo-runtime",
               "/run", "/run/user", "/run/user/1000", "/run/user/1000/vemo", "/run/user/1000/vemo/usr-lib"}) {
           l.host.dir(d);
         }
         l.host.dir(u).dir(u + "/vemo-runtime").dir(u + "/vemo-runtime/1.0");
         for (const std::string name : {"locale", "sendmail", "x86_64-linux-gnu"}) {
           // Relative host links into "../../run/vemo/host-usr-lib". The hiding check follows
           // links like these through read_link and link_leads_to.
           l.host.link(u + "/" + name, "../../run/vemo/host-usr-lib/" + name);
         }
         l.host.dir(b).dir(b + "/lib").dir(b + "/lib/lib64");
         l.host.file(b + "/lib/lib64/ld-linux-x86-64.so.2");
       }},
      {"a runtime bundle, the host without a /usr/lib/vemo-runtime",
       [](Launch& l) {
         const std::string b = "/home/u/.local/share/vemo-runtime/1.0";
         l.in.base.runtime = sandbox::RuntimeMount{b, "1.0"};
         for (const std::string d :
              {"/home", "/home/u", "/home/u/.local", "/home/u/.local/share", "/home/u/.local/share/vemo-runtime"}) {
           l.host.dir(d);
         }
         l.host.dir(b).dir(b + "/lib").dir(b + "/lib/lib64").dir(b + "/lib/lib").dir(b + "/lib/lib/x86_64-linux-gnu");
         l.host.file(b + "/lib/lib64/ld-linux-x86-64.so.2").file(b + "/lib/lib/x86_64-linux-gnu/libc.so.6");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Launch l;
    row.setup(l);
    // Set after the row's setup, on a Launch that stays in place until the plan is built.
    l.in.base.manifest = &l.manifest;
    l.in.base.caps = &l.caps;
    auto built = build_launch_plan(l.in, l.request);
    ASSERT_TRUE(built) << built.error().message();
    Parsed p = parse(built->plan.bwrap_args());
    // A held bind's source is a descriptor number: what it shows is read
    // where the launcher reads it.
    for (Mounted& m : p.mounts) {
      for (const sandbox::Op& op : built->plan.ops()) {
        const auto* held = std::get_if<sandbox::Mount>(&op);
        if (m.option == "--ro-bind-fd" && held != nullptr && held->kind == sandbox::MountKind::RoBindFd &&
            held->source == m.source && held->dest == m.dest && !held->seen_at.empty()) {
          m.source = held->seen_at;
        }
      }
    }
    // Every rule of either kind: a read-only mount may be covered by any rule, a writable one only
    // by an "--rw" rule.
    std::vector<std::string> all = p.ro;
    all.insert(all.end(), p.rw.begin(), p.rw.end());
    for (const Mounted& m : p.mounts) {
      // The exec stage's own executable: run before Landlock, never by the app.
      if (m.dest == sandbox::kExecStagePath) continue;
      // For example, a writable "--bind /srv/rw /srv/rw" needs an "--rw" rule covering "/srv/rw";
      // an "--ro" rule for it fails here.
      EXPECT_TRUE(covered(m.writable ? p.rw : all, m.dest)) << m.option << " " << m.dest << " has no rule";
    }
    for (const std::string& rule : all) {
      // The reverse direction: each rule must be covered by some recorded mount's dest, and
      // "--symlink" entries count as mounts here.
      const bool names_a_mount =
          std::ranges::any_of(p.mounts, [&](const Mounted& m) { return capabilities::path_covers(m.dest, rule); });
      EXPECT_TRUE(names_a_mount) << "the rule for " << rule << " names nothing mounted";
    }
    for (std::size_t i = 0; i < p.mounts.size(); ++i) {
      // Only mounts whose dest is exactly a rule path are checked for hiding.
      if (std::ranges::find(all, p.mounts[i].dest) == all.end()) continue;
      // Hidden by a later mount above it, unless mounted again at its place.
      for (std::size_t j = i + 1; j < p.mounts.size(); ++j) {
        const std::string& above = p.mounts[j].dest;
        // A later mount at the same path is skipped here. Only a later mount at a path covering
        // this one counts as hiding it, for example "--tmpfs /run" after a bind at
        // "/run/user/1000/bus".
        if (above == p.mounts[i].dest || !capabilities::path_covers(above, p.mounts[i].dest)) continue;
        // Or shown again by a link at its place (made in the sandbox, or a
        // host link in what hides it) that leads to a mount with its rule.
        auto leads_to_a_rule = [&](const std::string& at, const std::string& link) {
          const std::string to = link_leads_to(at, link);
          // A link counts only if its resolved target is covered by a rule and lies under a mount
          // that is not itself a link, so a chain of two links is not followed.
          return covered(all, to) && std::ranges::any_of(p.mounts, [&](const Mounted& o) {
                   return o.link.empty() && capabilities::path_covers(o.dest, to);
                 });
        };
        const std::string& hidden = p.mounts[i].dest;
        // The first way out: some mount after j at the same path, either a real mount or a link
        // that leads to a mount with its rule.
        const bool again = std::any_of(p.mounts.begin() + static_cast<std::ptrdiff_t>(j) + 1, p.mounts.end(),
                                       [&](const Mounted& m) {
                                         return m.dest == hidden && (m.link.empty() || leads_to_a_rule(m.dest, m.link));
                                       }) ||
                           [&] {
                             // The second way out works only when j has a host source; a tmpfs,
                             // proc or dev mount has none. The hidden path is mapped into that
                             // source: above "/a" bound from "/h" and hidden "/a/b" read "/h/b",
                             // and a host link there is followed from "/a/b".
                             if (p.mounts[j].source.empty()) return false;
                             const auto link =
                                 l.in.base.host.read_link(p.mounts[j].source + hidden.substr(above.size()));
                             return link && leads_to_a_rule(hidden, *link);
                           }();
        EXPECT_TRUE(again) << p.mounts[i].option << " " << p.mounts[i].dest << " is hidden by " << p.mounts[j].option
                           << " " << above;
      }
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::run

// Which handler a parsed command line reaches, with which values, and that
// the handler's status becomes the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/parser.h"
#include "entry/entry.h"

namespace vemo::launcher::entry {
namespace {

// Handlers holds plain function pointers, so the recording lambdas cannot capture anything; they
// convert to those pointers only because they are captureless, and they report through this global
// instead.
struct Calls {
  std::vector<std::string> names;
  // Holds the command variant a handler received, for comparison with the parsed one; run_exec
  // leaves it alone and fills exec_package and exec_options instead.
  cli::Commands last;
  std::string exec_package;
  commands::ExecOptions exec_options;
};
Calls g_calls;

// Each handler returns its own status, 11 to 15, so the value dispatch returns alone shows which
// handler ran.
Handlers recording_handlers() {
  Handlers h;
  h.run_package = [](const cli::Run& a) {
    g_calls.names.push_back("run_package");
    g_calls.last = a;
    return 11;
  };
  h.run_installed = [](const cli::RunInstalled& a) {
    g_calls.names.push_back("run_installed");
    g_calls.last = a;
    return 12;
  };
  h.run_exec = [](const std::string& package, commands::ExecOptions o) {
    g_calls.names.push_back("run_exec");
    g_calls.exec_package = package;
    g_calls.exec_options = std::move(o);
    return 13;
  };
  h.admit_share = [](const cli::AdmitShare& a) {
    g_calls.names.push_back("admit_share");
    g_calls.last = a;
    return 14;
  };
  h.run_host = [](const cli::RunHostArgs& a) {
    g_calls.names.push_back("run_host");
    g_calls.last = a;
    return 15;
  };
  return h;
}

// The program name goes in front because parse takes a whole argv, as launcher_main passes it; on
// a parse error the failure is recorded and a default Cli is returned so the row's checks still
// run.
cli::Cli parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "vemo-launcher");
  auto r = cli::parse(cli::build_command(), args);
  if (!r) {
    ADD_FAILURE() << r.error().text;
    return {};
  }
  return *r;
}

TEST(Dispatch, EachSubcommandReachesItsHandler) {
  struct Row {
    std::vector<std::string> args;
    const char* handler;
    int status;
  };
  // exec is absent here because its handler gets a package and options rather than the command;
  // e.g. "run" should reach run_package and come back as 11.
  const Row rows[] = {
      {{"run", "--manifest", "m", "--payload-root", "p", "--service", "--", "a"}, "run_package", 11},
      {{"run-installed", "--pkg", "org.example.Tool", "--command", "t", "x"}, "run_installed", 12},
      {{"admit-share", "--allow-missing-runtime"}, "admit_share", 14},
      {{"run-host", "--desktop-id", "firefox", "--dry-run"}, "run_host", 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.handler);
    // Cleared per row so that names holds exactly one entry, proving that one handler ran and no
    // other.
    g_calls = {};
    const cli::Cli cli = parsed(row.args);
    EXPECT_EQ(dispatch(cli, recording_handlers()), row.status);
    EXPECT_EQ(g_calls.names, std::vector<std::string>{row.handler});
    // Compares the whole variant, so a handler given the right alternative with wrong values still
    // fails.
    EXPECT_TRUE(g_calls.last == cli.command);
  }
}

// exec hands its values to run_exec field by field; every field gets a
// value of its own so that a crossed pair shows.
TEST(Dispatch, ExecPassesItsOptionsAndNoCapabilityFile) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    commands::ExecOptions expected;
  };
  // The two rows set disjoint fields, so every field is given a value in one row and checked at
  // its default in the other.
  commands::ExecOptions with_open;
  with_open.wayland_socket = "/run/w";
  with_open.workspace_id = "room";
  with_open.open = "/doc";
  with_open.allow_unsigned_runtime = true;
  commands::ExecOptions with_uri;
  with_uri.open_uri = "https://example.org";
  with_uri.no_services = true;
  with_uri.allow_missing_runtime = true;
  const Row rows[] = {
      {"open, socket, room, unsigned",
       {"exec", "--package", "org.example.App", "--wayland-socket", "/run/w", "--workspace-id", "room", "--open",
        "/doc", "--allow-unsigned-runtime"},
       with_open},
      {"uri, no services, missing runtime",
       {"exec", "--package", "org.example.App", "--open-uri", "https://example.org", "--no-services",
        "--allow-missing-runtime"},
       with_uri},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_calls = {};
    EXPECT_EQ(dispatch(parsed(row.args), recording_handlers()), 13);
    EXPECT_EQ(g_calls.names, std::vector<std::string>{"run_exec"});
    EXPECT_EQ(g_calls.exec_package, "org.example.App");
    const auto& got = g_calls.exec_options;
    const auto& want = row.expected;
    EXPECT_EQ(got.wayland_socket, want.wayland_socket);
    EXPECT_EQ(got.workspace_id, want.workspace_id);
    EXPECT_EQ(got.open, want.open);
    EXPECT_EQ(got.open_uri, want.open_uri);
    // exec_options never sets capabilities, so it stays empty in every row.
    EXPECT_EQ(got.capabilities, std::nullopt);
    EXPECT_EQ(got.no_services, want.no_services);
    EXPECT_EQ(got.allow_missing_runtime, want.allow_missing_runtime);
    EXPECT_EQ(got.allow_unsigned_runtime, want.allow_unsigned_runtime);
  }
}

}  // namespace
}  // namespace vemo::launcher::entry

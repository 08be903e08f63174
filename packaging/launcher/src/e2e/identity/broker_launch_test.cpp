// Launches with the user's identity: `vemo-launcher run` as the unprivileged
// test user, with the broker-probe payload asking the identity broker on
// descriptor 15 who the identity is and to sign.
#include <sodium.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "harness.h"
#include "staged_package.h"
#include "signing_fixtures.h"
#include "vemo/identity/record.h"
#include "vemo/identity/store.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
namespace vt = vemo::testing;

using identity::test::hex;
using identity::test::kRfc8032EmptySignature;
using identity::test::kRfc8032Public;
using identity::test::kRfc8032Seed;
using identity::test::rfc8032_record_json;

// The probe's arguments reach it only as a managed service, so the package
// is one.
const std::string kManifest = vt::probe_service_manifest("org.example.signer");

// The probe's lines; the launcher's own log lines share standard output.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const char* op : {"env ", "describe ", "sign ", "sign-size ", "clock ", "hold "}) {
      if (line.rfind(op, 0) == 0) lines.push_back(line);
    }
  }
  return lines;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The system calls by which securing changes the store, and flock.
constexpr const char* kStoreCalls =
    "openat,write,pwrite64,writev,fsync,fdatasync,linkat,?link,unlinkat,?unlink,renameat,renameat2,?rename,"
    "mkdirat,?mkdir,fchmod,fchmodat,?chmod,ftruncate,close,flock";

// One system call of a trace: its name and which call of that name it is.
struct CallPoint {
  std::string call;
  int nth;
};

// The calls of a trace from the store's lock on: where securing can be cut.
std::vector<CallPoint> calls_from_the_lock(const std::string& trace) {
  std::vector<CallPoint> points;
  bool locked = false;
  for (const auto& [call, nth, line] : vt::traced_calls(trace)) {
    if (call == "flock" && line.find("LOCK_EX") != std::string::npos) locked = true;
    if (locked) points.push_back({call, nth});
  }
  return points;
}

class IdentityLaunch : public ::testing::Test {
protected:
  void SetUp() override { secure_probe_ = vt::stage_program(VEMO_SECURE_PROBE, stage_.path()); }

  // The user's active identity ("primary"), as the store keeps it.
  void give_identity(std::size_t seed_len = 32) {
    vt::make_dirs(root_, 0700);
    vt::write_file(root_ + "/primary.json", rfc8032_record_json(seed_len), 0600);
    vt::chown_tree(world_.root.path(), vt::test_uid());
  }

  vt::RunResult launch(const std::vector<std::string>& probe, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"run", "--manifest", manifest_, "--payload-root", stage_.payload()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--service");
    args.push_back("--");
    args.insert(args.end(), probe.begin(), probe.end());
    vt::RunOptions o;
    o.program = launcher_;
    o.args = args;
    env::Env env = world_.env();
    env["NO_COLOR"] = "1";
    o.env = env::to_entries(env);
    o.uid = vt::test_uid();
    // Well below the probe's 60-second holder: a launch that waits for it
    // has hung on the broker.
    o.timeout_ms = 30000;
    return vt::run(o);
  }

  // identity-secure-probe as the test user under strace with `strace_args`.
  // Its PATH holds no secret-tool, so the secret goes to a key file.
  vt::RunResult secure_under_strace(const std::vector<std::string>& strace_args) {
    const auto strace = find_program("strace", "/usr/bin:/bin");
    if (!strace) {
      ADD_FAILURE() << "strace is not installed (scripts/deps)";
      return {};
    }
    vt::RunOptions o;
    o.program = *strace;
    o.args = {"-qq"};
    o.args.insert(o.args.end(), strace_args.begin(), strace_args.end());
    o.args.insert(o.args.end(), {"--", secure_probe_, "secure"});
    env::Env env = world_.env();
    env["PATH"] = stage_.path();
    o.env = env::to_entries(env);
    o.uid = vt::test_uid();
    o.timeout_ms = 30000;
    return vt::run(o);
  }

  std::string key_file() const { return root_ + "/secrets/" + hex(kRfc8032Public) + ".key"; }

  vt::StagedPackage stage_{kManifest, {{VEMO_BROKER_PROBE, "probe"}}};
  vt::UserWorld world_{vt::test_uid()};
  std::string manifest_ = stage_.manifest();
  std::string launcher_ = stage_.launcher();
  std::string secure_probe_;
  std::string root_ = world_.env().at("XDG_CONFIG_HOME") + "/vemo/identity";
};

TEST_F(IdentityLaunch, TheAppDescribesAndSignsOnDescriptor15) {
  give_identity();
  const vt::RunResult r = launch({"env", "describe", "sign", "", "sign", "launch 42", "sign", "launch 42"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  const auto find = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) found.push_back(l.substr(prefix.size()));
    }
    return found;
  };
  EXPECT_EQ(find("env "), std::vector<std::string>{"VEMO_IDENTITY_BROKER_FD=15"}) << r.out;

  std::string key;
  for (std::size_t i = 0; i < 32; ++i) key += (i ? "," : "") + std::to_string(kRfc8032Public[i]);
  EXPECT_EQ(find("describe "),
            std::vector<std::string>{R"(0 {"display_name":"Ada","avatar_color":[1,2,3],"group_public_key":[)" + key +
                                     R"(],"threshold":1,"total_shares":1,"share_index":0,"single_device":true})"})
      << r.out;

  const auto signs = find("sign ");
  ASSERT_EQ(signs.size(), 3u) << r.out;
  EXPECT_EQ(signs[0], std::string("0 ") + kRfc8032EmptySignature);
  ASSERT_EQ(signs[1].substr(0, 2), "0 ");
  const auto sig = identity::test::from_hex(signs[1].substr(2));
  ASSERT_EQ(sig.size(), 64u);
  const std::string message = "launch 42";
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), kRfc8032Public.data()),
            0);
  EXPECT_EQ(signs[2], signs[1]) << "Ed25519 signatures are deterministic";

  // The launch secured the record first: its seed now lives in a key file
  // and the record names it.
  // Owned by the test user, so read as plain bytes rather than privately.
  const std::string bytes = vt::read_file(root_ + "/primary.json");
  auto record =
      identity::decode_identity_record(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->schema_version, 2u);
  ASSERT_TRUE(record->secret_ref);
  EXPECT_EQ(record->secret_ref->locator, hex(kRfc8032Public));
  EXPECT_TRUE(record->threshold_identity.secret_bytes.empty());
  EXPECT_EQ(vt::read_file(root_ + "/secrets/" + record->secret_ref->locator + ".key"),
            std::string(reinterpret_cast<const char*>(kRfc8032Seed.data()), 32));
}

TEST_F(IdentityLaunch, WithoutAnIdentityThereIsNoBroker) {
  const vt::RunResult r = launch({"env", "describe"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"env unset", "describe error no-descriptor"})) << r.err;
}

TEST_F(IdentityLaunch, AReadOnlyParticipationGetsNoBrokerAndSecuresNothing) {
  // A workspace without author grants makes the participation read-only.
  give_identity();
  const std::string before = vt::read_file(root_ + "/primary.json");
  const vt::RunResult r = launch({"env", "describe"}, {"--workspace-id", "room"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"env unset", "describe error no-descriptor"})) << r.err;
  EXPECT_EQ(vt::read_file(root_ + "/primary.json"), before);
}

TEST_F(IdentityLaunch, ABrokenIdentityRefusesTheLaunch) {
  give_identity(31);
  const vt::RunResult r = launch({"env"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("env "), std::string::npos) << "the app must not have run";
  EXPECT_NE(r.err.find("vemo-launcher: refusing authored launch: identity signing broker could not start (service "
                       "connection failed: identity secret_bytes must be 32 bytes, got 31)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(IdentityLaunch, AGrandchildHoldingDescriptor15DoesNotHangTheLaunch) {
  give_identity();
  const vt::RunResult r = launch({"hold", "describe"});
  EXPECT_FALSE(r.timed_out);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "hold ok");
  EXPECT_EQ(lines[1].substr(0, 11), "describe 0 ");
}

TEST_F(IdentityLaunch, AnOversizedFrameEndsTheStreamAndTheLaunchEndsWithTheApp) {
  give_identity();
  // 5 MiB is over the broker's limit: it stops serving without a reply. The
  // app must then read the end of the stream, for this request and the next,
  // and the launch must end with the app.
  const vt::RunResult r = launch({"sign-size", std::to_string(5 * 1024 * 1024), "describe", "clock"});
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  ASSERT_FALSE(r.timed_out) << "the app waited for a broker that had stopped";
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "sign-size end");
  EXPECT_EQ(lines[1], "describe end");
  ASSERT_EQ(lines[2].rfind("clock ", 0), 0u);
  const long long app_ended = std::stoll(lines[2].substr(6));
  const long long launch_ended = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  EXPECT_LT(launch_ended - app_ended, 1000000000LL) << "the launch outlived the app by more than a second";
}

TEST_F(IdentityLaunch, SecuringKilledAtAnyStepLeavesAuthoredLaunchesWorking) {
  give_identity();
  const std::string trace = world_.root.sub("trace");
  const vt::RunResult dry = secure_under_strace({"-o", trace, "-e", "trace=" + std::string(kStoreCalls)});
  if (dry.err.find("PTRACE_TRACEME") != std::string::npos || dry.err.find("ptrace(") != std::string::npos) {
    GTEST_SKIP() << "this kernel does not let a process trace its child: " << dry.err;
  }
  ASSERT_TRUE(dry.exited) << dry.err;
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  ASSERT_EQ(dry.out, "secured\n");
  const std::vector<CallPoint> points = calls_from_the_lock(vt::read_file(trace));
  std::set<std::string> calls;
  for (const auto& p : points) calls.insert(p.call);
  // Storing the key and replacing the record are both among the cut points.
  ASSERT_TRUE(calls.contains("write") && calls.contains("fsync")) << vt::read_file(trace);
  ASSERT_TRUE(calls.contains("rename") || calls.contains("renameat") || calls.contains("renameat2"))
      << vt::read_file(trace);

  const std::string seed(reinterpret_cast<const char*>(kRfc8032Seed.data()), 32);
  for (const auto& p : points) {
    SCOPED_TRACE(p.call + " #" + std::to_string(p.nth));
    fs::remove_all(root_);
    give_identity();
    const vt::RunResult killed =
        secure_under_strace({"-o", "/dev/null", "-e", "trace=" + std::string(kStoreCalls), "-e",
                             "inject=" + p.call + ":signal=SIGKILL:when=" + std::to_string(p.nth)});
    ASSERT_EQ(killed.signal, SIGKILL) << "not cut: " << killed.out << killed.err;

    const vt::RunResult r = launch({"sign", ""});
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{std::string("sign 0 ") + kRfc8032EmptySignature});
    // The launch secured the record whole and left no temporary file.
    EXPECT_EQ(names_in(root_), (std::set<std::string>{".identity.lock", "primary.json", "secrets"}));
    EXPECT_EQ(names_in(root_ + "/secrets"), std::set<std::string>{fs::path(key_file()).filename().string()});
    EXPECT_EQ(vt::read_file(key_file()), seed);
  }
}

TEST_F(IdentityLaunch, AKeyFileLeftShortByAnOlderVersionIsReplaced) {
  const std::string seed(reinterpret_cast<const char*>(kRfc8032Seed.data()), 32);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{16}}) {
    SCOPED_TRACE(kept);
    fs::remove_all(root_);
    give_identity();
    vt::make_dirs(root_ + "/secrets", 0700);
    vt::write_file(key_file(), seed.substr(0, kept), 0600);
    vt::chown_tree(world_.root.path(), vt::test_uid());
    const vt::RunResult r = launch({"sign", ""});
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{std::string("sign 0 ") + kRfc8032EmptySignature});
    EXPECT_EQ(vt::read_file(key_file()), seed);
  }
}

}  // namespace
}  // namespace vemo::launcher

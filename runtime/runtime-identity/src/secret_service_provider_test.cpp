/*
 * Tests SecretServiceProvider against a shell script installed as secret-tool in a temporary
 * directory. The script logs every call, and each test steers it by creating files in a state
 * directory. The SecretToolFake fixture installs the script and builds a provider whose
 * environment points FAKE_DIR at that state directory; knob writes a file there and calls reads
 * back the log. Further tests cover timeouts and process-group cleanup, locator checking, a
 * missing tool, provider choice from PATH and backend names, and two runs against the real
 * secret-tool.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "secret_service_fixture.h"
#include "test_files.h"
#include "vemo/identity/secret_provider.h"

namespace vemo::identity {
namespace {

using test::bytes_of;
using test::write_file;

// 64 hexadecimal characters in mixed case. The expected call lines show the provider passes it to
// the tool unchanged.
const std::string kLocator = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// The four attribute arguments as the script logs them, joined by tabs. Each expected call line is
// the command, any label, then this.
const std::string kAttributes = "vemo-purpose\tvemo-identity-signing-v1\tvemo-identity-key\t" + kLocator;

// A stand-in for secret-tool that logs each call (arguments joined by tabs),
// keeps one stored value, and misbehaves on request through files in
// $FAKE_DIR.
constexpr const char* kFakeTool = R"SH(#!/bin/sh
d="$FAKE_DIR"
(IFS='	'; printf '%s\n' "$*") >> "$d/calls"
# A Secret Service that never answers: the tool keeps its pipes and waits,
# with a helper of its own beside it when asked.
hang() {
  if [ -f "$d/with_helper" ]; then sleep 20 </dev/null >/dev/null 2>&1 & echo $! > "$d/helper"; fi
  echo $$ > "$d/pid"; exec sleep 20
}
case "$1" in
  store)
    [ -f "$d/hang_store" ] && hang
    [ -f "$d/store_exits_unread" ] && exit 3
    cat > "$d/stdin"
    [ -f "$d/hang_store_after_reading" ] && hang
    [ -f "$d/store_status" ] && exit "$(cat "$d/store_status")"
    cp "$d/stdin" "$d/value"
    exit 0;;
  lookup)
    [ -f "$d/hang_lookup" ] && hang
    if [ -f "$d/lookup_output" ]; then
      cat "$d/lookup_output"
      [ -f "$d/lookup_status" ] && exit "$(cat "$d/lookup_status")"
      exit 0
    fi
    [ -f "$d/value" ] && { cat "$d/value"; exit 0; }
    exit 1;;
  clear)
    [ -f "$d/hang_clear" ] && hang
    [ -f "$d/clear_status" ] && exit "$(cat "$d/clear_status")"
    rm -f "$d/value"
    exit 0;;
esac
exit 99
)SH";

// The script keeps its stored value in the file "value" across calls within one test, so a store
// is seen by the lookups after it. Its hang mode execs sleep and records its pid in "pid", so
// tests can check that the process was ended.
class SecretToolFake : public ::testing::Test {
public:
  testing::TempDir tmp;
  std::string state = tmp.sub("state");
  std::string program = tmp.sub("bin/secret-tool");
  // The script runs with only FAKE_DIR and PATH set; that PATH is where it finds sleep, cat and
  // cp.
  SecretServiceProvider provider{program, env::Env{{"FAKE_DIR", state}, {"PATH", "/usr/bin:/bin"}}};

  // Runs before each test body: the state directory is made private (0700) and the script
  // executable (0755).
  void SetUp() override {
    testing::make_dirs(state, 0700);
    testing::make_dirs(tmp.sub("bin"), 0755);
    write_file(program, kFakeTool, 0755);
  }
  // An empty value is enough for the knobs the script only tests for existence. Others, such as
  // lookup_output or store_status, carry content the script reads.
  void knob(const std::string& name, const std::string& value = "") { write_file(state + "/" + name, value); }
  // No log file means the tool never ran, which BadLocatorRunsNothing relies on.
  std::vector<std::string> calls() const {
    if (!test::exists(state + "/calls")) return {};
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(state + "/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(SecretToolFake, StoreLooksUpFirstThenPipesTheHexWithoutNewline) {
  // A provider built from a program path reports the Secret Service backend, not key files.
  EXPECT_FALSE(provider.is_key_file());
  EXPECT_EQ(provider.backend_name(), "secret-service-v1");
  const std::uint8_t secret[] = {0x00, 0xab, 0xff, 0x10};
  auto stored = provider.store(kLocator, secret);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);
  // The label is one argument; the locator is passed as given.
  EXPECT_EQ(calls(), (std::vector<std::string>{"lookup\t" + kAttributes,
                                               "store\t--label=Vemo identity signing key\t" + kAttributes}));
  // The script saved its stdin byte for byte, so a trailing newline would show here. The four
  // bytes arrive as eight lowercase digits.
  EXPECT_EQ(testing::read_file(state + "/stdin"), "00abff10");
}

TEST_F(SecretToolFake, StoreOverAnExistingItem) {
  // "0102" is the stored value in the tool's hex form and decodes to {1, 2}.
  knob("value", "0102");
  const std::uint8_t same[] = {1, 2};
  auto again = provider.store(kLocator, same);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, StoreOutcome::AlreadyPresent);

  const std::uint8_t other[] = {1, 3};
  auto different = provider.store(kLocator, other);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(different.error().message(), "a different key already uses this identity locator");

  // Only lookups ran: the other record's secret was never replaced.
  EXPECT_EQ(calls(), (std::vector<std::string>{"lookup\t" + kAttributes, "lookup\t" + kAttributes}));
  // The value file still holds the first secret.
  EXPECT_EQ(testing::read_file(state + "/value"), "0102");
}

// Each case sets the tool's output and exit status, then loads through the locator check and
// run_lookup.
TEST_F(SecretToolFake, LookupOutput) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::optional<std::vector<std::uint8_t>> bytes;  // else the error below
    std::string text = "";
    ErrorKind kind = ErrorKind::Other;
  };
  const std::string invalid = "invalid keyring value";
  // Empty output with status 0 is an empty key, not an error. An exit status of 1 hides even
  // well-formed output, because only a successful run has its output decoded.
  const Case cases[] = {
      {"hex and a newline", "00abff\n", 0, std::vector<std::uint8_t>{0x00, 0xab, 0xff}},
      {"upper case with white space around", " \t00ABfF \n", 0, std::vector<std::uint8_t>{0x00, 0xab, 0xff}},
      {"empty", "", 0, std::vector<std::uint8_t>{}},
      {"odd number of digits", "abc", 0, std::nullopt, invalid, ErrorKind::InvalidData},
      {"not hexadecimal", "zz", 0, std::nullopt, invalid, ErrorKind::InvalidData},
      {"space inside", "ab cd", 0, std::nullopt, invalid, ErrorKind::InvalidData},
      {"not UTF-8", "ab\xff", 0, std::nullopt, invalid, ErrorKind::InvalidData},
      {"exit status 1", "00ab", 1, std::nullopt, "identity key is unavailable from Secret Service",
       ErrorKind::NotFound},
  };
  // Knobs are overwritten each round, while the call log keeps growing across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knob("lookup_output", c.output);
    knob("lookup_status", std::to_string(c.status));
    auto loaded = provider.load(kLocator);
    if (c.bytes) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(loaded->begin(), loaded->end()), *c.bytes);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.text);
      EXPECT_EQ(loaded.error().kind(), c.kind);
    }
  }
  // Only the first logged call is checked, since every case ran the same lookup.
  EXPECT_EQ(calls().front(), "lookup\t" + kAttributes);
}

// With store_status 1 the script reads its input and then fails. The lookup before it found no
// value, so the store command did run.
TEST_F(SecretToolFake, FailingStatuses) {
  knob("store_status", "1");
  auto stored = provider.store(kLocator, bytes_of("k"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), ErrorKind::Other);
  EXPECT_EQ(stored.error().message(), "Secret Service refused or could not store the identity key");

  // With no value stored, the script's clear still exits 0, so remove succeeds.
  ASSERT_TRUE(provider.remove(kLocator));
  knob("clear_status", "1");
  auto removed = provider.remove(kLocator);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Secret Service refused or could not remove the identity key");
  // The failing clear was logged with the same attributes as the other commands.
  EXPECT_EQ(calls().back(), "clear\t" + kAttributes);
}

// The script exits with status 3 before reading stdin, so the provider's writes hit a pipe with no
// reader.
TEST_F(SecretToolFake, ToolExitingUnreadGivesBrokenPipeNotDeath) {
  knob("store_exits_unread");
  // Far more than a pipe holds, so the write meets the closed pipe.
  const std::vector<std::uint8_t> big(kKeyFileSizeLimit, 0x5a);
  auto stored = provider.store(kLocator, big);
  ASSERT_FALSE(stored);
  // EPIPE is passed through as the OS error instead of killing the test process.
  EXPECT_EQ(stored.error().raw_os_error(), EPIPE);

  // After store returns, SigpipeBlock must have consumed the SIGPIPE it caused and restored the
  // old mask.
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "SIGPIPE left pending";
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "SIGPIPE left blocked";
}

TEST_F(SecretToolFake, AToolThatNeverAnswersIsEndedAtItsTimeOut) {
  // 300 ms produces the message "0.3 seconds" and keeps each case short.
  SecretServiceProvider quick(program, env::Env{{"FAKE_DIR", state}, {"PATH", "/usr/bin:/bin"}},
                              std::chrono::milliseconds(300));
  // Far more than a pipe holds, so that writing it waits for the tool too.
  const std::vector<std::uint8_t> big(kKeyFileSizeLimit, 0x5a);
  struct Case {
    const char* name;
    const char* knob;
    std::function<std::expected<void, IoFailure>()> call;
  };
  // Reduces each result to expected<void>, so every case fits one std::function type.
  const auto dropped = [](auto r) -> std::expected<void, IoFailure> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Each case hangs the tool at a different point. These are a plain lookup and the lookup that
  // precedes a store. Then store before it reads its input, so the write waits on a full pipe.
  // Then store after reading, so the wait times out. Last comes clear.
  const Case cases[] = {
      {"lookup", "hang_lookup", [&] { return dropped(quick.load(kLocator)); }},
      {"the lookup before a store", "hang_lookup", [&] { return dropped(quick.store(kLocator, bytes_of("k"))); }},
      {"store, its input unread", "hang_store", [&] { return dropped(quick.store(kLocator, big)); }},
      {"store, its input read", "hang_store_after_reading",
       [&] { return dropped(quick.store(kLocator, bytes_of("k"))); }},
      {"clear", "hang_clear", [&] { return quick.remove(kLocator); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state directory per case clears the previous case's knob, pid file and log.
    std::filesystem::remove_all(state);
    testing::make_dirs(state, 0700);
    knob(c.knob);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(r.error().message(), "Secret Service did not answer within 0.3 seconds");
    // The tool was ended and reaped, not left waiting.
    const pid_t pid = std::stoi(testing::read_file(state + "/pid"));
    // kill with signal 0 still succeeds for an unreaped zombie, so ESRCH shows the tool was both
    // ended and waited for.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// What the tool started goes with it: a helper left behind could hold the
// Secret Service's connection, or the secret itself, for good. The test
// adopts orphans (as a subreaper), so a helper that outlived the tool is its
// child here and shows as still running.
TEST_F(SecretToolFake, WhatTheToolStartedEndsWithItAtTheTimeOut) {
  // As a subreaper, this process becomes the parent of any orphaned descendant, so waitpid can
  // still observe the helper after the tool is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  SecretServiceProvider quick(program, env::Env{{"FAKE_DIR", state}, {"PATH", "/usr/bin:/bin"}},
                              std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    const char* knob;
    std::function<bool()> call;  // true when it timed out
  };
  const auto timed_out = [](const auto& r) { return !r && r.error().kind() == ErrorKind::TimedOut; };
  // store uses the hang after reading with a small key, so its timeout comes from the wait, after
  // the input was written.
  const Case cases[] = {
      {"lookup", "hang_lookup", [&] { return timed_out(quick.load(kLocator)); }},
      {"store", "hang_store_after_reading", [&] { return timed_out(quick.store(kLocator, bytes_of("k"))); }},
      {"clear", "hang_clear", [&] { return timed_out(quick.remove(kLocator)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    testing::make_dirs(state, 0700);
    knob(c.knob);
    // with_helper makes hang start a background sleep and record its pid before the tool itself
    // hangs.
    knob("with_helper");
    EXPECT_TRUE(c.call());
    // The helper file proves a helper was started, so a missing pid cannot pass as success.
    ASSERT_TRUE(test::exists(state + "/helper"));
    const pid_t helper = std::stoi(testing::read_file(state + "/helper"));
    // A helper that was killed is reaped here at once; one that runs on is
    // given seconds before it counts as left behind.
    bool ended = false;
    // Up to 250 polls 20 ms apart, about five seconds, before the helper counts as surviving.
    for (int i = 0; i < 250 && !ended; ++i) {
      int status = 0;
      ended = ::waitpid(helper, &status, WNOHANG) == helper;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "the tool's helper outlived its time-out";
    // A surviving helper is killed and reaped so it cannot leak into later cases.
    if (!ended) {
      ::kill(helper, SIGKILL);
      ::waitpid(helper, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SecretToolFake, BadLocatorRunsNothing) {
  // Dropping the first character leaves a locator one character short, which the locator check
  // refuses.
  const std::string bad = kLocator.substr(1);
  auto stored = provider.store(bad, bytes_of("k"));
  auto loaded = provider.load(bad);
  auto removed = provider.remove(bad);
  for (const IoFailure* e : {&stored.error(), &loaded.error(), &removed.error()}) {
    EXPECT_EQ(e->kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e->message(), "invalid identity secret locator");
  }
  // An empty log shows the tool ran for none of the three operations.
  EXPECT_TRUE(calls().empty());
}

TEST(SecretServiceProvider, WithoutTheToolEveryOperationIsNotFound) {
  // Covers a provider with no program and one whose program does not exist. Both fail when the
  // tool is started, before any I/O.
  for (const std::optional<std::string>& program :
       {std::optional<std::string>{}, std::optional<std::string>{"/nonexistent/secret-tool"}}) {
    SCOPED_TRACE(program.value_or("none"));
    SecretServiceProvider provider(program);
    auto stored = provider.store(kLocator, bytes_of("k"));
    auto loaded = provider.load(kLocator);
    auto removed = provider.remove(kLocator);
    for (const IoFailure* e : {&stored.error(), &loaded.error(), &removed.error()}) {
      EXPECT_EQ(e->kind(), ErrorKind::NotFound);
      // The same ENOENT text appears in both cases, so callers cannot tell the two apart.
      EXPECT_EQ(e->message(), "No such file or directory (os error 2)");
    }
  }
}

TEST(SecretProviderChoice, DefaultFollowsPath) {
  testing::TempDir tmp;
  const std::string root = tmp.sub("identity");
  testing::make_dirs(tmp.sub("tool"), 0755);
  write_file(tmp.sub("tool/secret-tool"), "#!/bin/sh\n", 0755);
  testing::make_dirs(tmp.sub("plain"), 0755);
  write_file(tmp.sub("plain/secret-tool"), "", 0644);  // executability is not looked at
  // A directory named secret-tool is not a regular file, so it is passed over.
  testing::make_dirs(tmp.sub("dironly/secret-tool"), 0755);
  testing::make_dirs(tmp.sub("linked"), 0755);
  // The link's own path, not its target's, is what the provider gets back.
  test::make_symlink(tmp.sub("tool/secret-tool"), tmp.sub("linked/secret-tool"));
  testing::make_dirs(tmp.sub("empty"), 0755);

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> tool;  // nullopt: key files under <root>/secrets
  };
  // The first case shows that an empty entry is skipped, not read as the current directory. In the
  // second case, plain wins over tool because it comes first in PATH, even though its file is not
  // executable.
  const Case cases[] = {
      {"empty first entry, tool in the second", ":" + tmp.sub("tool"), tmp.sub("tool/secret-tool")},
      {"first match wins", tmp.sub("empty") + ":" + tmp.sub("plain") + ":" + tmp.sub("tool"),
       tmp.sub("plain/secret-tool")},
      {"trailing slash on the entry", tmp.sub("tool") + "/", tmp.sub("tool/secret-tool")},
      {"symbolic link to a regular file", tmp.sub("linked"), tmp.sub("linked/secret-tool")},
      {"only a directory named secret-tool", tmp.sub("dironly"), std::nullopt},
      {"no secret-tool", tmp.sub("empty"), std::nullopt},
      {"empty PATH", "", std::nullopt},
      {"no PATH", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = default_secret_provider(root, c.path);
    if (c.tool) {
      // The dynamic type tells which provider was chosen.
      auto* service = dynamic_cast<SecretServiceProvider*>(provider.get());
      ASSERT_NE(service, nullptr);
      EXPECT_EQ(service->program(), c.tool);
    } else {
      auto* files = dynamic_cast<KeyFileProvider*>(provider.get());
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->dir(), std::filesystem::path(root) / "secrets");
    }
  }
}

TEST(SecretProviderChoice, RelativePathEntriesAreSkipped) {
  testing::TempDir tmp;
  testing::make_dirs(tmp.sub("bin"), 0755);
  write_file(tmp.sub("bin/secret-tool"), "#!/bin/sh\n", 0755);
  // The directory change runs in a child process, so the test process keeps its own working
  // directory.
  const int status = testing::run_in_child([&] {
                       // Exit codes: 2 means chdir failed, 1 that a tool was chosen, 0 that key
                       // files were chosen as expected.
                       if (::chdir(tmp.path().c_str()) != 0) return 2;
                       // Both entries name tmp/bin relative to the new working directory, where a
                       // secret-tool does exist.
                       auto provider = default_secret_provider(tmp.sub("identity"), std::string("bin:./bin"));
                       return provider->is_key_file() ? 0 : 1;
                     }).exit_code;
  EXPECT_EQ(status, 0) << "a secret-tool found through a relative PATH entry was chosen";
}

TEST(SecretProviderChoice, ByBackendName) {
  struct Case {
    std::string backend;
    std::optional<bool> key_file;  // nullopt: refused
    std::string text = "";
    ErrorKind kind = ErrorKind::Other;
  };
  // Matching is exact: a capitalised name, a trailing space and the empty string are all unknown.
  // The TPM name is known but refused.
  const Case cases[] = {
      {"broker-file-v1", true},
      {"secret-service-v1", false},
      {"tpm2-sealed-v1", std::nullopt, "this identity is TPM-sealed, but no TPM provider is installed",
       ErrorKind::Unsupported},
      {"Broker-file-v1", std::nullopt, "unknown identity secret backend", ErrorKind::InvalidData},
      {"broker-file-v1 ", std::nullopt, "unknown identity secret backend", ErrorKind::InvalidData},
      {"", std::nullopt, "unknown identity secret backend", ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    // "/records" is never touched; it only fixes the expected key-file directory.
    auto provider = secret_provider_for_backend("/records", SecretReference{c.backend, kLocator});
    if (c.key_file) {
      ASSERT_TRUE(provider) << provider.error().message();
      EXPECT_EQ((*provider)->is_key_file(), *c.key_file);
      // An accepted backend reports the very name it was created from.
      EXPECT_EQ((*provider)->backend_name(), c.backend);
      if (auto* files = dynamic_cast<KeyFileProvider*>(provider->get())) {
        EXPECT_EQ(files->dir(), std::filesystem::path("/records/secrets"));
      }
    } else {
      ASSERT_FALSE(provider);
      EXPECT_EQ(provider.error().message(), c.text);
      EXPECT_EQ(provider.error().kind(), c.kind);
    }
  }
}

TEST(RealSecretService, StoreLookupClear) {
  // Starts a private Secret Service. An empty error() means it came up, and its env() reaches it.
  PrivateSecretService service;
  ASSERT_EQ(service.error(), "");
  // The real tool is searched for only in /usr/bin and /bin.
  auto tool = find_secret_tool("/usr/bin:/bin");
  ASSERT_TRUE(tool) << "secret-tool is not installed";
  SecretServiceProvider provider(*tool, service.env());

  // 32 bytes of 0x42 go to the service as 64 hex characters.
  const std::vector<std::uint8_t> seed(32, 0x42);
  auto stored = provider.store(kLocator, seed);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);

  auto loaded = provider.load(kLocator);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(loaded->begin(), loaded->end()), seed);

  // A second store of the same seed finds it through the lookup and writes nothing.
  auto again = provider.store(kLocator, seed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, StoreOutcome::AlreadyPresent);

  const std::vector<std::uint8_t> other(32, 0x43);
  // A different key under the same locator is refused, and the next load still returns the first
  // seed.
  auto different = provider.store(kLocator, other);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message(), "a different key already uses this identity locator");
  auto still = provider.load(kLocator);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(still->begin(), still->end()), seed);

  // After clear the lookup exits non-zero, so load reports NotFound.
  ASSERT_TRUE(provider.remove(kLocator));
  auto gone = provider.load(kLocator);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(gone.error().message(), "identity key is unavailable from Secret Service");
}

TEST(RealSecretService, WithoutABusTheToolFails) {
  testing::TempDir tmp;
  auto tool = find_secret_tool("/usr/bin:/bin");
  ASSERT_TRUE(tool) << "secret-tool is not installed";
  // The bus address names a socket that was never made, so the tool cannot reach any service.
  SecretServiceProvider provider(*tool, env::Env{{"HOME", tmp.path()},
                                                 {"XDG_RUNTIME_DIR", tmp.path()},
                                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.sub("no-bus")},
                                                 {"PATH", "/usr/bin:/bin"}});
  auto stored = provider.store(kLocator, bytes_of("k"));
  ASSERT_FALSE(stored);
  // The store's own lookup fails too, but a failing lookup counts as no item. The store command
  // therefore runs, and it is what fails.
  EXPECT_EQ(stored.error().message(), "Secret Service refused or could not store the identity key");
  auto loaded = provider.load(kLocator);
  ASSERT_FALSE(loaded);
  // An unreachable service and a missing item give the same NotFound on load.
  EXPECT_EQ(loaded.error().message(), "identity key is unavailable from Secret Service");
}

}  // namespace
}  // namespace vemo::identity

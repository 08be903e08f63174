// vemo-unlock against a stand-in PAM library that records every call: the
// choice of user, service and library, the password line, the order of the
// transaction and the conversation's answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"
#include "unlock.h"

namespace vemo::unlock {
namespace {

using Opt = std::optional<std::string_view>;

// The rows fix choose's order. A usable argument beats USER, and a blank or empty argument defers
// to it. An argument that is not UTF-8 gives nullopt instead of falling back. Service and library
// values from the environment are used even when empty, but fall back to the defaults when they
// are not UTF-8.
TEST(UnlockChoose, UserServiceAndLibrary) {
  struct Row {
    const char* name;
    Opt arg, user, service, library;
    std::optional<Choice> want;
  };
  // The constants are string_views, while Choice holds std::strings, so they are copied once here
  // for every row's expected Choice.
  const std::string def_service(kDefaultService), def_lib(kDefaultLibrary);
  const Row rows[] = {
      {"argument wins over USER", "alice", "bob", {}, {}, Choice{"alice", def_service, def_lib}},
      {"argument keeps its spaces", " alice ", "bob", {}, {}, Choice{" alice ", def_service, def_lib}},
      {"blank argument defers to USER", "  \t ", "bob", {}, {}, Choice{"bob", def_service, def_lib}},
      {"empty argument defers to USER", "", "bob", {}, {}, Choice{"bob", def_service, def_lib}},
      {"Unicode white space is blank", "\u3000\u00a0\u2028", "bob", {}, {}, Choice{"bob", def_service, def_lib}},
      // U+200B is not White_Space, so it is a (strange) user name.
      {"zero-width space is not blank", "\u200b", "bob", {}, {}, Choice{"\u200b", def_service, def_lib}},
      {"no argument, no USER", {}, {}, {}, {}, Choice{"", def_service, def_lib}},
      {"empty USER is used", {}, "", {}, {}, Choice{"", def_service, def_lib}},
      {"USER not UTF-8 is ignored", {}, "b\xffob", {}, {}, Choice{"", def_service, def_lib}},
      {"argument not UTF-8: no verdict", "al\xffice", "bob", {}, {}, std::nullopt},
      {"argument overlong form: no verdict", "\xc0\xa0", "bob", {}, {}, std::nullopt},
      {"argument surrogate: no verdict", "\xed\xa0\x80", "bob", {}, {}, std::nullopt},
      {"argument past U+10FFFF: no verdict", "\xf4\x90\x80\x80", "bob", {}, {}, std::nullopt},
      {"argument truncated sequence: no verdict", "alice\xe2\x82", "bob", {}, {}, std::nullopt},
      {"four-byte character is fine", "\xf0\x9f\x94\x91", {}, {}, {}, Choice{"\xf0\x9f\x94\x91", def_service, def_lib}},
      {"service from the environment", "a", {}, "login", {}, Choice{"a", "login", def_lib}},
      {"empty service is used", "a", {}, "", {}, Choice{"a", "", def_lib}},
      {"service not UTF-8 falls back", "a", {}, "lo\xffgin", {}, Choice{"a", def_service, def_lib}},
      {"library from the environment", "a", {}, {}, "/opt/pam.so", Choice{"a", def_service, "/opt/pam.so"}},
      {"library not UTF-8 falls back", "a", {}, {}, "/opt/\xfe.so", Choice{"a", def_service, def_lib}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = choose(r.arg, r.user, r.service, r.library);
    // Comparing has_value first with ASSERT stops a mismatched row before `r.want` or `got` is
    // dereferenced while empty; nullopt rows then have nothing else to compare.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->user, r.want->user);
    EXPECT_EQ(got->service, r.want->service);
    EXPECT_EQ(got->library, r.want->library);
  }
}

// The conversation called as a PAM module calls it.
TEST(UnlockConversation, AnswersPromptsOnlyWithThePassword) {
  struct Row {
    const char* name;
    // A style of -1 puts a null pointer into the message array, which the conversation must answer
    // with a null resp without reading through it.
    std::vector<int> styles;  // -1: a null message pointer
    std::vector<std::optional<std::string>> want;
  };
  const Row rows[] = {
      {"prompt without echo", {PAM_PROMPT_ECHO_OFF}, {"hunter2"}},
      {"prompt with echo", {PAM_PROMPT_ECHO_ON}, {"hunter2"}},
      {"information text", {PAM_TEXT_INFO}, {std::nullopt}},
      {"error text", {PAM_ERROR_MSG}, {std::nullopt}},
      {"unknown style", {99}, {std::nullopt}},
      {"null message", {-1}, {std::nullopt}},
      {"mixed",
       {PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, -1, PAM_ERROR_MSG, PAM_PROMPT_ECHO_ON},
       {std::nullopt, "hunter2", std::nullopt, std::nullopt, "hunter2"}},
  };
  char password[] = "hunter2";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The messages all go into storage before any pointer to them is taken, because push_back may
    // reallocate and would leave earlier pointers dangling.
    std::vector<struct pam_message> storage;
    for (int s : r.styles) storage.push_back({s, "text"});
    std::vector<const struct pam_message*> msgs;
    // Index i in styles matches index i in storage, so a negative style is replaced by nullptr
    // while its storage slot goes unused.
    for (std::size_t i = 0; i < storage.size(); ++i) msgs.push_back(r.styles[i] < 0 ? nullptr : &storage[i]);
    struct pam_response* replies = nullptr;
    // The reply array and each non-null resp are released with std::free below, so they are owned
    // by the caller as PAM expects of conversation replies.
    ASSERT_EQ(pam_conversation(static_cast<int>(msgs.size()), msgs.data(), &replies, password), PAM_SUCCESS);
    ASSERT_NE(replies, nullptr);
    for (std::size_t i = 0; i < r.want.size(); ++i) {
      SCOPED_TRACE(i);
      // resp_retcode is 0 for every reply, whether it is a prompt's answer or an ignored message.
      EXPECT_EQ(replies[i].resp_retcode, 0);
      if (r.want[i]) {
        ASSERT_NE(replies[i].resp, nullptr);
        EXPECT_EQ(std::string(replies[i].resp), *r.want[i]);
        // A fresh copy that PAM may free, not the caller's text.
        EXPECT_NE(replies[i].resp, password);
      } else {
        EXPECT_EQ(replies[i].resp, nullptr);
      }
      // std::free(nullptr) does nothing, so every reply can be freed alike, answered or not.
      std::free(replies[i].resp);
    }
    std::free(replies);
  }
}

// Each malformed call must return PAM_CONV_ERR and leave the caller's reply pointer as it was.
TEST(UnlockConversation, RefusesMalformedCalls) {
  const struct pam_message prompt = {PAM_PROMPT_ECHO_OFF, "Password: "};
  const struct pam_message* msgs[] = {&prompt};
  char password[] = "pw";
  struct Row {
    const char* name;
    int count;
    const struct pam_message** msg;
    bool null_resp;
  };
  const Row rows[] = {
      {"no messages", 0, msgs, false},
      {"negative count", -1, msgs, false},
      {"null message array", 1, nullptr, false},
      {"null response pointer", 1, msgs, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // untouched is only an address to compare against and is never dereferenced: if replies still
    // equals it after the call, no reply array was handed back.
    struct pam_response* untouched = reinterpret_cast<struct pam_response*>(&password);
    struct pam_response* replies = untouched;
    // In the null-response row there is no pointer to write through, so replies keeps its value
    // only if the conversation does not crash on it.
    EXPECT_EQ(pam_conversation(r.count, r.msg, r.null_resp ? nullptr : &replies, password), PAM_CONV_ERR);
    EXPECT_EQ(replies, untouched);
  }
}

// A missing log means the fake library logged nothing in that run; this maps it to an empty string
// rather than a read failure.
std::string log_of(const std::string& path) {
  return std::filesystem::exists(path) ? testing::read_file(path) : std::string();
}

// NUL bytes cannot come through argv or the environment, so these run the
// check in this process. The fake library logs "load" only the first time
// it is mapped, so the rows look for the start of a transaction instead.
TEST(UnlockCheck, NulBytesAreRefusedBeforeAnyTransaction) {
  testing::TempDir dir;
  const std::string log = dir.sub("calls");
  // The value 1 overwrites any inherited value, so run_pam_check in this process logs into this
  // test's directory; it is unset at the end.
  ASSERT_EQ(setenv("VEMO_FAKE_PAM_LOG", log.c_str(), 1), 0);
  using namespace std::string_literals;
  const std::string lib = VEMO_FAKE_PAM_LIB;
  // The library name holds a NUL, so its C form would be the plain library path. It gets
  // kNoVerdict, and the empty log shows nothing was logged for it.
  EXPECT_EQ(run_pam_check(lib + "\0.other"s, "svc", "alice", "pw"), kNoVerdict);
  EXPECT_EQ(log_of(log), "") << "a library name with a NUL was loaded";

  struct Row {
    const char* name;
    std::string service, user, password;
  };
  const Row rows[] = {
      {"service", "svc\0x"s, "alice", "pw"},
      {"user", "svc", "ali\0ce"s, "pw"},
      {"password", "svc", "alice", "p\0w"s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The log is removed before each row so the search for "start" sees only this row's calls.
    std::filesystem::remove(log);
    // A NUL in the service, user or password is a refusal (kRefused), not kNoVerdict as for the
    // library name, and no pam_start is logged.
    EXPECT_EQ(run_pam_check(lib, r.service, r.user, r.password), kRefused);
    EXPECT_EQ(log_of(log).find("start"), std::string::npos) << log_of(log);
  }
  // The same library with clean texts does start a transaction, so the
  // rows above are refused for their NUL alone.
  std::filesystem::remove(log);
  // With no VEMO_FAKE_PAM_*_RESULT set, the fake library's defaults give an accepted transaction,
  // the same as the "accepted" row of the fixture tests.
  EXPECT_EQ(run_pam_check(lib, "svc", "alice", "pw"), kAccepted);
  EXPECT_NE(log_of(log).find("start service=\"svc\" user=\"alice\""), std::string::npos) << log_of(log);
  unsetenv("VEMO_FAKE_PAM_LOG");
}

class UnlockFakePam : public ::testing::Test {
protected:
  // world_ is declared before lib_ and log_, so it is built first and both initializers can use
  // it; reordering these members would use world_ before it is constructed.
  UnlockFakePam() : lib_(world_.stage(VEMO_FAKE_PAM_LIB)), log_(world_.sub("calls")) {}

  // The environment that points vemo-unlock at the fake library.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    // The two entries go after any extra ones the row supplies, such as USER or the fake result
    // settings.
    extra.push_back("VEMO_PAM_LIB=" + lib_);
    extra.push_back("VEMO_FAKE_PAM_LOG=" + log_);
    return extra;
  }
  std::string calls() const { return log_of(log_); }

  test::UnlockWorld world_;
  std::string lib_;
  std::string log_;
};

// The exact log of an accepted run: the default service and "alice" reach pam_start, one
// conversation answers the single prompt with "pw", and pam_end gets status 0.
constexpr const char* kFullRun =
    "load\n"
    "start service=\"vemo-unlock\" user=\"alice\"\n"
    "authenticate flags=0\n"
    "conv rc=0\n"
    "reply 0 retcode=0 resp=\"pw\"\n"
    "acct_mgmt flags=0\n"
    "end status=0\n";

// Exit 1 needs a verdict. A failed authentication skips acct_mgmt, and a failed account check
// still ends with the authentication status. A failed pam_start, or one that gives no handle,
// gives exit 2 without pam_end.
TEST_F(UnlockFakePam, TransactionOrderAndVerdict) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    int want;
    std::string want_calls;
  };
  const Row rows[] = {
      {"accepted", {}, 0, kFullRun},
      // PAM_AUTH_ERR
      {"authentication fails: no account check, pam_end gets its status",
       {"VEMO_FAKE_PAM_AUTH_RESULT=7"},
       1,
       "load\n"
       "start service=\"vemo-unlock\" user=\"alice\"\n"
       "authenticate flags=0\n"
       "conv rc=0\n"
       "reply 0 retcode=0 resp=\"pw\"\n"
       "end status=7\n"},
      // PAM_ACCT_EXPIRED; pam_end still gets the authentication status
      {"account expired",
       {"VEMO_FAKE_PAM_ACCT_RESULT=13"},
       1,
       "load\n"
       "start service=\"vemo-unlock\" user=\"alice\"\n"
       "authenticate flags=0\n"
       "conv rc=0\n"
       "reply 0 retcode=0 resp=\"pw\"\n"
       "acct_mgmt flags=0\n"
       "end status=0\n"},
      // PAM_SYSTEM_ERR
      {"pam_start fails: no pam_end",
       {"VEMO_FAKE_PAM_START_RESULT=4"},
       2,
       "load\n"
       "start service=\"vemo-unlock\" user=\"alice\"\n"},
      {"pam_start gives no handle: no pam_end",
       {"VEMO_FAKE_PAM_NO_HANDLE=1"},
       2,
       "load\n"
       "start service=\"vemo-unlock\" user=\"alice\"\n"},
      {"only prompts are answered",
       {"VEMO_FAKE_PAM_MESSAGES=4,1,null,3,2,77"},
       0,
       "load\n"
       "start service=\"vemo-unlock\" user=\"alice\"\n"
       "authenticate flags=0\n"
       "conv rc=0\n"
       "reply 0 retcode=0 resp=null\n"
       "reply 1 retcode=0 resp=\"pw\"\n"
       "reply 2 retcode=0 resp=null\n"
       "reply 3 retcode=0 resp=null\n"
       "reply 4 retcode=0 resp=\"pw\"\n"
       "reply 5 retcode=0 resp=null\n"
       "acct_mgmt flags=0\n"
       "end status=0\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_);
    // vemo-unlock runs with "alice" as argv[1] and "pw\n" on standard input. Since the verdict is
    // only the exit status, stdout and stderr must stay empty.
    const auto res = world_.run({"alice"}, env(r.env), "pw\n");
    // Checking `exited` first makes a run killed by a signal report its wait status instead of a
    // meaningless exit code.
    ASSERT_TRUE(res.exited) << res.wait_status;
    EXPECT_EQ(res.exit_code, r.want);
    EXPECT_EQ(calls(), r.want_calls);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

// What reaches the conversation's answer from each standard input.
TEST_F(UnlockFakePam, PasswordLine) {
  struct Row {
    const char* name;
    std::string input;
    // The fake logs the reply quoted, with bytes such as CR, tab or non-ASCII as \xNN escapes,
    // e.g. "pw\r" logs as "pw\x0d".
    std::string want_reply;  // as the fake logs it
  };
  using namespace std::string_literals;
  // At 10000 bytes the line cannot arrive in one read, so read_line must grow its SecretBytes
  // across several reads.
  const std::string long_pw(10000, 'a');
  // In the boundary rows the newline is byte 4096 or 4097 of the input. In both, the trailing "c"
  // read after it must not reach the answer.
  const Row rows[] = {
      {"LF", "pw\n", "\"pw\""},
      {"CRLF", "pw\r\n", "\"pw\""},
      {"lone CR stays", "pw\r", "\"pw\\x0d\""},
      {"only one CR goes", "pw\r\r\n", "\"pw\\x0d\""},
      {"CR inside stays", "p\rw\n", "\"p\\x0dw\""},
      {"no line end", "pw", "\"pw\""},
      {"first of two lines", "one\ntwo\n", "\"one\""},
      {"what follows the line need not be UTF-8", "one\n\xff\xfe", "\"one\""},
      {"empty input", "", "\"\""},
      {"empty line", "\n", "\"\""},
      {"surrounding spaces stay", "  pw \t\n", "\"  pw \\x09\""},
      {"UTF-8", "p\xc3\xa4ss\n", "\"p\\xc3\\xa4ss\""},
      {"longer than one read", long_pw + "\n", "\"" + long_pw + "\""},
      {"line end on a read boundary", std::string(4095, 'b') + "\n" + "c", "\"" + std::string(4095, 'b') + "\""},
      {"line end just past a read boundary", std::string(4096, 'b') + "\nc", "\"" + std::string(4096, 'b') + "\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_);
    const auto res = world_.run({"alice"}, env(), r.input);
    ASSERT_TRUE(res.exited) << res.wait_status;
    // Every row is accepted, empty input included, so an empty password still reaches the
    // conversation as "".
    EXPECT_EQ(res.exit_code, 0);
    // Matching up to the trailing newline keeps a short reply like "pw" from matching a longer
    // logged one.
    EXPECT_NE(calls().find("reply 0 retcode=0 resp=" + r.want_reply + "\n"), std::string::npos) << calls();
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

// Inputs that end the program before or without a transaction.
TEST_F(UnlockFakePam, NoTransaction) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::vector<std::string> env;
    int want;
    const char* want_calls;
  };
  // Invalid UTF-8 in the password or user argument gives 2 with an empty log, so the library is
  // never loaded. An overlong form of NUL is invalid UTF-8 (2), while a real NUL loads the library
  // but starts nothing (1).
  const Row rows[] = {
      {"password not UTF-8: library never loaded", {"alice"}, "p\xffw\n", env(), 2, ""},
      {"overlong NUL in the password", {"alice"}, "p\xc0\x80w\n", env(), 2, ""},
      {"user argument not UTF-8", {"al\xffice"}, "pw\n", env(), 2, ""},
      {"NUL in the password", {"alice"}, "p\0w\n"s, env(), 1, "load\n"},
      {"library file missing",
       {"alice"},
       "pw\n",
       {"VEMO_PAM_LIB=" + world_.sub("missing.so"), "VEMO_FAKE_PAM_LOG=" + log_},
       2,
       ""},
      {"library without pam_acct_mgmt",
       {"alice"},
       "pw\n",
       {"VEMO_PAM_LIB=" + world_.stage(VEMO_FAKE_PAM_NO_ACCT_LIB), "VEMO_FAKE_PAM_LOG=" + log_},
       2,
       "load\n"},
      {"library is not a shared object",
       {"alice"},
       "pw\n",
       {"VEMO_PAM_LIB=" + world_.sub("calls-dir"), "VEMO_FAKE_PAM_LOG=" + log_},
       2,
       ""},
  };
  // The directory is created before the loop so the "not a shared object" row points VEMO_PAM_LIB
  // at a directory; that row expects exit 2 and an empty log.
  testing::make_dirs(world_.sub("calls-dir"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_);
    const auto res = world_.run(r.args, r.env, r.input);
    ASSERT_TRUE(res.exited) << res.wait_status;
    EXPECT_EQ(res.exit_code, r.want);
    EXPECT_EQ(calls(), r.want_calls);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

TEST_F(UnlockFakePam, StdinThatCannotBeReadGivesNoVerdict) {
  // A write-only descriptor as standard input: every read fails.
  testing::RunOptions opts;
  opts.program = testing::unlock_bin();
  opts.args = {"alice"};
  opts.env = env();
  // Opened write-only and mapped to descriptor 0, this makes every read of standard input fail.
  const int wfd = ::open(world_.sub("stdin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(wfd, 0);
  opts.fds = {{wfd, 0}};
  const auto res = testing::run(opts);
  ::close(wfd);
  ASSERT_TRUE(res.exited) << res.wait_status;
  // Exit 2 with an empty log shows that a failed password read ends the run before the library is
  // loaded.
  EXPECT_EQ(res.exit_code, 2);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
}

// The chosen user and service reach pam_start unchanged. Spaces stay, a blank argument falls back
// to USER, and only argv[1] is read, so a later argument that is not UTF-8 does no harm.
TEST_F(UnlockFakePam, UserAndServiceReachPamStart) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* want_start;
  };
  const Row rows[] = {
      {"argument over USER", {"alice"}, {"USER=bob"}, "start service=\"vemo-unlock\" user=\"alice\""},
      {"argument with spaces", {" alice "}, {"USER=bob"}, "start service=\"vemo-unlock\" user=\" alice \""},
      {"blank argument: USER", {"   "}, {"USER=bob"}, "start service=\"vemo-unlock\" user=\"bob\""},
      {"no argument: USER", {}, {"USER=bob"}, "start service=\"vemo-unlock\" user=\"bob\""},
      {"no argument, no USER: empty", {}, {}, "start service=\"vemo-unlock\" user=\"\""},
      {"later arguments ignored", {"alice", "bob", "\xff"}, {}, "start service=\"vemo-unlock\" user=\"alice\""},
      {"service from the environment",
       {"alice"},
       {"VEMO_UNLOCK_PAM_SERVICE=login"},
       "start service=\"login\" user=\"alice\""},
      {"empty service", {"alice"}, {"VEMO_UNLOCK_PAM_SERVICE="}, "start service=\"\" user=\"alice\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_);
    const auto res = world_.run(r.args, env(r.env), "pw\n");
    ASSERT_TRUE(res.exited) << res.wait_status;
    EXPECT_EQ(res.exit_code, 0);
    // Surrounding the start line with newlines makes the match a whole log line, not part of a
    // longer one.
    EXPECT_NE(calls().find(std::string("\n") + r.want_start + "\n"), std::string::npos) << calls();
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

}  // namespace
}  // namespace vemo::unlock

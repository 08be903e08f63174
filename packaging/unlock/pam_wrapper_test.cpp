// vemo-unlock against real Linux-PAM, confined to test service files by
// pam_wrapper. The wrapper is given as the PAM library itself: preloading it
// would not work, since entry points looked up on the loaded library's
// handle bypass a preload.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support.h"

namespace vemo::unlock {
namespace {

#if defined(__x86_64__)
// The multiarch directory name that find_lib joins to each library root; any other architecture
// stops the build here.
constexpr const char* kMultiarch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kMultiarch = "aarch64-linux-gnu";
#else
#error "unknown multiarch directory"
#endif

// `rel` under this architecture's library directory.
std::optional<std::string> find_lib(const std::string& rel) {
  // /usr/lib is tried before /lib, so the first existing path wins; nullopt when neither root has
  // the file.
  for (const std::string root : {"/usr/lib/", "/lib/"}) {
    const std::string p = root + kMultiarch + "/" + rel;
    if (std::filesystem::exists(p)) return p;
  }
  return std::nullopt;
}

class UnlockPamWrapper : public ::testing::Test {
protected:
  void SetUp() override {
    const auto wrapper = find_lib("libpam_wrapper.so");
    const auto matrix = find_lib("pam_wrapper/pam_matrix.so");
    const auto chatty = find_lib("pam_wrapper/pam_chatty.so");
    // A fatal assertion in SetUp skips the test body, so no row ever runs against a missing
    // module.
    ASSERT_TRUE(wrapper && matrix && chatty) << "libpam-wrapper is missing: run scripts/deps";
    const auto deny = find_lib("security/pam_deny.so");
    const auto permit = find_lib("security/pam_permit.so");
    ASSERT_TRUE(deny && permit) << "libpam-modules is missing: run scripts/deps";
    wrapper_ = *wrapper;
    chatty_ = *chatty;
    deny_ = *deny;
    permit_ = *permit;
    // Each passdb line is user, password and allowed service; alice is allowed the vemo-unlock
    // service that install writes for every row.
    const std::string passdb = world_.sub("passdb");
    // carol may only use another service, so her account check fails here.
    testing::write_file(passdb, "alice:secret:vemo-unlock\ncarol:secret:othersvc\n");
    // The passdb argument is folded into matrix_, so every stack line built from it points
    // pam_matrix at this file.
    matrix_ = *matrix + " passdb=" + passdb;
    testing::make_dirs(services_);
    // A service that refuses everyone, to see the service choice reach PAM.
    testing::write_file(services_ + "/strict", "auth required " + deny_ + "\naccount required " + deny_ + "\n");
  }

  // Installs `stack` as the "vemo-unlock" service, and as "other", which PAM
  // falls back to for a service without a file.
  void install(const std::string& stack) const {
    testing::write_file(services_ + "/vemo-unlock", stack);
    testing::write_file(services_ + "/other", stack);
  }

  std::vector<std::string> env(std::vector<std::string> extra = {},
                               std::optional<std::string> library = std::nullopt) const {
    // The library defaults to libpam_wrapper unless a caller passes another; PAM_WRAPPER and
    // PAM_WRAPPER_SERVICE_DIR make the wrapper read service files from services_.
    extra.push_back("VEMO_PAM_LIB=" + library.value_or(wrapper_));
    extra.push_back("PAM_WRAPPER=1");
    extra.push_back("PAM_WRAPPER_SERVICE_DIR=" + services_);
    return extra;
  }

  test::UnlockWorld world_;
  // Members are initialised in declaration order, so world_ already exists when sub() is called
  // here.
  std::string services_ = world_.sub("services");
  std::string wrapper_, matrix_, chatty_, deny_, permit_;
};

TEST_F(UnlockPamWrapper, Verdicts) {
  using namespace std::string_literals;
  // The stack most rows share: pam_matrix checks both the password and the account.
  const std::string matrix_both = "auth required " + matrix_ + "\naccount required " + matrix_ + "\n";
  struct Row {
    const char* name;
    std::string stack;
    std::vector<std::string> args;
    std::optional<std::string> password;
    std::vector<std::string> env;
    int want;
  };
  // Every row installs its own stack before running, so no row depends on the one before; want is
  // the expected exit code, 0 for accepted and 1 for refused.
  const Row rows[] = {
      {"right password", matrix_both, {"alice"}, "secret\n", {}, 0},
      {"right password, CRLF", matrix_both, {"alice"}, "secret\r\n", {}, 0},
      {"right password, no line end", matrix_both, {"alice"}, "secret", {}, 0},
      {"wrong password", matrix_both, {"alice"}, "wrong\n", {}, 1},
      {"lone CR is part of the password", matrix_both, {"alice"}, "secret\r", {}, 1},
      {"empty password", matrix_both, {"alice"}, "", {}, 1},
      // Cut at the NUL, this would be the right password.
      {"NUL in the password", matrix_both, {"alice"}, "secret\0junk\n"s, {}, 1},
      {"unknown user", matrix_both, {"mallory"}, "secret\n", {}, 1},
      {"user from USER", matrix_both, {}, "secret\n", {"USER=alice"}, 0},
      {"argument over USER", matrix_both, {"mallory"}, "secret\n", {"USER=alice"}, 1},
      {"account not allowed for this service", matrix_both, {"carol"}, "secret\n", {}, 1},
      {"same user with the account check passing",
       "auth required " + matrix_ + "\naccount required " + permit_ + "\n",
       {"carol"},
       "secret\n",
       {},
       0},
      {"account stack denies",
       "auth required " + matrix_ + "\naccount required " + deny_ + "\n",
       {"alice"},
       "secret\n",
       {},
       1},
      {"prompt with echo",
       "auth required " + matrix_ + " echo\naccount required " + matrix_ + "\n",
       {"alice"},
       "secret\n",
       {},
       0},
      {"information and error texts around the prompt",
       "auth required " + chatty_ + " num_lines=3 info error\nauth required " + matrix_ +
           " verbose\naccount required " + matrix_ + "\n",
       {"alice"},
       "secret\n",
       {},
       0},
      {"information texts, wrong password",
       "auth required " + chatty_ + " num_lines=3 info error\nauth required " + matrix_ +
           " verbose\naccount required " + matrix_ + "\n",
       {"alice"},
       "wrong\n",
       {},
       1},
      {"service chosen by the environment", matrix_both, {"alice"}, "secret\n", {"VEMO_UNLOCK_PAM_SERVICE=strict"}, 1},
  };
  // SCOPED_TRACE tags each failure with the row name, and the fatal assertion stops at a run that
  // did not exit normally, printing its wait status.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    install(r.stack);
    const auto res = world_.run(r.args, env(r.env), r.password);
    ASSERT_TRUE(res.exited) << res.wait_status;
    EXPECT_EQ(res.exit_code, r.want);
    // Nothing may appear on either stream, even in the rows where pam_chatty sends information and
    // error texts.
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

TEST_F(UnlockPamWrapper, LibraryThatIsNotPamGivesNoVerdict) {
  // This stack would accept alice's password, so exit code 2 can only come from the library
  // failing to load.
  install("auth required " + matrix_ + "\naccount required " + matrix_ + "\n");
  struct Row {
    const char* name;
    std::string library;
  };
  // One path that does not exist and one that exists but is the passdb text file, so loading fails
  // in both ways.
  const Row rows[] = {
      {"missing file", world_.sub("libpam-missing.so")},
      {"not a library", world_.sub("passdb")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto res = world_.run({"alice"}, env({}, r.library), "secret\n");
    ASSERT_TRUE(res.exited) << res.wait_status;
    // 2 is the no-verdict exit, kept apart from the refusal code 1 seen in Verdicts.
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
}

}  // namespace
}  // namespace vemo::unlock

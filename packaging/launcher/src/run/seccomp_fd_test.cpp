/*
 * Checks that prepare_seccomp stages the right compiled program in a descriptor with no path. The
 * first test drives the string overload through a table of profiles, package ids and entitlement
 * files, comparing the file's contents, position, close-on-exec flag, link count, /proc name and
 * printed notice; it then checks the manifest overload once. The other two tests fork a child that
 * installs a libseccomp filter before calling the step. The filter makes memfd_create fail, and
 * optionally O_TMPFILE opens fail too. The child writes "key value" lines to a pipe, and the
 * parent parses them into a map.
 */
#include "run/seccomp_fd.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"
#include "seccomp/baseline.h"

namespace vemo::launcher::run {
namespace {

// The defaults (-1 position, 1 link, empty text) differ from every expected value, so a failed
// lseek, fstat or readlink shows up as a mismatch.
struct FileFacts {
  std::string contents;  // read from offset 0 without moving the position
  off_t position = -1;
  bool cloexec = false;
  nlink_t links = 1;
  std::string link_text;  // what /proc shows for the descriptor
};

// pread leaves the file position untouched, so the lseek that follows measures where the step left
// it. Only the first 64 KiB are read; a longer program would compare unequal.
FileFacts facts_of(int fd) {
  FileFacts f;
  std::string buf(1 << 16, '\0');
  const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  if (n > 0) f.contents.assign(buf.data(), static_cast<std::size_t>(n));
  f.position = ::lseek(fd, 0, SEEK_CUR);
  f.cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0) f.links = st.st_nlink;
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(proc.c_str(), link, sizeof link);
  if (len > 0) f.link_text.assign(link, static_cast<std::size_t>(len));
  return f;
}

// A compile failure is recorded without stopping the test, and the empty result then makes every
// later contents comparison fail as well.
std::string baseline(bool allow_jit) {
  auto program = seccomp::build_baseline(allow_jit);
  if (!program) {
    ADD_FAILURE() << program.error().message();
    return {};
  }
  return *program;
}

// Captures what the step prints as its notice.
class NoticeStream {
public:
  NoticeStream() : file_(std::tmpfile()) {}
  ~NoticeStream() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  // Rewinds first, because the print leaves the stream positioned after the notice and fread would
  // otherwise return nothing.
  std::string text() const {
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

private:
  std::FILE* file_;
};

TEST(PrepareSeccompFd, StagesTheResolvedProgram) {
  const std::string baseline_program = baseline(false);
  const std::string jit_program = baseline(true);
  // Without the write-xor-execute rules the JIT program is a different,
  // shorter program.
  ASSERT_LT(jit_program.size(), baseline_program.size());

  testing::TempDir dir;
  // The case "entitled by the named file" passes only because dev.example.web matches this
  // pattern. Cases given dir.sub("missing") name no file, so they fall back to the built-in list.
  testing::write_file(dir.sub("jit"), "dev.example.*\n");
  struct Case {
    const char* name;
    std::string profile;
    std::string id;
    std::string entitlement_file;
    bool jit;
    std::string notice;
  };
  const Case cases[] = {
      {"default profile, no notice", "vemo-default", "dev.vemo.notes", dir.sub("missing"), false, ""},
      {"entitled by the built-in list", "vemo-jit", "dev.vemo.browser", dir.sub("missing"), true, ""},
      {"entitled by the named file", "vemo-jit", "dev.example.web", dir.sub("jit"), true, ""},
      {"not entitled", "vemo-jit", "dev.vemo.notes", dir.sub("missing"), false,
       "vemo-launcher: dev.vemo.notes asked for seccomp profile vemo-jit, which the image does not entitle it to; "
       "applying vemo-default (write-xor-execute enforced). Entitlement is decided by "
       "/usr/lib/vemo/jit-entitled.conf, not by the package.\n"},
      {"unknown profile", "strict", "dev.vemo.browser", dir.sub("missing"), false,
       "vemo-launcher: manifest asked for seccomp profile strict, which is not one we know; applying vemo-default "
       "(write-xor-execute enforced)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeStream notices;
    // The environment holds only the variable that names the entitlement file.
    auto fd = prepare_seccomp(c.id, c.profile, {{"VEMO_JIT_ENTITLED_FILE", c.entitlement_file}}, notices.get());
    ASSERT_TRUE(fd.has_value());
    const auto f = facts_of(fd->fd.get());
    EXPECT_EQ(f.contents, c.jit ? jit_program : baseline_program);
    EXPECT_EQ(f.position, 0) << "bubblewrap reads from the current position";
    EXPECT_TRUE(f.cloexec) << "helpers spawned before bubblewrap must not inherit it";
    EXPECT_EQ(f.links, 0u) << "the file must have no path";
    // The memfd name is fixed, so this expectation holds only where memory files are available.
    EXPECT_EQ(f.link_text, "/memfd:vemo-launcher-seccomp (deleted)");
    EXPECT_EQ(notices.text(), c.notice);
  }

  // With an empty environment and the notice going to stderr, the default profile must yield the
  // non-JIT program.
  manifest::Manifest m;
  m.id = "dev.vemo.notes";  // sandbox.seccomp keeps its default
  auto fd = prepare_seccomp(m, {});
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(facts_of(fd->fd.get()).contents, baseline_program);
}

// Runs the step in a child under a filter that takes memory files away (and
// with `no_tmpfile` unnamed temporary files too), and reports what it made.
std::map<std::string, std::string> prepare_without_memfd(bool no_tmpfile) {
  auto pipe = make_pipe();
  if (!pipe) return {{"error", "pipe"}};
  const pid_t pid = ::fork();
  // The child ends with _exit, so gtest teardown and atexit handlers never run twice.
  if (pid == 0) {
    std::ostringstream report;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(memfd_create), 0);
    if (no_tmpfile) {
      // O_TMPFILE contains the O_DIRECTORY bit, so masking that bit out leaves only the bit unique
      // to O_TMPFILE. Plain directory opens therefore still succeed.
      const std::uint64_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
      // The flags are argument 2 of openat but argument 1 of open, hence the two comparisons.
      rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(openat), 1,
                             SCMP_A2_64(SCMP_CMP_MASKED_EQ, tmpfile_bit, tmpfile_bit));
      rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(open), 1,
                             SCMP_A1_64(SCMP_CMP_MASKED_EQ, tmpfile_bit, tmpfile_bit));
    }
    // rc collects the OR of every rule result, so any nonzero return reports "error filter".
    if (rc != 0 || seccomp_load(ctx) != 0) {
      report << "error filter\n";
    } else {
      auto fd = prepare_seccomp("dev.vemo.notes", "vemo-default", {}, stderr);
      if (fd) {
        const auto f = facts_of(fd->fd.get());
        report << "result fd\n"
               << "contents " << (f.contents == *seccomp::build_baseline(false) ? "baseline" : "other") << "\n"
               << "position " << f.position << "\n"
               << "cloexec " << f.cloexec << "\n"
               << "links " << f.links << "\n"
               << "link " << f.link_text << "\n";
      } else if (const auto* io = std::get_if<IoError>(&fd.error())) {
        report << "result io\nmessage " << io->message() << "\n";
      } else {
        report << "result seccomp\nmessage " << std::get<seccomp::SeccompError>(fd.error()).message() << "\n";
      }
    }
    const std::string text = report.str();
    (void)!::write(pipe->write.get(), text.data(), text.size());
    ::_exit(0);
  }
  // Closing the parent's write end lets read_to_end see end of file once the child exits.
  pipe->write.reset();
  auto text = read_to_end(pipe->read.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::map<std::string, std::string> out;
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    // Splits at the first space only. For example, "message Operation not supported (os error 95)"
    // maps the key message to everything after that space, and a line with no space maps to "".
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

TEST(PrepareSeccompFd, FallsBackToAnUnnamedFileInTmp) {
  auto r = prepare_without_memfd(false);
  ASSERT_EQ(r["result"], "fd") << r["error"] << r["message"];
  EXPECT_EQ(r["contents"], "baseline");
  EXPECT_EQ(r["position"], "0");
  EXPECT_EQ(r["cloexec"], "1");
  EXPECT_EQ(r["links"], "0") << "an O_TMPFILE file has no name";
  // The fallback file's /proc link is expected to start with "/tmp/#" rather than a memfd name.
  EXPECT_TRUE(r["link"].starts_with("/tmp/#")) << r["link"];
}

TEST(PrepareSeccompFd, NoMemoryFileAndNoTemporaryFileIsAnIoError) {
  auto r = prepare_without_memfd(true);
  EXPECT_EQ(r["result"], "io") << r["error"];
  // The message combines the strerror text with the errno value the filter returns for O_TMPFILE
  // opens.
  EXPECT_EQ(r["message"], "Operation not supported (os error 95)");
}

}  // namespace
}  // namespace vemo::launcher::run

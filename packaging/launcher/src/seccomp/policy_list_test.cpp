/*
 * Tests PolicyList parsing and matching from a table of list texts, each with ids that must and
 * must not match. It then tests which source load_policy_list takes (the file the environment
 * names, the default file or the built-in text), using real files in a temporary directory.
 */
#include "seccomp/policy_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace vemo::launcher::seccomp {
namespace {

struct MatchCase {
  const char* name;
  std::string text;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

TEST(PolicyList, ParseAndMatch) {
  // Each case parses its text once and checks every listed id both ways. The empty id shows that
  // an exact entry rejects it and a lone star accepts it.
  const MatchCase cases[] = {
      {"exact entry is byte for byte",
       "dev.vemo.music\n",
       {"dev.vemo.music"},
       {"dev.vemo.musi", "dev.vemo.music2", "Dev.vemo.music", "dev.vemo.music ", ""}},
      {"prefix entry with a trailing comment",
       "dev.example.* # engines that JIT\n",
       {"dev.example.web", "dev.example."},
       {"dev.exampl", "dev.example", "xdev.example.web"}},
      {"a lone star matches every id", "*\n", {"dev.vemo.browser", "anything", ""}, {}},
      {"a star inside an entry is literal", "dev.*.web\n", {"dev.*.web"}, {"dev.x.web", "dev.x"}},
      {"white space around entries is trimmed, Unicode included",
       "  dev.vemo.tube \t\r\n\xC2\xA0"
       "dev.vemo.music\xE2\x80\x83\n",
       {"dev.vemo.tube", "dev.vemo.music"},
       {" dev.vemo.tube", "dev.vemo.tube \t"}},
      {"white space inside an entry stays", "dev.a b\n", {"dev.a b"}, {"dev.a", "dev.ab"}},
      {"comment at line start and after text",
       "# dev.vemo.tube\ndev.vemo.music# dev.vemo.browser\n",
       {"dev.vemo.music"},
       {"dev.vemo.tube", "dev.vemo.browser", "dev.vemo.music# dev.vemo.browser"}},
      {"CRLF lines and no final newline", "dev.a\r\ndev.b", {"dev.a", "dev.b"}, {"dev.a\r"}},
      {"only comments and blank lines is an empty list", "# nothing here\n\n   \n#*\n", {}, {"dev.vemo.browser", ""}},
      {"empty text is an empty list", "", {}, {"dev.vemo.browser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = PolicyList::parse(c.text);
    for (const auto& id : c.matching) EXPECT_TRUE(list.matches(id)) << "id " << id;
    for (const auto& id : c.not_matching) EXPECT_FALSE(list.matches(id)) << "id " << id;
  }
}

// Which list applies: the file named by the environment, the default file,
// or the built-in list when the file cannot be read.
TEST(PolicyList, LoadChoosesTheFileOrTheBuiltIn) {
  testing::TempDir dir;
  testing::write_file(dir.sub("listed"), "dev.from.file\n");
  testing::write_file(dir.sub("comments"), "# nobody\n");
  // A valid line is followed by a lone 0xE9 byte, which is not UTF-8. The whole file must be
  // rejected, not just its bad line dropped.
  testing::write_file(dir.sub("latin1"), "dev.from.file\n\xE9\n");
  // A directory at the path must count as unreadable, giving the built-in list rather than an
  // empty one.
  testing::make_dirs(dir.sub("a-directory"));
  const std::string missing = dir.sub("missing");

  struct Case {
    const char* name;
    std::string default_path;
    std::optional<std::string> env_value;
    bool from_file;  // else the built-in list applies
  };
  // A missing file, an empty variable, a non-UTF-8 file and a directory all fall back. Whenever
  // the variable is set, its file is used instead of the default, even when the default is
  // readable.
  const Case cases[] = {
      {"default file when the variable is unset", dir.sub("listed"), std::nullopt, true},
      {"variable names the file instead", missing, dir.sub("listed"), true},
      {"variable wins over a readable default", dir.sub("comments"), dir.sub("listed"), true},
      {"variable set to a missing file", dir.sub("listed"), missing, false},
      {"variable set but empty", dir.sub("listed"), std::string(), false},
      {"default file missing", missing, std::nullopt, false},
      {"file that is not UTF-8", dir.sub("latin1"), std::nullopt, false},
      {"a directory", dir.sub("a-directory"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh environment. The variable is added only when the case gives a value,
    // so the unset case reaches the default path.
    env::Env env;
    if (c.env_value) env["VEMO_TEST_POLICY"] = *c.env_value;
    // The built-in text and the listed file each name one distinct id, so exactly one of the two
    // checks below holds for every case.
    const PolicySource source{"VEMO_TEST_POLICY", c.default_path, "dev.built.in\n"};
    const auto list = load_policy_list(source, env);
    EXPECT_EQ(list.matches("dev.from.file"), c.from_file);
    EXPECT_EQ(list.matches("dev.built.in"), !c.from_file);
  }

  // A readable file holding only comments is an empty list, not the
  // built-in one.
  const auto empty = load_policy_list({"VEMO_TEST_POLICY", dir.sub("comments"), "dev.built.in\n"}, {});
  // The file was read, so the fallback is not used even though the list it gives matches nothing.
  EXPECT_TRUE(empty.entries().empty());
}

}  // namespace
}  // namespace vemo::launcher::seccomp

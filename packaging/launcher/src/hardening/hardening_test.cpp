/*
 * Table-driven checks of the allocator search and the list decision, each case run against a
 * freshly built temporary tree. build_tree lays out files, directories and symbolic links from
 * relative paths, then the test calls search_tree, find_scudo_allocator or is_untrusted_parser and
 * compares the result with the expected path joined to the fixture root.
 */
#include "hardening/hardening.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace vemo::launcher::hardening {
namespace {

namespace fs = std::filesystem;

// The file name every fixture places; hits are found only while it matches kScudoLibrary.
const std::string kLib = "libclang_rt.scudo_standalone.so";

// A symbolic link to create in the fixture; both ends are joined to the root, so the link target
// is an absolute path.
struct Link {
  std::string at;      // relative to the fixture root
  std::string target;  // relative to the fixture root
};

// A fixture tree: regular files, directories and symbolic links below a
// temporary directory.
void build_tree(const testing::TempDir& root, const std::vector<std::string>& files,
                const std::vector<std::string>& dirs, const std::vector<Link>& links) {
  // Directories come first so cases can have directories that hold no file at all.
  for (const auto& d : dirs) testing::make_dirs(root.sub(d));
  for (const auto& f : files) {
    // Each file's parent directories are created before the file is written.
    testing::make_dirs(fs::path(root.sub(f)).parent_path());
    testing::write_file(root.sub(f), "not really a library");
  }
  for (const auto& l : links) {
    testing::make_dirs(fs::path(root.sub(l.at)).parent_path());
    // ASSERT inside a void helper returns only from build_tree; the calling test keeps running
    // with a partial tree.
    ASSERT_EQ(::symlink(root.sub(l.target).c_str(), root.sub(l.at).c_str()), 0) << l.at;
  }
}

// Each case searches from root/clang, so "a missing start directory" simply has no clang
// directory.
TEST(SearchTree, FindsTheHighestNamedHitWithinTheDepth) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<Link> links;
    unsigned depth;
    std::optional<std::string> expected;  // relative to the fixture root
  };
  // With a "clang/18" prefix, the library sits three levels below clang: 18, lib, and the triple
  // directory.
  const std::string triple = "/lib/x86_64-unknown-linux-gnu/";
  // "9 sorts after 18" holds because '9' is greater than '1' as a byte, so clang/9 is visited
  // first despite the lower version.
  const Case cases[] = {
      {"three levels below the start", {"clang/18" + triple + kLib}, {}, {}, 3, "clang/18" + triple + kLib},
      {"9 sorts after 18 in byte order",
       {"clang/9" + triple + kLib, "clang/18" + triple + kLib},
       {},
       {},
       3,
       "clang/9" + triple + kLib},
      {"a higher version without the library is passed over",
       {"clang/14" + triple + kLib},
       {"clang/17" + triple},
       {},
       3,
       "clang/14" + triple + kLib},
      {"four levels below is beyond the depth", {"clang/18/lib/linux/extra/" + kLib}, {}, {}, 3, std::nullopt},
      {"depth 0 still looks in the directory itself", {"clang/" + kLib}, {}, {}, 0, "clang/" + kLib},
      {"depth 0 goes no deeper", {"clang/18/" + kLib}, {}, {}, 0, std::nullopt},
      {"a symlinked directory is not entered",
       {"elsewhere/lib/linux/" + kLib, "clang/18" + triple + kLib},
       {},
       {{"clang/99", "elsewhere"}},
       3,
       "clang/18" + triple + kLib},
      {"a tree reached only through a symlinked directory is not searched",
       {"elsewhere/lib/linux/" + kLib},
       {"clang"},
       {{"clang/18", "elsewhere"}},
       3,
       std::nullopt},
      {"a symlink to a regular file is a hit",
       {"real/" + kLib},
       {"clang/18/lib/linux"},
       {{"clang/18/lib/linux/" + kLib, "real/" + kLib}},
       3,
       "clang/18/lib/linux/" + kLib},
      {"a dangling symlink is no hit",
       {},
       {"clang/18/lib/linux"},
       {{"clang/18/lib/linux/" + kLib, "gone"}},
       3,
       std::nullopt},
      {"a directory with the library's name is no hit", {}, {"clang/18/lib/linux/" + kLib}, {}, 3, std::nullopt},
      {"a missing start directory", {}, {}, {}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    build_tree(root, c.files, c.dirs, c.links);
    const auto hit = search_tree(root.sub("clang"), kLib, c.depth);
    if (c.expected) {
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->native(), root.sub(*c.expected));
    } else {
      // The streamed message is evaluated only when the check fails, that is when hit does hold a
      // value.
      EXPECT_FALSE(hit.has_value()) << hit->native();
    }
  }
}

TEST(FindScudoAllocator, SearchesTheFixedPlacesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> expected;
  };
  // The lib tree carries the higher version 19, so "the lib64 clang tree before the lib one" shows
  // that directory order beats version order.
  const std::string lib64_tree = "usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/" + kLib;
  const std::string lib_tree = "usr/lib/clang/19/lib/x86_64-unknown-linux-gnu/" + kLib;
  const Case cases[] = {
      {"only in a target directory of /usr/lib64/clang", {lib64_tree}, lib64_tree},
      {"only in /usr/lib/clang", {lib_tree}, lib_tree},
      {"/usr/lib64 itself first", {"usr/lib64/" + kLib, "usr/lib/" + kLib, lib64_tree}, "usr/lib64/" + kLib},
      {"/usr/lib itself before any clang tree", {"usr/lib/" + kLib, lib64_tree}, "usr/lib/" + kLib},
      {"the lib64 clang tree before the lib one", {lib64_tree, lib_tree}, lib64_tree},
      {"nowhere", {"usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/libclang_rt.asan.so"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    build_tree(root, c.files, {}, {});
    // The fixture root stands in for "/", so every search location is resolved below it.
    const auto hit = find_scudo_allocator(root.path());
    if (c.expected) {
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->native(), root.sub(*c.expected));
    } else {
      EXPECT_FALSE(hit.has_value()) << hit->native();
    }
  }
}

// Checks both halves of the answer: list membership, and an allocator path only for listed ids and
// only when the root holds one.
TEST(IsUntrustedParser, ListAndAllocator) {
  testing::TempDir policies;
  // A trailing-star entry; the cases show it marks "dev.vemo.notes" and the bare "dev.vemo." but
  // not "dev.vemox".
  testing::write_file(policies.sub("prefix"), "dev.vemo.*\n");
  testing::write_file(policies.sub("comments"), "# nothing is parsed from strangers here\n");
  // A path that is never written; cases using it expect the answers of the built-in list.
  const std::string no_file = policies.sub("missing");

  testing::TempDir with_lib;
  const std::string lib = "usr/lib64/clang/18/lib/x86_64-unknown-linux-gnu/" + kLib;
  build_tree(with_lib, {lib}, {}, {});
  // An empty root, so a listed id gets no allocator.
  testing::TempDir without_lib;

  struct Case {
    const char* name;
    std::string policy_file;
    std::string id;
    const testing::TempDir* root;
    bool untrusted;
    bool allocator;
  };
  const Case cases[] = {
      {"built-in list: music", no_file, "dev.vemo.music", &with_lib, true, true},
      {"built-in list: tube", no_file, "dev.vemo.tube", &with_lib, true, true},
      {"built-in list: browser", no_file, "dev.vemo.browser", &with_lib, true, true},
      {"built-in entries are exact", no_file, "dev.vemo.music.beta", &with_lib, false, false},
      {"not listed: no allocator even when one exists", no_file, "dev.vemo.notes", &with_lib, false, false},
      {"listed without an allocator on the host", no_file, "dev.vemo.music", &without_lib, true, false},
      {"prefix entry marks its ids", policies.sub("prefix"), "dev.vemo.notes", &with_lib, true, true},
      {"prefix entry marks the bare prefix", policies.sub("prefix"), "dev.vemo.", &with_lib, true, true},
      {"prefix entry marks no other id", policies.sub("prefix"), "dev.vemox", &with_lib, false, false},
      {"a list of comments marks no package", policies.sub("comments"), "dev.vemo.music", &with_lib, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set per case through the Env passed in.
    const auto answer = is_untrusted_parser(c.id, {{"VEMO_UNTRUSTED_PARSERS_FILE", c.policy_file}}, c.root->path());
    EXPECT_EQ(answer.untrusted, c.untrusted);
    if (c.allocator) {
      ASSERT_TRUE(answer.allocator.has_value());
      // When found, the allocator must be exactly the fixture's lib64 clang-tree file.
      EXPECT_EQ(answer.allocator->native(), c.root->sub(lib));
    } else {
      EXPECT_FALSE(answer.allocator.has_value());
    }
  }
}

}  // namespace
}  // namespace vemo::launcher::hardening

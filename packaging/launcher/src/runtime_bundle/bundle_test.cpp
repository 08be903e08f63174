/*
 * Tests for the runtime bundle module: hashing single files and the sorted listing, the signed
 * digest, reading bundle.toml (the direct reader checked against the general one), collecting the
 * payload tree, finding the default bundle directory, and verify_bundle with its exact error
 * texts. Most verification tests follow one pattern. The bt helpers write a payload into a
 * temporary directory, and the test edits files or the in-memory listing. write_listing then
 * writes bundle.toml, and the test compares the message verify_bundle returns character for
 * character. Expected hashes come from the bt::b3sum_* helpers. Two cases run verify_bundle in a
 * child process: one to bound its time, one to lower its descriptor limit without touching the
 * test process.
 */
#include "runtime_bundle/bundle.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "not_a_file.h"
#include "runtime_bundle/internal.h"
#include "runtime_bundle/test_support.h"

namespace vemo::launcher::bundle {
namespace {

namespace vt = vemo::testing;
namespace bt = bundle::testing;

// Deterministic filler bytes: a 32-bit linear congruential state is stepped once per byte and its
// top byte is kept. pattern(n) is a prefix of pattern(m) for n < m, and equal sizes give equal
// contents, so fixture files and their hashes repeat across runs.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // Every call starts from this seed, which is why one size always yields the same bytes.
  std::uint32_t x = 0x9E3779B9u;
  for (auto& c : s) {
    // Unsigned arithmetic, so the product wraps modulo 2^32 instead of overflowing.
    x = x * 1664525u + 1013904223u;
    // The high byte is taken because the low bits of a power-of-two-modulus congruential generator
    // repeat with short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(BundleHash, FileHashMatchesB3sumAcrossSizes) {
  // Around the chunk size (1024), past and former read sizes (8192, 65536) and
  // a multi-read file.
  const std::size_t sizes[] = {0,    1,     1023,  1024,  1025,      8191,          8192,
                               8193, 65535, 65536, 65537, 65536 + 7, (1u << 20) + 1};
  vt::TempDir dir;
  // paths[i] holds the file of sizes[i], so want[i] lines up with both below.
  std::vector<std::string> paths;
  for (const std::size_t n : sizes) {
    paths.push_back(dir.sub("f" + std::to_string(n)));
    vt::write_file(paths.back(), pattern(n));
  }
  // One helper call hashes every file; its results come back in the order of `paths`.
  const auto want = bt::b3sum_files(paths);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto got = hash_file(paths[i]);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->hex, want[i]);
    // bytes must count every byte read, including 0 for the empty file.
    EXPECT_EQ(got->bytes, sizes[i]);
  }
  // A file that does not exist fails with the IoError text built from ENOENT, number included.
  const auto missing = hash_file(dir.sub("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(BundleHash, RootHashSortsPathsAsBytes) {
  // "B" < "a" < "a/b" < "a\xc3" as bytes; written out of order.
  const std::vector<BundleFile> files = {
      {"a\xc3\xa9", std::string(64, '1'), 1},
      {"a", std::string(64, '2'), 2},
      {"B", std::string(64, '3'), 3},
      {"a/b", std::string(64, '4'), 4},
  };
  // Expected listing in byte order: 'B' (0x42) sorts before 'a' (0x61), "a" is a prefix of "a/b"
  // and so comes first, and '/' (0x2F) sorts before 0xC3. Each line is "path\thash\n".
  const std::string lines = "B\t" + std::string(64, '3') + "\na\t" + std::string(64, '2') + "\na/b\t" +
                            std::string(64, '4') + "\na\xc3\xa9\t" + std::string(64, '1') + "\n";
  EXPECT_EQ(root_hash(files), bt::b3sum_bytes(lines));
  // An empty list hashes no lines at all, the same as the helper's hash of empty input.
  EXPECT_EQ(root_hash({}), bt::b3sum_bytes(""));
}

TEST(BundleHash, SignedDigestIsBlake3OfDomainVersionAndRoot) {
  const std::string root = std::string(64, 'e');
  // The version and root are joined to the domain with no separator.
  const auto digest = signed_digest("2024.1", root);
  // to_hex turns the 32 digest bytes into 64 hex digits, the form the helper prints.
  EXPECT_EQ(text::to_hex(digest), bt::b3sum_bytes("vemo.runtime-bundle.v1:2024.1" + root));
}

TEST(BundleManifestParse, FieldsDefaultsAndErrors) {
  // Unknown keys (future_key at the top, mode in a file table) are accepted and dropped; only
  // path, hash and size reach BundleFile.
  const auto ok = parse_manifest(
      "version = \"3\"\narch = \"aarch64\"\nroot_hash = \"r\"\nfuture_key = [1, 2]\n"
      "[[files]]\npath = \"lib/x\"\nhash = \"h\"\nsize = 7\nmode = 493\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->version, "3");
  EXPECT_EQ(ok->arch, "aarch64");
  EXPECT_EQ(ok->files, (std::vector<BundleFile>{{"lib/x", "h", 7}}));
  // Fields that are absent take their defaults: produced_at 0, no publisher, no signature.
  EXPECT_EQ(ok->produced_at, 0u);
  EXPECT_FALSE(ok->publisher_hex.has_value());
  EXPECT_FALSE(ok->signature_hex.has_value());

  struct Row {
    const char* name;
    const char* text;
    const char* want;  // the reader's message line, inside the error text
  };
  // Each failure must be a ManifestParse, begin with the fixed prefix, contain the reader's own
  // message and fit on one line.
  const Row rows[] = {
      {"no version", "arch = \"x\"\nroot_hash = \"r\"\n", "missing field `version`"},
      {"no root hash", "version = \"1\"\narch = \"x\"\n", "missing field `root_hash`"},
      {"file not a table", "version = \"1\"\narch = \"x\"\nroot_hash = \"r\"\nfiles = [\"lib/x\"]\n",
       "invalid type: string \"lib/x\", expected struct BundleFile"},
      {"file without size", "version = \"1\"\narch = \"x\"\nroot_hash = \"r\"\n[[files]]\npath = \"a\"\nhash = \"h\"\n",
       "missing field `size`"},
      {"negative size",
       "version = \"1\"\narch = \"x\"\nroot_hash = \"r\"\n[[files]]\npath = \"a\"\nhash = \"h\"\nsize = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"version not a string", "version = 1\narch = \"x\"\nroot_hash = \"r\"\n",
       "invalid type: integer `1`, expected a string"},
      {"not TOML", "version = \n", "TOML parse error at line 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = parse_manifest(row.text);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().get<bundle_error::ManifestParse>(), nullptr);
    EXPECT_TRUE(r.error().message().starts_with("bundle.toml parse error: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(row.want), std::string::npos) << r.error().message();
    // The whole message is a single line, whatever the text it wraps.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
}

// bundle.toml is read directly when it is in the plain form builders write,
// and by the general TOML reader otherwise; either way a document reads the
// same, and fails with the same text, as through the general reader alone.
TEST(BundleManifestParse, DirectReaderAgreesWithTheGeneralReader) {
  // head and file are fragments in the plain form; many rows below extend them.
  const std::string head = "version = \"1\"\narch = \"x86_64\"\nroot_hash = \"" + std::string(64, 'a') + "\"\n";
  const std::string file = "[[files]]\npath = \"lib/libc.so.6\"\nhash = \"" + std::string(64, 'b') + "\"\nsize = 42\n";
  struct Row {
    const char* name;
    std::string text;
    bool direct;  // the direct reader takes it
  };
  // The first four rows are the forms the direct reader takes. Every later row must fall back to
  // the general reader, which then decides. A size of 18 digits stays direct while 19 digits does
  // not, which pins the boundary of the direct reader's integer parsing.
  const Row rows[] = {
      {"builder output",
       head + "produced_at = 1700000000\npublisher_hex = \"AB\"\nsignature_hex = \"cd\"\n" + file + file, true},
      {"no files", head, true},
      {"blanks, comments, CR LF, literal strings, unknown keys",
       "\xEF\xBB\xBF# made by hand\r\n  version='1' # v\r\narch = \"x\"\t\nroot_hash=\"r\"#c\nextra = 7\n\n"
       "  [[files]] # one\npath = 'a\\b\"c'\nhash = \"h\"\nsize = 0\nmode = \"0755\"",
       true},
      {"size at the signed 64-bit limit's digits",
       head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = 999999999999999999\n", true},
      // Everything below is left to the general reader.
      {"escape in a string", head + "[[files]]\npath = \"a\\tb\"\nhash = \"h\"\nsize = 1\n", false},
      {"multi-line string", "version = \"\"\"1\"\"\"\narch = \"x\"\nroot_hash = \"r\"\n", false},
      {"non-ASCII path", head + "[[files]]\npath = \"lib/\xC3\xA9\"\nhash = \"h\"\nsize = 1\n", false},
      {"not UTF-8", head + "[[files]]\npath = \"lib/\xC3\"\nhash = \"h\"\nsize = 1\n", false},
      {"control byte in a comment", head + "# \x01\n", false},
      {"duplicate key", head + "version = \"2\"\n", false},
      {"duplicate key in a file", head + "[[files]]\npath = \"a\"\npath = \"b\"\nhash = \"h\"\nsize = 1\n", false},
      {"dotted key", head + "a.b = 1\n", false},
      {"quoted key", head + "\"version\" = \"2\"\n", false},
      {"another table", head + "[files]\npath = \"a\"\n", false},
      {"spaced header", head + "[[ files ]]\npath = \"a\"\nhash = \"h\"\nsize = 1\n", false},
      {"files as a value", head + "files = []\n", false},
      {"inline table value", head + "x = {a = 1}\n", false},
      {"boolean value", head + "x = true\n", false},
      {"negative size", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = -1\n", false},
      {"signed size", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = +1\n", false},
      {"leading zero", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = 07\n", false},
      {"underscores", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = 1_000\n", false},
      {"hexadecimal", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = 0x10\n", false},
      {"19 digits", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = 9223372036854775808\n", false},
      {"float", head + "produced_at = 1.5\n", false},
      {"text after a value", head + "produced_at = 1 2\n", false},
      {"lone CR", "version = \"1\"\rarch = \"x\"\nroot_hash = \"r\"\n", false},
      {"missing size", head + "[[files]]\npath = \"a\"\nhash = \"h\"\n", false},
      {"empty file table", head + "[[files]]\n" + file, false},
      {"missing version", "arch = \"x\"\nroot_hash = \"r\"\n", false},
      {"version not a string", "version = 1\narch = \"x\"\nroot_hash = \"r\"\n", false},
      {"size not an integer", head + "[[files]]\npath = \"a\"\nhash = \"h\"\nsize = \"1\"\n", false},
      {"unterminated string", "version = \"1\narch = \"x\"\nroot_hash = \"r\"\n", false},
  };
  // Each row checks whether the direct reader accepts the text, then whether parse_manifest
  // matches read_manifest_generic alone: success or failure, the message on failure, every field
  // on success.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_plain_manifest(row.text).has_value(), row.direct);
    const auto got = parse_manifest(row.text);
    const auto want = read_manifest_generic(row.text);
    // On a disagreement the streamed text is the error of whichever side failed.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(got->version, want->version);
    EXPECT_EQ(got->arch, want->arch);
    EXPECT_EQ(got->root_hash, want->root_hash);
    EXPECT_EQ(got->files, want->files);
    EXPECT_EQ(got->produced_at, want->produced_at);
    EXPECT_EQ(got->publisher_hex, want->publisher_hex);
    EXPECT_EQ(got->signature_hex, want->signature_hex);
  }
}

TEST(BundlePayload, CollectsEveryNonDirectoryWithoutFollowingLinks) {
  vt::TempDir dir;
  vt::make_dirs(dir.sub("lib/x86_64-linux-gnu"));
  vt::make_dirs(dir.sub("empty/deeper"));
  vt::write_file(dir.sub("bundle.toml"), "");
  vt::write_file(dir.sub("lib/x86_64-linux-gnu/libc.so.6"), "c");
  // A backslash is an ordinary byte of one name here, not a separator.
  vt::write_file(dir.sub("lib\\evil"), "e");
  // A link to a directory is collected as one entry; the walk does not descend through it, so
  // lib's files are not listed twice.
  ASSERT_EQ(::symlink("lib", dir.sub("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.sub("lib/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.sub("lib/fifo").c_str(), 0644), 0);
  // bundle.toml is collected like any other file, and so are the dangling link and the FIFO; the
  // empty directories add no entries.
  const auto got = collect_payload(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::set<std::string>{"bundle.toml", "lib/dangling", "lib/fifo", "lib/x86_64-linux-gnu/libc.so.6",
                                         "lib\\evil", "link-to-dir"}));
  // A missing top directory is an error, not an empty set.
  EXPECT_FALSE(collect_payload(dir.sub("absent")).has_value());
}

TEST(BundleDir, DefaultLookup) {
  struct Row {
    const char* name;
    env::Env env;
    std::string want;
  };
  // Rows in order: the explicit variable wins over everything, an empty one counts as unset, a
  // relative XDG_DATA_HOME is skipped in favour of HOME, and a trailing slash on HOME does not
  // double the separator.
  const Row rows[] = {
      {"explicit", {{"VEMO_RUNTIME_BUNDLE_DIR", "/b"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/b"},
      {"empty explicit is unset", {{"VEMO_RUNTIME_BUNDLE_DIR", ""}, {"XDG_DATA_HOME", "/x"}}, "/x/vemo-runtime"},
      {"relative data home is ignored", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/share/vemo-runtime"},
      {"home", {{"HOME", "/h/"}}, "/h/.local/share/vemo-runtime"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = default_bundle_dir(row.env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
  }
  // Without HOME the user database answers (root's entry for the suite).
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // An empty environment, so neither variable is set.
  const auto fallback = default_bundle_dir({});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, std::string(pw->pw_dir) + "/.local/share/vemo-runtime");
  // The message when neither the variables nor the database yield a directory.
  EXPECT_EQ(BundleError(bundle_error::NoDataDir{}).message(),
            "home / data-dir not resolvable — set XDG_DATA_HOME or HOME");
}

// Builds verify options. By default a signature is required and no host architecture is set.
BundleVerifyOptions opts(std::optional<std::string> required, bool require_signature = true,
                         std::optional<std::string> host_arch = std::nullopt) {
  BundleVerifyOptions o;
  o.required_publisher = std::move(required);
  o.host_arch = std::move(host_arch);
  o.require_signature = require_signature;
  return o;
}

// A signed bundle of three files in a directory of its own.
struct Fixture {
  // Runs after every member initializer, so key_ already holds its keypair when write_payload uses
  // it to sign. The empty share/empty gives one zero-length entry.
  Fixture() {
    listing_ = bt::write_payload(dir_.path(),
                                 {{"lib/lib64/ld-linux-x86-64.so.2", pattern(3000)},
                                  {"lib/lib/x86_64-linux-gnu/libc.so.6", pattern(20000)},
                                  {"share/empty", ""}},
                                 &key_);
  }
  std::string path(const std::string& rel) const { return dir_.sub(rel); }
  // Tests treat index 1 as the libc entry, the file that most edits touch.
  const BundleFile& file(std::size_t i) const { return listing_.files[i]; }

  vt::TempDir dir_;
  // keypair(n) gives the same key for the same n, so rows can rebuild key_ as bt::keypair(1) and
  // other_ as bt::keypair(2).
  bt::Keypair key_ = bt::keypair(1);
  bt::Keypair other_ = bt::keypair(2);
  bt::Listing listing_;
};

// Each row starts from a fresh Fixture and applies `edit`. bundle.toml is then written from the
// possibly edited listing, and verify_bundle's message must equal `want` exactly.
TEST(BundleVerify, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> edit;               // changes listing_ or the files; bundle.toml is written after
    std::function<std::string(const Fixture&)> want;  // "" for success
    BundleVerifyOptions options{};
    bool hash = true;
  };
  const std::string libc = "lib/lib/x86_64-linux-gnu/libc.so.6";
  const auto unchanged = [](Fixture&) {};
  const auto ok = [](const Fixture&) { return std::string(); };
  // Appends an entry with path p, an all-zero hash and size 0, and recomputes the root hash but
  // not the signature. The expected invalid-path message thus shows that path checks come before
  // the signature check.
  const auto invalid = [](std::string p) {
    return [p](Fixture& t) {
      t.listing_.files.push_back({p, std::string(64, '0'), 0});
      t.listing_.root_hash = bt::b3sum_root(t.listing_.files);
    };
  };
  const auto invalid_text = [](std::string p) {
    return [p](const Fixture&) { return "invalid payload path in bundle.toml: " + p; };
  };
  const Row rows[] = {
      {"signed bundle verifies", unchanged, ok},
      {"symlink to a regular file",
       [libc](Fixture& t) {
         ::rename(t.path(libc).c_str(), t.path("real").c_str());
         // A link, even to a valid regular file, is refused and not followed.
         ASSERT_EQ(::symlink(t.path("real").c_str(), t.path(libc).c_str()), 0);
       },
       [libc](const Fixture&) { return "payload entry is not a regular file: " + libc; }},
      {"dangling symlink",
       [libc](Fixture& t) {
         ::unlink(t.path(libc).c_str());
         // A dangling link is reported as missing, not as an entry of the wrong kind.
         ASSERT_EQ(::symlink("nowhere", t.path(libc).c_str()), 0);
       },
       [libc](const Fixture&) { return "file listed in bundle.toml is missing from the payload: " + libc; }},
      {"FIFO in a file's place",
       [libc](Fixture& t) {
         ::unlink(t.path(libc).c_str());
         ASSERT_EQ(::mkfifo(t.path(libc).c_str(), 0644), 0);
       },
       [libc](const Fixture&) { return "payload entry is not a regular file: " + libc; }},
      {"upper-case hash",
       [](Fixture& t) {
         // Re-signing makes root and signature valid again. The mismatch that follows shows the
         // listed hash is compared to the lowercase computed one without folding case.
         for (auto& c : t.listing_.files[1].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         bt::resign(t.listing_, t.key_);
       },
       [](const Fixture& t) {
         std::string lower = t.file(1).hash;
         for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return "hash mismatch: expected " + t.file(1).hash + " in bundle.toml, computed " + lower;
       }},
      {"edited contents", [libc](Fixture& t) { vt::write_file(t.path(libc), pattern(19999) + "!"); },
       [libc](const Fixture& t) {
         return "hash mismatch: expected " + t.file(1).hash + " in bundle.toml, computed " +
                bt::b3sum_files({t.path(libc)})[0];
       }},
      {"dot-dot component", invalid("lib/../../etc/passwd"), invalid_text("lib/../../etc/passwd")},
      {"dot component", invalid("lib/./x"), invalid_text("lib/./x")},
      {"doubled slash", invalid("lib//x"), invalid_text("lib//x")},
      {"leading slash", invalid("/etc/passwd"), invalid_text("/etc/passwd")},
      {"trailing slash", invalid("lib/"), invalid_text("lib/")},
      {"backslash", invalid("lib\\x"), invalid_text("lib\\x")},
      {"empty path", invalid(""), invalid_text("")},
      {"the manifest itself", invalid("bundle.toml"), invalid_text("bundle.toml")},
      {"DEL in a path", invalid("lib/a\x7f"), invalid_text("lib/a\\u{7f}")},
      {"duplicate path",
       [](Fixture& t) {
         // Re-signed, so the only fault left is the repeated path, reported as invalid under its
         // own name.
         t.listing_.files.push_back(t.listing_.files[0]);
         bt::resign(t.listing_, t.key_);
       },
       [](const Fixture& t) { return "invalid payload path in bundle.toml: " + t.file(0).path; }},
      {"tab in a path, whose root-hash line would pose as two entries",
       [](Fixture& t) {
         vt::write_file(t.path("share/a\tb"), "x");
         // Re-signed with a real hash and size; a tab would let "path\thash\n" be read as a
         // different entry, so the path itself is refused. The message escapes the tab as \t.
         t.listing_.files.push_back({"share/a\tb", bt::b3sum_files({t.path("share/a\tb")})[0], 1});
         bt::resign(t.listing_, t.key_);
       },
       [](const Fixture&) { return std::string("invalid payload path in bundle.toml: share/a\\tb"); }},
      {"unlisted file", [](Fixture& t) { vt::write_file(t.path("lib/extra.so"), "x"); },
       [](const Fixture&) {
         return std::string("file present in payload but not listed in bundle.toml: lib/extra.so");
       }},
      {"unlisted file whose backslash would turn it into a listed path",
       [](Fixture& t) { vt::write_file(t.path("share\\empty"), "x"); },
       [](const Fixture&) {
         return std::string("file present in payload but not listed in bundle.toml: share\\empty");
       }},
      {"of several unlisted files, the first in byte order is named",
       [](Fixture& t) {
         vt::write_file(t.path("share/z"), "x");
         vt::write_file(t.path("share/B"), "x");  // upper case sorts first as bytes
         // As bytes, "lib/…" sorts before "share/B", which sorts before "share/z", so the libm
         // file is the one named.
         vt::write_file(t.path("lib/lib/x86_64-linux-gnu/libm.so.6"), "x");
       },
       [](const Fixture&) {
         return std::string(
             "file present in payload but not listed in bundle.toml: lib/lib/x86_64-linux-gnu/libm.so.6");
       }},
      {"a listed entry's failure comes before an unlisted file",
       [libc](Fixture& t) {
         // "aaa" sorts before every listed path, yet the missing listed file is reported: all
         // listed entries are checked before unlisted ones.
         vt::write_file(t.path("aaa"), "x");
         ::unlink(t.path(libc).c_str());
       },
       [libc](const Fixture&) { return "file listed in bundle.toml is missing from the payload: " + libc; }},
      {"a path listed twice is refused at its second entry, after an earlier entry's failure",
       [libc](Fixture& t) {
         // The duplicate is entry 3, after entry 1's edited contents, so the hash mismatch is
         // reported first.
         t.listing_.files.push_back(t.listing_.files[0]);
         bt::resign(t.listing_, t.key_);
         vt::write_file(t.path(libc), "edited");  // entry 1, before the duplicate
       },
       [libc](const Fixture& t) {
         return "hash mismatch: expected " + t.file(1).hash + " in bundle.toml, computed " +
                bt::b3sum_files({t.path(libc)})[0];
       }},
      {"listed file removed", [libc](Fixture& t) { ::unlink(t.path(libc).c_str()); },
       [libc](const Fixture&) { return "file listed in bundle.toml is missing from the payload: " + libc; }},
      {"empty directories add nothing", [](Fixture& t) { vt::make_dirs(t.path("share/none/deeper")); }, ok},
      {"edited version", [](Fixture& t) { t.listing_.version = "2"; },
       [](const Fixture&) { return std::string("bundle signature does not verify against embedded publisher"); }},
      {"edited root hash", [](Fixture& t) { t.listing_.root_hash[0] = t.listing_.root_hash[0] == '0' ? '1' : '0'; },
       [](const Fixture& t) {
         return "hash mismatch: expected " + t.listing_.root_hash + " in bundle.toml, computed " +
                bt::b3sum_root(t.listing_.files);
       }},
      {"edited timestamp", [](Fixture& t) { t.listing_.produced_at = 1; }, ok},
      {"62-digit key", [](Fixture& t) { t.listing_.publisher_hex->resize(62); },
       [](const Fixture&) {
         return std::string("bundle signature field publisher_hex is malformed: expected 32 bytes, got 31");
       }},
      {"key with a non-hex digit", [](Fixture& t) { (*t.listing_.publisher_hex)[5] = 'g'; },
       [](const Fixture&) {
         return std::string(
             "bundle signature field publisher_hex is malformed: invalid hexadecimal character \"g\" at position 5");
       }},
      {"odd-length signature", [](Fixture& t) { t.listing_.signature_hex->pop_back(); },
       [](const Fixture&) {
         return std::string("bundle signature field signature_hex is malformed: odd number of hexadecimal digits");
       }},
      {"short signature", [](Fixture& t) { t.listing_.signature_hex->resize(126); },
       [](const Fixture&) {
         // 126 digits decode to 63 bytes, one short of a signature.
         return std::string("bundle signature field signature_hex is malformed: expected 64 bytes, got 63");
       }},
      {"small-order key",
       [](Fixture& t) { t.listing_.publisher_hex = "01" + std::string(62, '0'); },  // the neutral point
       [](const Fixture&) {
         return std::string(
             "bundle signature field publisher_hex is malformed: not a valid Ed25519 public key (off the curve, "
             "not canonical, or of small order)");
       }},
      {"signed by another key than the embedded one",
       [](Fixture& t) {
         // The embedded key stays key_ while another key signs, so the signature does not verify.
         t.listing_.signature_hex = bt::signature_hex(t.other_, t.listing_.version, t.listing_.root_hash);
       },
       [](const Fixture&) { return std::string("bundle signature does not verify against embedded publisher"); }},
      {"key in upper case still verifies",
       [](Fixture& t) {
         // Hex decoding ignores case, so an upper-case key still verifies.
         for (auto& c : *t.listing_.publisher_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ok},
      {"required publisher met, in either case", unchanged, ok, opts([] {
         // Same key as key_ in upper case: the required publisher is matched without regard to
         // case.
         std::string k = bt::keypair(1).pk_hex();
         for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return k;
       }())},
      {"required publisher missed", unchanged,
       [](const Fixture& t) {
         // The message names both the embedded key and the required one.
         return "bundle publisher " + t.key_.pk_hex() + " does not match required " + t.other_.pk_hex();
       },
       opts(bt::keypair(2).pk_hex())},
      {"unsigned, signature required",
       [](Fixture& t) {
         t.listing_.publisher_hex.reset();
         t.listing_.signature_hex.reset();
       },
       [](const Fixture&) {
         return std::string("bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)");
       }},
      {"unsigned, signature not required",
       [](Fixture& t) {
         t.listing_.publisher_hex.reset();
         t.listing_.signature_hex.reset();
       },
       ok, opts(std::nullopt, false)},
      {"a key without a signature is unsigned", [](Fixture& t) { t.listing_.signature_hex.reset(); },
       [](const Fixture&) {
         return std::string("bundle is not signed — signature required (pass --allow-unsigned-runtime to opt out)");
       },
       opts(bt::keypair(1).pk_hex(), false)},
      {"host architecture differs", unchanged,
       [](const Fixture&) { return std::string("bundle arch x86_64 does not match host arch aarch64"); },
       opts(std::nullopt, true, "aarch64")},
      {"sizes only: same-size edit passes",
       [libc](Fixture& t) { vt::write_file(t.path(libc), std::string(20000, 'z')); },
       ok,
       {},
       false},
      {"sizes only: size differs",
       [libc](Fixture& t) { vt::write_file(t.path(libc), "short"); },
       [libc](const Fixture&) { return "file size mismatch for " + libc + ": expected 20000, got 5"; },
       {},
       false},
      {"first failure in file order wins over a later one",
       [libc](Fixture& t) {
         // Entry 1's mismatch is reported though the malformed path is appended after it and the
         // root hash is not recomputed: the first failure in list order wins.
         vt::write_file(t.path(libc), "edited");                           // entry 1
         t.listing_.files.push_back({"a/../b", std::string(64, '0'), 0});  // after it
       },
       [libc](const Fixture& t) {
         return "hash mismatch: expected " + t.file(1).hash + " in bundle.toml, computed " +
                bt::b3sum_files({t.path(libc)})[0];
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture t;
    row.edit(t);
    bt::write_listing(t.dir_.path(), t.listing_);
    // row.hash picks between hashing contents and checking sizes only.
    const auto r = verify_bundle(t.dir_.path(), row.options, row.hash);
    // want is computed after the edit, since some messages depend on the edited listing or files.
    const std::string want = row.want(t);
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), want);
    }
  }
}

TEST(BundleVerify, ReturnsTheManifest) {
  Fixture t;
  bt::write_listing(t.dir_.path(), t.listing_);
  // Default options: a signature is required, which the fixture provides.
  const auto r = verify_bundle(t.dir_.path(), {}, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->files, t.listing_.files);
  EXPECT_EQ(r->root_hash, t.listing_.root_hash);
  // The embedded publisher is key_'s public key in the hex form pk_hex gives.
  EXPECT_EQ(r->publisher_hex, t.key_.pk_hex());
}

TEST(BundleVerify, ManifestFileErrors) {
  Fixture t;
  struct Row {
    const char* name;
    std::function<void(const std::string& manifest)> make;
    std::string want;
  };
  // Rows reuse one fixture, and each recreates bundle.toml at this path.
  const std::string manifest = t.path("bundle.toml");
  const Row rows[] = {
      {"missing", [](const std::string&) {}, "bundle.toml not found at " + manifest},
      {"not UTF-8", [](const std::string& m) { vt::write_file(m, "version = \"\xff\"\n"); },
       "i/o: stream did not contain valid UTF-8"},
      {"a directory", [](const std::string& m) { vt::make_dirs(m); }, "i/o: Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(manifest.c_str());
    ::rmdir(manifest.c_str());
    // Both removals run before each row because the previous row may have left a file or a
    // directory there; the call that does not fit simply fails.
    row.make(manifest);
    const auto r = verify_bundle(t.dir_.path(), {}, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want);
  }
}

// A FIFO, a device or an oversized file as bundle.toml fails the check at
// once: no hang, no exhausted memory.
TEST(BundleVerify, ManifestThatIsNotASmallRegularFile) {
  Fixture t;
  const std::string manifest = t.path("bundle.toml");
  for (const auto& c : vt::kNotAFiles) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(manifest);
    vt::place_not_a_file(c.kind, manifest, kMaxManifestSize);
    // verify_bundle runs in a child given ten seconds; its message text, or "verified", comes back
    // for comparison.
    const std::string got = vt::in_child_within(std::chrono::seconds(10), [&] {
      const auto r = verify_bundle(t.dir_.path(), {}, true);
      return r ? std::string("verified") : r.error().message();
    });
    // Each kind of non-file has its own expected I/O text, behind the "i/o: " prefix.
    EXPECT_EQ(got, std::string("i/o: ") + c.error);
  }
}

// Many files, so the looking (and hashing) runs on several threads, with
// and without hashing: the result must be what the one-by-one pass gives,
// the first failing entry in the document's order.
TEST(BundleVerifyMany, TheParallelPassKeepsTheFirstFailure) {
  // Writes seven bytes over lib/fN, so the size changes as well as the hash.
  const auto changed = [](const vt::TempDir& d, int i) { vt::write_file(d.sub("lib/f" + std::to_string(i)), "changed"); };
  const auto linked = [](const vt::TempDir& d, int i) {
    const std::string p = d.sub("lib/f" + std::to_string(i));
    ::unlink(p.c_str());
    // Replaces lib/fN with a link to lib/f1, a regular file that is listed.
    ASSERT_EQ(::symlink(d.sub("lib/f1").c_str(), p.c_str()), 0);
  };
  const auto removed = [](const vt::TempDir& d, int i) { ::unlink(d.sub("lib/f" + std::to_string(i)).c_str()); };
  const auto fifo = [](const vt::TempDir& d, int i) {
    const std::string p = d.sub("lib/f" + std::to_string(i));
    ::unlink(p.c_str());
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  };
  struct Row {
    const char* name;
    std::function<void(const vt::TempDir&)> edit;
    bool hash;
    std::function<std::string(const bt::Listing&)> want;
  };
  // The expected-message builders take the index the failure must name, read from the untouched
  // listing.
  const auto mismatch = [](int i) {
    return [i](const bt::Listing& l) {
      return "hash mismatch: expected " + l.files[i].hash + " in bundle.toml, computed " + bt::b3sum_bytes("changed");
    };
  };
  const auto size_mismatch = [](int i) {
    return [i](const bt::Listing& l) {
      return fmt::format("file size mismatch for lib/f{}: expected {}, got 7", i, l.files[i].size);
    };
  };
  const auto missing = [](int i) {
    return [i](const bt::Listing&) {
      return fmt::format("file listed in bundle.toml is missing from the payload: lib/f{}", i);
    };
  };
  const auto not_regular = [](int i) {
    return [i](const bt::Listing&) { return fmt::format("payload entry is not a regular file: lib/f{}", i); };
  };
  // In each row the later-index fault is made first, so the lower index must win by list order,
  // not by the order of the edits or of the threads.
  const Row rows[] = {
      {"two changed files", [&](auto& d) { changed(d, 1100); changed(d, 40); }, true, mismatch(40)},
      {"two changed files, sizes only", [&](auto& d) { changed(d, 1100); changed(d, 40); }, false, size_mismatch(40)},
      {"a missing file before a link", [&](auto& d) { linked(d, 700); removed(d, 300); }, true, missing(300)},
      {"a missing file before a link, sizes only", [&](auto& d) { linked(d, 700); removed(d, 300); }, false,
       missing(300)},
      {"a link before a changed file", [&](auto& d) { changed(d, 800); linked(d, 20); }, true, not_regular(20)},
      {"a link before a changed file, sizes only", [&](auto& d) { changed(d, 800); linked(d, 20); }, false,
       not_regular(20)},
      {"a changed file before a FIFO", [&](auto& d) { fifo(d, 900); changed(d, 100); }, true, mismatch(100)},
      {"a changed file before a FIFO, sizes only", [&](auto& d) { fifo(d, 900); changed(d, 100); }, false,
       size_mismatch(100)},
  };
  const BundleVerifyOptions unsigned_ok = opts(std::nullopt, false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vt::TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;
    // 1200 files of 100 + (i % 300) * 37 bytes, e.g. 137 bytes for i = 301, at most 11163.
    for (int i = 0; i < 1200; ++i) files.push_back({"lib/f" + std::to_string(i), pattern(100 + i % 300 * 37)});
    bt::Listing l = bt::write_payload(dir.path(), files, nullptr);
    bt::write_listing(dir.path(), l);
    // The untouched bundle must verify first, so the failure below comes from the edit alone.
    ASSERT_TRUE(verify_bundle(dir.path(), unsigned_ok, row.hash).has_value());
    row.edit(dir);
    const auto r = verify_bundle(dir.path(), unsigned_ok, row.hash);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want(l));
  }
}

// The parallel pass reads each file in reads sized by the file's status and
// stops at the short read that reaches that size: a file must still be
// hashed to its last byte, whatever its size against the read and page
// sizes.
TEST(BundleVerifyMany, EveryFileIsHashedToItsLastByte) {
  // Sizes at and around the 4096-byte page and 64 KiB, plus sizes spanning several reads.
  const std::size_t sizes[] = {1, 2, 4095, 4096, 4097, 65535, 65536, 65537, 131072, 200001};
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::size_t n : sizes) files.push_back({"lib/s" + std::to_string(n), pattern(n)});
  const BundleVerifyOptions unsigned_ok = opts(std::nullopt, false);
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    SCOPED_TRACE(sizes[k]);
    vt::TempDir dir;
    const bt::Listing l = bt::write_payload(dir.path(), files, nullptr);
    bt::write_listing(dir.path(), l);
    ASSERT_TRUE(verify_bundle(dir.path(), unsigned_ok, true).has_value());
    // Flipping the lowest bit of the last byte changes only that byte and keeps the size, so a
    // hash that stopped early would still match.
    std::string changed = files[k].second;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    vt::write_file(dir.sub(files[k].first), changed);
    const auto r = verify_bundle(dir.path(), unsigned_ok, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "hash mismatch: expected " + l.files[k].hash + " in bundle.toml, computed " + bt::b3sum_bytes(changed));
  }
}

// Each listed file is opened in its own directory when the walk went
// through it, and from the top otherwise: past the number of directories
// held, below a link or a file, in a directory that is not there.
TEST(BundleVerifyMany, FilesAreFoundWhereverTheyAreListed) {
  struct Row {
    const char* name;
    int directories;  // one file in each, lib/dN/f
    std::function<void(const vt::TempDir&, bt::Listing&)> edit;
    std::string want;  // "" for success, in both checks
  };
  // Appends an entry with the true hash and size of `contents` and recomputes the root hash.
  const auto add_listed = [](bt::Listing& l, const std::string& path, const std::string& contents) {
    l.files.push_back({path, bt::b3sum_bytes(contents), contents.size()});
    l.root_hash = bt::b3sum_root(l.files);
  };
  // "changed" is a placeholder, replaced at run time by the message for lib/d1099/f in the mode
  // being run.
  const Row rows[] = {
      {"more directories than are held", 1100, [](const vt::TempDir&, bt::Listing&) {}, ""},
      {"a changed file past the directories held", 1100,
       [](const vt::TempDir& d, bt::Listing&) { vt::write_file(d.sub("lib/d1099/f"), "changed"); }, "changed"},
      {"a file listed below a link to a directory", 3,
       [&](const vt::TempDir& d, bt::Listing& l) {
         ASSERT_EQ(::symlink("d1", d.sub("lib/alias").c_str()), 0);
         // The contents equal lib/d1/f's. No failure is reported for the listed lib/alias/f; the
         // error names lib/alias, a link the payload walk counts as an unlisted entry.
         add_listed(l, "lib/alias/f", pattern(1 % 7 * 100 + 50));
       },
       "file present in payload but not listed in bundle.toml: lib/alias"},
      {"a file listed below a file", 3, [&](const vt::TempDir&, bt::Listing& l) { add_listed(l, "lib/d1/f/g", "x"); },
       "file listed in bundle.toml is missing from the payload: lib/d1/f/g"},
      {"a file listed in a directory that is not there", 3,
       [&](const vt::TempDir&, bt::Listing& l) { add_listed(l, "lib/none/f", "x"); },
       "file listed in bundle.toml is missing from the payload: lib/none/f"},
  };
  const BundleVerifyOptions unsigned_ok = opts(std::nullopt, false);
  for (const Row& row : rows) {
    for (const bool hash : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, hash ? "hashing" : "sizes only"));
      vt::TempDir dir;
      std::vector<std::pair<std::string, std::string>> files;
      // One file per directory, of i % 7 * 100 + 50 bytes, e.g. 150 bytes for lib/d1/f.
      for (int i = 0; i < row.directories; ++i)
        files.push_back({fmt::format("lib/d{}/f", i), pattern(i % 7 * 100 + 50)});
      bt::Listing l = bt::write_payload(dir.path(), files, nullptr);
      row.edit(dir, l);
      bt::write_listing(dir.path(), l);
      const auto r = verify_bundle(dir.path(), unsigned_ok, hash);
      std::string want = row.want;
      // The placeholder becomes a hash mismatch when hashing and a size mismatch otherwise; f.size
      // comes from the listing.
      if (want == "changed") {
        const BundleFile& f = l.files[1099];
        want = hash ? "hash mismatch: expected " + f.hash + " in bundle.toml, computed " + bt::b3sum_bytes("changed")
                    : fmt::format("file size mismatch for lib/d1099/f: expected {}, got 7", f.size);
      }
      // Success compares as the empty string, matching the rows' "" for success.
      EXPECT_EQ(r ? std::string() : r.error().message(), want);
    }
  }
}

// Under a descriptor limit far below the number of directories, whose
// descriptors the check would hold for the files' opens, every file is
// still opened and checked.
TEST(BundleVerifyMany, ALowDescriptorLimitLeavesRoomForTheFiles) {
  vt::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  // 200 directories, over three times the limit of 64 set below.
  for (int i = 0; i < 200; ++i) files.push_back({fmt::format("lib/d{}/f", i), pattern(i % 7 * 100 + 50)});
  bt::write_listing(dir.path(), bt::write_payload(dir.path(), files, nullptr));
  const BundleVerifyOptions unsigned_ok = opts(std::nullopt, false);
  for (const bool hash : {true, false}) {
    SCOPED_TRACE(hash ? "hashing" : "sizes only");
    // The descriptor limit is lowered only in the child, leaving the test process's limit as it
    // was.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const struct rlimit lim = {64, 64};
      // Failing to set the limit exits with 2, which the parent counts as a failure like any
      // nonzero status.
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
      const auto r = verify_bundle(dir.path(), unsigned_ok, hash);
      // The child's error text reaches stderr, since only the exit status returns to the parent.
      if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Passes only on a normal exit with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace vemo::launcher::bundle

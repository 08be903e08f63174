/*
 * Exercises KeyFileProvider and the secrets-directory helpers against a real temporary directory,
 * with each fixture owning its own directory and a provider bound to it. Each case builds the
 * on-disk state with helper writers, calls store, load or remove, then checks both the returned
 * outcome or error text and what is left on disk: modes, inode, file contents and the names in the
 * directory. Table-driven cases wipe and rebuild the directory before each row so that one row
 * cannot leave state for the next.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "test_files.h"
#include "vemo/identity/secret_provider.h"

namespace vemo::identity {
namespace {

using test::bytes_of;
using test::exists;
using test::give_away;
using test::mode_of;
using test::write_file;

// Sixty-four hex characters, the only form check_locator accepts.
const std::string kLocator = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string text_of(const SecretBytes& b) { return std::string(as_text(b)); }

class IdentityKeyFiles : public ::testing::Test {
public:
  testing::TempDir tmp;
  // Members initialise in declaration order, so tmp exists before dir is built from it, and dir
  // before provider is bound to it.
  std::string dir = tmp.sub("identity/secrets");
  KeyFileProvider provider{dir};
  // Builds the expected path by hand, as the lower-case locator plus ".key", so the checks do not
  // go through key_file_path.
  std::string key_path(const std::string& locator = kLocator) const { return dir + "/" + locator + ".key"; }
};

TEST_F(IdentityKeyFiles, StoreThenLoad) {
  EXPECT_TRUE(provider.is_key_file());
  EXPECT_EQ(provider.backend_name(), "broker-file-v1");
  auto stored = provider.store(kLocator, bytes_of("seed-bytes"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);
  // Store leaves the directory at 0700 and the key at 0600 even though the directory did not exist
  // beforehand.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(testing::read_file(key_path()), "seed-bytes");

  auto loaded = provider.load(kLocator);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(text_of(*loaded), "seed-bytes");
}

TEST_F(IdentityKeyFiles, SecondStoreKeepsTheFirstKey) {
  ASSERT_TRUE(provider.store(kLocator, bytes_of("first")));
  // The inode and modification time taken here let the end of the case prove the key file was
  // never swapped or rewritten.
  struct stat before {};
  ASSERT_EQ(::stat(key_path().c_str(), &before), 0);

  auto same = provider.store(kLocator, bytes_of("first"));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, StoreOutcome::AlreadyPresent);

  auto different = provider.store(kLocator, bytes_of("other"));
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(different.error().message(), "a different key already uses this identity locator");
  // A prefix of the stored key is another key too.
  EXPECT_FALSE(provider.store(kLocator, bytes_of("firs")));

  struct stat after {};
  ASSERT_EQ(::stat(key_path().c_str(), &after), 0);
  // The same inode rules out a rename over the name, and the same nanosecond mtime rules out a
  // rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(testing::read_file(key_path()), "first");
}

TEST_F(IdentityKeyFiles, AKeyFileLeftShortIsReplacedWhileOtherKeysAreKept) {
  // A 32-byte secret; every row below is judged against it by is_torn_copy.
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string existing;
    bool replaced;  // else refused as another key, the file untouched
  };
  // Traced: "empty" is 0 < 32 bytes and matches over an empty range, so it is torn. A 16- or
  // 31-byte prefix also matches. "x123..." fails on its first byte. "longer" has 33 bytes, which
  // is not fewer than 32.
  const Case cases[] = {
      // What an interrupted store leaves: the start of this very secret.
      {"empty", "", true},
      {"cut short", secret.substr(0, 16), true},
      {"one byte short", secret.substr(0, 31), true},
      {"shorter, other bytes", "x123456789abcdef", false},
      {"longer", secret + "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a freshly made 0700 directory holding only the prepared key file.
    std::filesystem::remove_all(dir);
    testing::make_dirs(dir, 0700);
    write_file(key_path(), c.existing, 0600);
    // An empty existing file passes read_key_file, because the empty-size refusal lives only in
    // load_at, so store can compare and replace it.
    auto stored = provider.store(kLocator, bytes_of(secret));
    if (c.replaced) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_EQ(*stored, StoreOutcome::Created);
      EXPECT_EQ(testing::read_file(key_path()), secret);
      EXPECT_EQ(mode_of(key_path()), 0600u);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message(), "a different key already uses this identity locator");
      EXPECT_EQ(testing::read_file(key_path()), c.existing);
    }
    // Whether the key was renamed into place or the store was refused, the temporary file must be
    // gone afterwards.
    EXPECT_EQ(test::names_in(dir), std::set<std::string>{kLocator + ".key"}) << "a temporary file was left";
  }
}

TEST_F(IdentityKeyFiles, UpperCaseLocatorNamesTheLowerCaseFile) {
  std::string upper = kLocator;
  // Casting to unsigned char keeps std::toupper defined for any byte value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // key_file_name lowercases the locator, so the upper-case store writes the same file key_path
  // names.
  ASSERT_TRUE(provider.store(upper, bytes_of("k")));
  EXPECT_TRUE(exists(key_path()));
  auto loaded = provider.load(kLocator);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(text_of(*loaded), "k");
  // Remove lowercases the same way, so the upper-case locator deletes the lower-case file.
  ASSERT_TRUE(provider.remove(upper));
  EXPECT_FALSE(exists(key_path()));
}

TEST_F(IdentityKeyFiles, BadLocatorsAreRefusedAfterTheDirectoryIsPrepared) {
  // Rows three to five are each 64 bytes long, so only the character check rejects them: a 'g', a
  // "../" prefix, and two non-ASCII bytes.
  const std::string bad[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                             "../" + std::string(61, 'a'), std::string(62, 'a') + "\xc3\xa9"};
  for (const auto& locator : bad) {
    SCOPED_TRACE(locator);
    auto stored = provider.store(locator, bytes_of("k"));
    auto loaded = provider.load(locator);
    auto removed = provider.remove(locator);
    // All three operations go through prepare, which readies the directory before checking the
    // locator. That is why the directory still exists at 0700 afterwards.
    for (const IoFailure* e : {&stored.error(), &loaded.error(), &removed.error()}) {
      EXPECT_EQ(e->kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e->message(), "invalid identity secret locator");
    }
    EXPECT_EQ(mode_of(dir), 0700u);
    // No file of any kind is written for a refused locator, and nothing appears beside secrets
    // under its parent.
    EXPECT_TRUE(test::names_in(dir).empty());
    EXPECT_EQ(test::names_in(tmp.sub("identity")), std::set<std::string>{"secrets"});
  }
  // key_file_path runs the same locator check and gives the same text, without preparing the
  // directory.
  auto path = key_file_path(dir, std::string(63, 'a'));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "invalid identity secret locator");
}

TEST_F(IdentityKeyFiles, SecretsDirectory) {
  struct Case {
    const char* name;
    std::function<void(const IdentityKeyFiles&)> make;
    std::string text;  // empty: prepared
  };
  // Rows with empty text must prepare successfully. The rest must fail with exactly that text.
  const Case cases[] = {
      {"created with its parents", [](const IdentityKeyFiles&) {}, ""},
      {"existing with mode 0755 is tightened", [](const IdentityKeyFiles& f) { testing::make_dirs(f.dir, 0755); }, ""},
      {"symbolic link to a directory",
       [](const IdentityKeyFiles& f) {
         testing::make_dirs(f.tmp.sub("identity"), 0700);
         testing::make_dirs(f.tmp.sub("elsewhere"), 0700);
         // The secrets path itself is a link to another directory, which open_private_dir must
         // refuse rather than follow.
         test::make_symlink(f.tmp.sub("elsewhere"), f.dir);
       },
       "identity secrets directory must be a real directory"},
      {"regular file",
       [](const IdentityKeyFiles& f) {
         testing::make_dirs(f.tmp.sub("identity"), 0700);
         // A regular file where the directory should be gets the same refusal text as the link.
         write_file(f.dir, "");
       },
       "identity secrets directory must be a real directory"},
      {"owned by another user",
       [](const IdentityKeyFiles& f) {
         testing::make_dirs(f.dir, 0700);
         give_away(f.dir);
       },
       "identity secrets directory is not owned by the current user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("identity"));
    std::filesystem::remove_all(tmp.sub("elsewhere"));
    c.make(*this);
    auto prepared = prepare_secrets_dir(dir);
    if (c.text.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().message();
      EXPECT_EQ(mode_of(dir), 0700u);
      // Every operation prepares it first.
      std::filesystem::remove_all(tmp.sub("identity"));
      EXPECT_FALSE(provider.load(kLocator));
      EXPECT_EQ(mode_of(dir), 0700u);
    } else {
      ASSERT_FALSE(prepared);
      // Every refusal of the directory reports PermissionDenied, whatever the cause.
      EXPECT_EQ(prepared.error().kind(), ErrorKind::PermissionDenied);
      EXPECT_EQ(prepared.error().message(), c.text);
      auto stored = provider.store(kLocator, bytes_of("k"));
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message(), c.text);
      // A refused directory must not have received the key through the link's target.
      EXPECT_FALSE(exists(tmp.sub("elsewhere/" + kLocator + ".key")));
    }
  }
}

TEST_F(IdentityKeyFiles, LoadRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> make;
    // When set, the load must succeed with exactly this many bytes. Otherwise it must fail with
    // text and kind.
    std::optional<std::size_t> size;  // loaded, this many bytes
    std::string text = "";
    ErrorKind kind = ErrorKind::Other;
  };
  // A key of exactly kKeyFileSizeLimit bytes. One more byte makes load_at reject the file for its
  // size.
  const std::string limit(kKeyFileSizeLimit, 'k');
  const Case cases[] = {
      {"one byte", [](const std::string& p) { write_file(p, "k"); }, 1},
      {"exactly the limit", [&](const std::string& p) { write_file(p, limit); }, kKeyFileSizeLimit},
      {"read-only", [](const std::string& p) { write_file(p, "k", 0400); }, 1},
      {"empty", [](const std::string& p) { write_file(p, ""); }, std::nullopt, "identity secret has an invalid size",
       ErrorKind::InvalidData},
      {"one byte over the limit", [&](const std::string& p) { write_file(p, limit + "k"); }, std::nullopt,
       "identity secret has an invalid size", ErrorKind::InvalidData},
      {"mode 0644", [](const std::string& p) { write_file(p, "k", 0644); }, std::nullopt,
       "identity key fallback must be a private regular file", ErrorKind::PermissionDenied},
      {"owned by another user",
       [](const std::string& p) {
         write_file(p, "k");
         give_away(p);
       },
       std::nullopt, "identity key fallback must be a private regular file", ErrorKind::PermissionDenied},
      {"FIFO", [](const std::string& p) { test::make_fifo(p); }, std::nullopt,
       "identity key fallback must be a private regular file", ErrorKind::PermissionDenied},
      {"symbolic link",
       [&](const std::string& p) {
         write_file(tmp.sub("real.key"), "k");
         test::make_symlink(tmp.sub("real.key"), p);
       },
       std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"missing", [](const std::string&) {}, std::nullopt, "No such file or directory (os error 2)",
       ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("identity"));
    std::filesystem::remove_all(tmp.sub("real.key"));
    testing::make_dirs(dir, 0700);
    c.make(key_path());
    auto loaded = provider.load(kLocator);
    if (c.size) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->size(), *c.size);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.text);
      EXPECT_EQ(loaded.error().kind(), c.kind);
      // A store over what is there goes through the same checks and
      // replaces nothing, but for an empty file: what an interrupted store
      // leaves of any key.
      if (exists(key_path())) {
        // Store rereads through read_key_file, so every refused file is refused again. Of the
        // existing files, only the empty one is a torn copy of "k" (0 < 1 bytes), so it alone is
        // replaced.
        EXPECT_EQ(provider.store(kLocator, bytes_of("k")).has_value(), std::string_view(c.name) == "empty");
      }
    }
  }
}

TEST_F(IdentityKeyFiles, Remove) {
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> make;
    // Empty text means removal must succeed. left_in_place is what exists() must report
    // afterwards.
    std::string text;  // empty: removed
    bool left_in_place;
  };
  const Case cases[] = {
      {"private key file", [](const std::string& p) { write_file(p, "k"); }, "", false},
      {"missing", [](const std::string&) {}, "No such file or directory (os error 2)", false},
      {"mode 0644", [](const std::string& p) { write_file(p, "k", 0644); },
       "refusing to remove an untrusted identity key file", true},
      {"owned by another user",
       [](const std::string& p) {
         write_file(p, "k");
         give_away(p);
       },
       "refusing to remove an untrusted identity key file", true},
      {"symbolic link to a private file",
       [&](const std::string& p) {
         write_file(tmp.sub("real.key"), "k");
         test::make_symlink(tmp.sub("real.key"), p);
       },
       "refusing to remove an untrusted identity key file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.sub("identity"));
    std::filesystem::remove_all(tmp.sub("real.key"));
    testing::make_dirs(dir, 0700);
    c.make(key_path());
    auto removed = provider.remove(kLocator);
    if (c.text.empty()) {
      ASSERT_TRUE(removed) << removed.error().message();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(), c.text);
    }
    EXPECT_EQ(exists(key_path()), c.left_in_place);
  }
}

TEST_F(IdentityKeyFiles, FailedWriteRemovesThePartialKey) {
  const std::string big(4096, 's');
  // The store runs in a child process under a 16-byte file size limit with SIGXFSZ ignored.
  // Writing 4096 bytes therefore fails with EFBIG instead of killing the process.
  const int status = testing::run_in_child(
                         [&] {
                           auto r = provider.store(kLocator, bytes_of(big));
                           if (r) return 1;
                           // raw_os_error is only set for an Os-kind failure, so any other error
                           // maps to exit code 2.
                           return r.error().raw_os_error() == EFBIG ? 0 : 2;
                         },
                         testing::under_file_size_limit(16, testing::Sigxfsz::Ignored))
                         .exit_code;
  EXPECT_EQ(status, 0) << "1: the store succeeded, 2: another error";
  // The temporary file is removed on the write failure and the name was never linked, so the
  // directory is empty.
  EXPECT_TRUE(test::names_in(dir).empty()) << "neither the key nor a temporary file may be left";
  // So a later store under the locator is not blocked by a torn key.
  auto stored = provider.store(kLocator, bytes_of(big));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, StoreOutcome::Created);
}

}  // namespace
}  // namespace vemo::identity

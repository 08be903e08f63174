// Loading and binding manifests: the TOML form, its defaults, every binding
// message, the error layout, and the read errors of real files.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <functional>

#include "manifest/manifest.h"
#include "harness.h"
#include "not_a_file.h"

namespace vemo::launcher::manifest {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr const char* kFull = R"(package_id = "dev.vemo.notes"
version = "1.2.0"

[package]
id = "ignored.id"
name = "Notes"
category = "Office"
icon = " notes.svg "
version = "0.0.1"
kind = " App "
runtime = "base/24.04"

[entrypoint]
bin = "bin/notes"
type = "both"
gui-bin = "bin/notes-gui"
cli-bin = "bin/notes-cli"

[sandbox]
seccomp = "vemo-jit"

[sandbox.net]
mode = "hosts"
hosts = ["api.example.org", ".cdn.example.org"]

[sandbox.services]
shell-ui = "required@1"
identity = "optional@2"

[sandbox.portals]
"org.freedesktop.portal.FileChooser" = "via-host"
"org.freedesktop.portal.Camera" = "deny"

[cli]
commands = ["notes", "notes-export"]

[providers]
ext = [".MD", "txt", "tar.gz"]
mime = ["text/markdown", "Text/Plain", "text/*"]
uri-schemes = ["notes:", "Mailto", "javascript"]

[continuity]
required = ["presentation", "semantic"]
)";

// Goes through a real file, so the read, bind and normalise steps all run.
TEST(ManifestLoad, FullManifestLoadsAndNormalises) {
  testing::TempDir dir;
  testing::write_file(dir.sub("manifest.toml"), kFull);
  auto m = load(dir.sub("manifest.toml"));
  ASSERT_TRUE(m) << m.error().message();

  Manifest want;
  want.id = "dev.vemo.notes";
  want.version = "1.2.0";
  // " App " comes out trimmed and lowercased.
  want.kind = "app";
  want.entrypoint = Entrypoint{"bin/notes", EntrypointType::Both, "bin/notes-gui", "bin/notes-cli"};
  want.sandbox.seccomp = "vemo-jit";
  want.sandbox.net = Net{"hosts", {"api.example.org", ".cdn.example.org"}};
  want.sandbox.services = {{"identity", "optional@2"}, {"shell-ui", "required@1"}};
  want.sandbox.portals = {{"org.freedesktop.portal.Camera", PortalPolicy::Deny},
                          {"org.freedesktop.portal.FileChooser", PortalPolicy::ViaHost}};
  want.commands = {"notes", "notes-export"};
  want.ext = {"md", "txt"};
  want.mime = {"text/markdown", "text/plain"};
  // "notes:" loses its colon and "Mailto" its capital.
  want.schemes = {"notes", "mailto"};
  want.continuity = {ContinuityFacet::Presentation, ContinuityFacet::Semantic};
  want.name = "Notes";
  want.category = "Office";
  // The icon loses its surrounding spaces. The [package] id and version do not appear, since the
  // top-level values win.
  want.icon = "notes.svg";
  want.runtime = "base/24.04";
  EXPECT_EQ(*m, want);
}

// Binds without normalising, so the result must equal a default RawManifest with only bin set. The
// checks below spell out what those defaults are.
TEST(ManifestLoad, EntrypointAloneTakesEveryDefault) {
  auto raw = bind_text("[entrypoint]\nbin = \"app\"\n");
  ASSERT_TRUE(raw) << raw.error();
  RawManifest want;
  want.entrypoint.bin = "app";
  EXPECT_EQ(*raw, want);
  // The optional package block stays empty when no [package] table is written.
  EXPECT_FALSE(raw->package);
  EXPECT_EQ(raw->entrypoint.type, EntrypointType::Gui);
  EXPECT_EQ(raw->sandbox.seccomp, "vemo-default");
  EXPECT_EQ(raw->sandbox.net.mode, "off");
  EXPECT_TRUE(raw->sandbox.net.hosts.empty());
  EXPECT_TRUE(raw->sandbox.fs.read.empty());
  EXPECT_TRUE(raw->sandbox.fs.write.empty());
  EXPECT_TRUE(raw->sandbox.services.empty());
  EXPECT_TRUE(raw->sandbox.portals.empty());
  // With no [continuity] table, required defaults to presentation alone.
  EXPECT_EQ(raw->continuity.required, std::vector<ContinuityFacet>{ContinuityFacet::Presentation});
}

// Each case binds one text and runs its own check on the result. SCOPED_TRACE names the case in
// any failure.
TEST(ManifestBind, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const RawManifest&)> check;
  };
  const std::vector<Case> cases = {
      {"empty inline entrypoint", "entrypoint = {}",
       [](const RawManifest& r) {
         // Both entrypoint fields fall back to their defaults: an empty bin and Gui.
         EXPECT_EQ(r.entrypoint.bin, "");
         EXPECT_EQ(r.entrypoint.type, EntrypointType::Gui);
       }},
      {"type as a one-entry inline table", "[entrypoint]\ntype = { cli = {} }",
       [](const RawManifest& r) { EXPECT_EQ(r.entrypoint.type, EntrypointType::Cli); }},
      {"type as a one-entry table with an empty array", "[entrypoint]\ntype = { cli = [] }",
       [](const RawManifest& r) { EXPECT_EQ(r.entrypoint.type, EntrypointType::Cli); }},
      {"type as a header table", "[entrypoint]\nbin = \"b\"\n[entrypoint.type]\nboth = {}",
       [](const RawManifest& r) { EXPECT_EQ(r.entrypoint.type, EntrypointType::Both); }},
      {"entrypoint as an array of its values", "entrypoint = [\"b\", \"cli\", \"g\"]",
       [](const RawManifest& r) {
         // An array fills fields in schema order (bin, type, gui-bin), leaving cli-bin unset.
         EXPECT_EQ(r.entrypoint, (Entrypoint{"b", EntrypointType::Cli, "g", std::nullopt}));
       }},
      {"portal policies", "entrypoint = {}\n[sandbox.portals]\na = \"via-host\"\nb = { deny = {} }",
       [](const RawManifest& r) {
         EXPECT_EQ(r.sandbox.portals,
                   (std::map<std::string, PortalPolicy>{{"a", PortalPolicy::ViaHost}, {"b", PortalPolicy::Deny}}));
       }},
      {"uri_schemes alone fills schemes", "entrypoint = {}\n[providers]\nuri_schemes = [\"x\"]",
       [](const RawManifest& r) {
         ASSERT_TRUE(r.providers);
         EXPECT_EQ(r.providers->schemes, std::vector<std::string>{"x"});
       }},
      {"uri-schemes alone fills schemes", "entrypoint = {}\n[providers]\nuri-schemes = [\"y\"]",
       [](const RawManifest& r) { EXPECT_EQ(r.providers->schemes, std::vector<std::string>{"y"}); }},
      {"unknown keys and tables are ignored",
       "extra = 1\n[entrypoint]\nbin = \"b\"\nflavour = [1, 2]\n[sandbox.net]\nmode = \"on\"\nweird = {x = 1}\n"
       "[whatever]\nk = 1979-05-27\n",
       [](const RawManifest& r) {
         // Unknown keys at every level, a date among them, are skipped without error.
         EXPECT_EQ(r.entrypoint.bin, "b");
         EXPECT_EQ(r.sandbox.net.mode, "on");
       }},
      {"written empty continuity list stays empty", "entrypoint = {}\n[continuity]\nrequired = []",
       [](const RawManifest& r) { EXPECT_TRUE(r.continuity.required.empty()); }},
      {"continuity table without required", "entrypoint = {}\n[continuity]",
       [](const RawManifest& r) {
         // A [continuity] table without required still takes the default, unlike the written empty
         // list in the case before.
         EXPECT_EQ(r.continuity.required, std::vector<ContinuityFacet>{ContinuityFacet::Presentation});
       }},
      {"services sorted by name", "entrypoint = {}\n[sandbox.services]\nb = \"required@1\"\na = \"optional@2\"",
       [](const RawManifest& r) {
         // The keys come out sorted by name although b is written first.
         ASSERT_EQ(r.sandbox.services.size(), 2u);
         EXPECT_EQ(r.sandbox.services.begin()->first, "a");
         EXPECT_EQ(r.sandbox.services.rbegin()->first, "b");
       }},
      {"empty icon is a present empty string", "entrypoint = {}\n[package]\nicon = \"\"",
       [](const RawManifest& r) {
         ASSERT_TRUE(r.package);
         // An empty icon binds as a present empty string, not as an absent one.
         EXPECT_EQ(r.package->icon, "");
       }},
      {"net as an empty array takes the defaults", "entrypoint = {}\n[sandbox]\nnet = []",
       [](const RawManifest& r) { EXPECT_EQ(r.sandbox.net, Net{}); }},
      {"dotted keys inside sandbox", "entrypoint = {}\n[sandbox]\nnet.mode = \"hosts\"\nfs.read = [\"/x\"]",
       [](const RawManifest& r) {
         // Dotted keys fill the nested records, while untouched sandbox fields keep their
         // defaults.
         EXPECT_EQ(r.sandbox.net.mode, "hosts");
         EXPECT_EQ(r.sandbox.fs.read, std::vector<std::string>{"/x"});
         EXPECT_EQ(r.sandbox.seccomp, "vemo-default");
       }},
      {"lists keep order and repeats", "entrypoint = {}\n[cli]\ncommands = [\"b\", \"a\", \"b\"]",
       [](const RawManifest& r) {
         // Binding keeps list order and duplicates; it neither sorts nor deduplicates.
         EXPECT_EQ(r.cli->commands, (std::vector<std::string>{"b", "a", "b"}));
       }},
      {"top-level package_id beside [package]", "package_id = \"\"\nentrypoint = {}\n[package]\nid = \"p\"",
       [](const RawManifest& r) {
         // Both ids are kept as written, even the empty top-level one. Choosing between them
         // happens later, in normalisation.
         EXPECT_EQ(r.package_id, "");
         EXPECT_EQ(r.package->id, "p");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_text(c.text);
    // An ASSERT inside the loop returns from the whole test, so the first failing case hides the
    // ones after it.
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
}

// Only the header start and the final line of each error are compared here. The full layout is
// pinned down in the goldens below.
TEST(ManifestBind, FailureMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"type in capitals", "[entrypoint]\ntype = \"GUI\"",
       "unknown variant `GUI`, expected one of `gui`, `cli`, `both`"},
      {"type as an empty table", "[entrypoint]\ntype = {}", "wanted exactly 1 element, found 0 elements"},
      {"type as a number", "[entrypoint]\ntype = 1", "wanted string or table"},
      {"type holding a number", "[entrypoint]\ntype = { cli = 1 }", "expected table, found integer"},
      {"type header table with two keys", "[entrypoint.type]\nboth = {}\ncli = {}",
       "wanted exactly 1 element, more than 1 element"},
      {"portal policy in capitals", "entrypoint = {}\n[sandbox.portals]\ncam = \"Deny\"",
       "unknown variant `Deny`, expected `via-host` or `deny`"},
      {"continuity facet", "entrypoint = {}\n[continuity]\nrequired = [\"semantics\"]",
       "unknown variant `semantics`, expected `presentation` or `semantic`"},
      {"schemes under two names", "entrypoint = {}\n[providers]\nschemes = []\nuri-schemes = []",
       "duplicate field `schemes`"},
      {"uri_schemes and uri-schemes", "entrypoint = {}\n[providers]\nuri_schemes = []\nuri-schemes = []",
       "duplicate field `schemes`"},
      {"version as a number", "version = 1\nentrypoint = {}", "invalid type: integer `1`, expected a string"},
      {"package as a string", "package = \"p\"\nentrypoint = {}",
       "invalid type: string \"p\", expected struct PackageBlock"},
      {"entrypoint as a number", "entrypoint = 3", "invalid type: integer `3`, expected struct Entrypoint"},
      {"sandbox as a boolean", "entrypoint = {}\nsandbox = true",
       "invalid type: boolean `true`, expected struct Sandbox"},
      {"net as a string", "entrypoint = {}\n[sandbox]\nnet = \"on\"",
       "invalid type: string \"on\", expected struct Net"},
      {"fs as a number", "entrypoint = {}\n[sandbox]\nfs = 0", "invalid type: integer `0`, expected struct Fs"},
      {"cli as a float", "entrypoint = {}\ncli = 1.5", "invalid type: floating point `1.5`, expected struct CliBlock"},
      {"providers as a string", "entrypoint = {}\nproviders = \"x\"",
       "invalid type: string \"x\", expected struct ProvidersBlock"},
      {"continuity as a date", "entrypoint = {}\ncontinuity = 1979-05-27",
       "invalid type: map, expected struct ContinuityContract"},
      {"services as an array", "entrypoint = {}\n[sandbox]\nservices = [\"a\"]",
       "invalid type: sequence, expected a map"},
      {"service value as a number", "entrypoint = {}\n[sandbox.services]\nx = 1",
       "invalid type: integer `1`, expected a string"},
      {"hosts as a string", "entrypoint = {}\n[sandbox.net]\nhosts = \"a\"",
       "invalid type: string \"a\", expected a sequence"},
      {"commands holding a number", "entrypoint = {}\n[cli]\ncommands = [\"a\", 2]",
       "invalid type: integer `2`, expected a string"},
      {"bin as a table", "[entrypoint]\nbin = {}", "invalid type: map, expected a string"},
      {"first failure in file order", "[entrypoint]\nbin = 1\n[package]\nid = 2",
       "invalid type: integer `1`, expected a string"},
      // The missing entrypoint is found only after the keys present bound.
      {"bad key before the missing entrypoint", "version = true", "invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_text(c.text);
    ASSERT_FALSE(r);
    // Every failure in this table carries a position, unlike the missing-entrypoint error.
    EXPECT_THAT(r.error(), StartsWith("TOML parse error at line "));
    // The message is the last line and ends with a newline.
    EXPECT_THAT(r.error(), EndsWith("\n" + c.message + "\n"));
  }
}

// Compares the whole error text, so gutter width, columns and caret runs are all fixed here.
TEST(ManifestBind, ErrorLayoutGoldens) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"missing entrypoint: no position, message only", "package_id = \"a\"\n[package]\nname = \"n\"\n",
       "missing field `entrypoint`\n"},
      {"two-digit line",
       "package_id = \"dev.vemo.x\"\n\n[package]\nname = \"X\"\n\n[entrypoint]\nbin = \"x\"\n\n[sandbox.net]\n"
       "mode = \"hosts\"\nhosts = \"example.org\"\n",
       "TOML parse error at line 11, column 9\n"
       "   |\n"
       "11 | hosts = \"example.org\"\n"
       "   |         ^^^^^^^^^^^^^\n"
       "invalid type: string \"example.org\", expected a sequence\n"},
      {"non-ASCII before the value", "[package]\nname = \"Caf\xC3\xA9\"; x = 1\n",
       "TOML parse error at line 2, column 14\n"
       "  |\n"
       "2 | name = \"Caf\xC3\xA9\"; x = 1\n"
       "  |              ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw ';'\n"},
      {"non-ASCII value with a wrong variant", "[entrypoint]\ntype = \"gu\xC3\xAF\"\n",
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | type = \"gu\xC3\xAF\"\n"
       "  |        ^^^^^^\n"
       "unknown variant `gu\xC3\xAF`, expected one of `gui`, `cli`, `both`\n"},
      {"multi-line string",
       "entrypoint = {}\n[package]\nid = \"p\"\nkind = \"\"\"\nservice\n\"\"\"\n[cli]\ncommands = \"\"\"\na\nb\"\"\"\n",
       "TOML parse error at line 8, column 12\n"
       "  |\n"
       "8 | commands = \"\"\"\n"
       "  |            ^^^\n"
       "invalid type: string \"a\\nb\", expected a sequence\n"},
      {"pure syntax error", "[entrypoint\nbin = \"x\"\n",
       "TOML parse error at line 1, column 12\n"
       "  |\n"
       "1 | [entrypoint\n"
       "  |            ^\n"
       "Error while parsing table header: expected ']', saw '\\n'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A file that reads but fails to bind gives a Parse error. Its message puts a prefix before the
// binder's text and keeps that text's trailing newline.
TEST(ManifestLoad, ParseErrorMessageWrapsTheReaderText) {
  testing::TempDir dir;
  testing::write_file(dir.sub("m.toml"), "[package]\nid = \"x\"\n");
  auto m = load(dir.sub("m.toml"));
  ASSERT_FALSE(m);
  ASSERT_TRUE(std::holds_alternative<ManifestError::Parse>(m.error().variant()));
  EXPECT_EQ(m.error().message(), "manifest parse error: missing field `entrypoint`\n");
}

// Each case checks that the Read alternative keeps the path exactly as given, while the message
// escapes it and appends the OS text with its error number.
TEST(ManifestLoad, ReadErrors) {
  testing::TempDir dir;
  // A lone high byte makes this file invalid UTF-8, so reading fails before any parsing.
  testing::write_file(dir.sub("latin1.toml"), "[entrypoint]\nbin = \"caf\xE9\"\n");
  testing::make_dirs(dir.sub("adir"));
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The last case asks for a path with a newline in it that does not exist, and its message shows
  // the newline as a backslash and n.
  const std::vector<Case> cases = {
      {"missing file", dir.sub("none.toml"),
       "reading manifest at " + dir.sub("none.toml") + ": No such file or directory (os error 2)"},
      {"a directory", dir.sub("adir"), "reading manifest at " + dir.sub("adir") + ": Is a directory (os error 21)"},
      {"not UTF-8", dir.sub("latin1.toml"),
       "reading manifest at " + dir.sub("latin1.toml") + ": stream did not contain valid UTF-8"},
      {"control characters of the path are escaped", dir.sub("new\nline"),
       "reading manifest at " + dir.sub("new\\nline") + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load(c.path);
    ASSERT_FALSE(m);
    const auto* read = std::get_if<ManifestError::Read>(&m.error().variant());
    ASSERT_NE(read, nullptr);
    // The stored path is the unescaped one, even when the message escapes it.
    EXPECT_EQ(read->path, c.path);
    EXPECT_EQ(m.error().message(), c.message);
  }
}

// A FIFO, a device or an oversized file in the manifest's place is an
// unreadable manifest, reported at once: no hang, no exhausted memory.
TEST(ManifestLoad, AnythingButASmallRegularFileIsUnreadable) {
  testing::TempDir dir;
  // Each kind from the shared list is placed at its own path, named by the kind's number, with the
  // manifest size cap passed along.
  for (const auto& c : testing::kNotAFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub(std::to_string(static_cast<int>(c.kind)) + ".toml");
    testing::place_not_a_file(c.kind, path, kMaxManifestSize);
    // load runs in a child under a ten-second limit, so a blocking open or read of a FIFO or
    // device cannot stall the test. The child's result comes back as a string.
    const std::string got = testing::in_child_within(std::chrono::seconds(10), [&] {
      auto m = load(path);
      return m ? std::string("loaded") : m.error().message();
    });
    // Every kind must fail as a Read error carrying the error text its case expects.
    EXPECT_EQ(got, "reading manifest at " + path + ": " + c.error);
  }
}

// Runs as an unprivileged uid because a root process could read a mode-0000 file anyway and the
// manifest would load.
TEST(ManifestLoad, UnreadableFileUnderAnUnprivilegedUid) {
  testing::TempDir dir(testing::test_uid());
  const std::string path = dir.sub("manifest.toml");
  // Mode 0000 denies reading even to the file's owner.
  testing::write_file(path, "[entrypoint]\nbin = \"x\"\n", 0000);
  testing::chown_tree(dir.path(), testing::test_uid());
  const std::string got = testing::run_in_child(
                              [&] {
                                auto m = load(path);
                                // The child writes its result to standard output, which the
                                // harness collects into .out.
                                testing::child_say(m ? std::string("loaded") : m.error().message());
                                // The exit status is 0 either way; only the collected output is
                                // compared.
                                return 0;
                              },
                              testing::as_user(testing::test_uid()))
                              .out;
  EXPECT_EQ(got, "reading manifest at " + path + ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace vemo::launcher::manifest

// Normalisation of the raw manifest and the value rules of manifest fields.
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace vemo::launcher::manifest {
namespace {

using Strings = std::vector<std::string>;

// Only the [package] block is set; every other block keeps its default.
RawManifest with_package(PackageBlock p) {
  RawManifest r;
  r.package = std::move(p);
  return r;
}

// Each case writes the same value to package_id and version, and to the block's id and version, so
// both fallbacks are checked together.
TEST(ManifestNormalize, IdAndVersionFallBackToPackage) {
  struct Case {
    const char* name;
    std::optional<std::string> top;
    std::optional<std::string> in_package;
    bool package_block;
    std::string want;
  };
  // The empty top-level case shows that presence, not content, picks the winner. The untrimmed
  // case shows normalize does not trim id or version.
  const std::vector<Case> cases = {
      {"top-level wins", "top", "pkg", true, "top"},
      {"present but empty top-level still wins", "", "pkg", true, ""},
      {"package value when top-level is absent", std::nullopt, "pkg", true, "pkg"},
      {"both absent", std::nullopt, std::nullopt, true, ""},
      {"no package block", std::nullopt, std::nullopt, false, ""},
      {"top-level untrimmed", " top ", std::nullopt, false, " top "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawManifest r;
    r.package_id = c.top;
    r.version = c.top;
    // With package_block false the block stays absent, covering the path where normalize sees no
    // package at all.
    if (c.package_block) {
      r.package = PackageBlock{};
      r.package->id = c.in_package;
      r.package->version = c.in_package;
    }
    const Manifest m = normalize(r);
    EXPECT_EQ(m.id, c.want);
    EXPECT_EQ(m.version, c.want);
  }
}

// Kind and icon are trimmed, white space included as the case names state, and kind is lower-cased
// in ASCII only. name, category and runtime must come through byte for byte.
TEST(ManifestNormalize, KindIconAndVerbatimFields) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    std::optional<std::string> icon;
    std::string want_kind;
    std::optional<std::string> want_icon;
  };
  const std::vector<Case> cases = {
      {"trimmed and lower-cased", "  Service ", " app.svg ", "service", "app.svg"},
      {"blank kind and icon", " \t ", "   ", "app", std::nullopt},
      {"Unicode white space is trimmed", "\xE3\x80\x80SERVICE\xC2\xA0", "\xE2\x80\x83i.png", "service", "i.png"},
      {"non-ASCII capitals stay", "\xC3\x89LAN", std::nullopt, "\xC3\x89lan", std::nullopt},
      {"absent keys", std::nullopt, std::nullopt, "app", std::nullopt},
      {"empty icon", "app", "", "app", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBlock p;
    p.icon = c.icon;
    p.kind = c.kind;
    const Manifest m = normalize(with_package(p));
    EXPECT_EQ(m.kind, c.want_kind);
    EXPECT_EQ(m.icon, c.want_icon);
  }

  // With no [package] block at all, kind still defaults to "app".
  EXPECT_EQ(normalize(RawManifest{}).kind, "app");
  PackageBlock p;
  p.name = " X ";
  p.category = " C ";
  p.runtime = " base/1 ";
  const Manifest m = normalize(with_package(p));
  EXPECT_EQ(m.name, " X ");
  EXPECT_EQ(m.category, " C ");
  EXPECT_EQ(m.runtime, " base/1 ");
  // Without a package block every optional package field stays absent, not empty.
  const Manifest bare = normalize(RawManifest{});
  EXPECT_FALSE(bare.name || bare.category || bare.runtime || bare.icon);
}

// Moved blocks must equal the raw ones. This includes an fs.write entry, which normalize keeps;
// refusing it is check_sandbox_fs's job.
TEST(ManifestNormalize, BlocksMoveOverUnchanged) {
  RawManifest r;
  r.entrypoint = Entrypoint{"b", EntrypointType::Cli, std::nullopt, "c"};
  r.sandbox.net.hosts = {"h"};
  r.sandbox.fs.write = {"/w"};
  r.sandbox.services = {{"s", "required@1"}};
  r.cli = CliBlock{{"x", "x"}};
  // A written empty continuity list must stay empty rather than revert to the presentation
  // default.
  r.continuity.required = {};
  // normalize takes its argument by value, so r is copied here and stays intact for the
  // comparisons below.
  const Manifest m = normalize(r);
  EXPECT_EQ(m.entrypoint, r.entrypoint);
  EXPECT_EQ(m.sandbox, r.sandbox);
  EXPECT_EQ(m.commands, (Strings{"x", "x"}));
  EXPECT_TRUE(m.continuity.empty());
  // No [cli] block gives no commands.
  EXPECT_TRUE(normalize(RawManifest{}).commands.empty());
}

// Each list is set alone in a fresh providers block, so the other two lists stay empty.
TEST(ManifestNormalize, ProviderListsAreCleaned) {
  struct Case {
    const char* name;
    Strings in;
    Strings want;
  };
  // The longest extension is 64 bytes, the longest MIME part 127 and the longest scheme 32; each
  // case also tries one byte more.
  const std::string ext64(64, 'e');
  const std::string type127(127, 't');
  const std::string scheme32 = "s" + std::string(31, 'x');
  // ".PNG" and "..jpeg" lose their leading dots. "tar.gz" fails on its inner dot, "a b" on the
  // space and "" on length.
  const std::vector<Case> ext = {
      {"edge cases", {".PNG", "..jpeg", "tar.gz", "", "c++", "a b"}, {"png", "jpeg", "c++"}},
      {"length", {ext64, ext64 + "e"}, {ext64}},
      {"trimmed, dots only", {" md ", "...", "x_y-z"}, {"md", "x_y-z"}},
      {"duplicates stay", {"a", "A", "a"}, {"a", "a", "a"}},
  };
  // Wildcards, parameters, a third part and empty parts are all dropped; "Text/HTML" survives
  // lower-cased.
  const std::vector<Case> mime = {
      {"edge cases",
       {"Text/HTML", "text/*", "*/*", "text/plain; charset=utf-8", "application/vnd.ms-excel", "a/b/c", "text/",
        "/html"},
       {"text/html", "application/vnd.ms-excel"}},
      {"part lengths",
       {type127 + "/x", type127 + "t/x", "x/" + type127, "x/" + type127 + "t"},
       {type127 + "/x", "x/" + type127}},
      {"trimmed, every allowed byte", {" a!#$&+-.^_/B9 "}, {"a!#$&+-.^_/b9"}},
  };
  // "tel::" loses both colons. "FILE" and "javascript:" are refused only once lower-casing and
  // colon removal turn them into denied names. "1abc" fails on its leading digit.
  const std::vector<Case> schemes = {
      {"edge cases",
       {"Mailto:", "tel::", "FILE", "javascript:", "data", "1abc", "web+app", "x-foo.bar"},
       {"mailto", "tel", "web+app", "x-foo.bar"}},
      {"length", {scheme32, scheme32 + "x"}, {scheme32}},
      {"trimmed before the colons go", {" Https: ", "::", "a b"}, {"https"}},
  };
  // field_in and field_out are pointers to members, so one loop serves all three lists.
  auto run = [](const char* list, const std::vector<Case>& cases, auto field_in, auto field_out) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(list) + ": " + c.name);
      RawManifest r;
      r.providers = ProvidersBlock{};
      (*r.providers).*field_in = c.in;
      EXPECT_EQ(normalize(r).*field_out, c.want);
    }
  };
  run("ext", ext, &ProvidersBlock::ext, &Manifest::ext);
  run("mime", mime, &ProvidersBlock::mime, &Manifest::mime);
  run("schemes", schemes, &ProvidersBlock::schemes, &Manifest::schemes);
}

// Each value is run through both validators, so MIME strings also fail as schemes because '/' is
// not a scheme byte, and single words fail as MIME types.
TEST(ManifestRules, ValidMimeTypeAndScheme) {
  const std::string t127(127, 'a');
  struct Case {
    std::string value;
    bool mime;
    bool scheme;
  };
  const std::vector<Case> cases = {
      {"text/plain", true, false},
      {"Text/Plain", true, false},  // either case
      {"a/*", false, false},
      {"*/a", false, false},
      {"a/b/c", false, false},
      {"ab", false, true},
      {t127 + "/" + t127, true, false},  // 255 bytes
      {"mailto", false, true},
      {"Mailto", false, true},
      {"file", false, false},
      {"File", false, true},  // the comparison itself is byte-exact
      {"data", false, false},
      {"javascript", false, false},
      {"a1+-.", false, true},
      {"1a", false, false},
      {"", false, false},
      {"a_b", false, false},
      {"x" + std::string(31, 'y'), false, true},
      {"x" + std::string(32, 'y'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(valid_mime_type(c.value), c.mime);
    EXPECT_EQ(valid_uri_scheme(c.value), c.scheme);
  }
}

// Which launches a package's entrypoint allows: run-installed and managed
// services need a CLI, run-exec a GUI; "both" needs a binary for the kind.
TEST(ManifestRules, EntrypointOffersCliAndGui) {
  // Each case sets both extra binaries in some rows so that the unrelated one is shown to be
  // ignored.
  struct Case {
    const char* name;
    EntrypointType type;
    std::string bin;
    std::optional<std::string> gui_bin;
    std::optional<std::string> cli_bin;
    bool cli;
    bool gui;
  };
  // A cli-bin on a Gui entrypoint still offers no CLI. For Both, an empty bin with neither extra
  // binary offers nothing.
  const Case cases[] = {
      {"gui", EntrypointType::Gui, "bin/app", std::nullopt, "bin/cli", false, true},
      {"cli", EntrypointType::Cli, "bin/app", "bin/gui", std::nullopt, true, false},
      {"both with bin", EntrypointType::Both, "bin/app", std::nullopt, std::nullopt, true, true},
      {"both, cli-bin only", EntrypointType::Both, "", std::nullopt, "bin/cli", true, false},
      {"both, gui-bin only", EntrypointType::Both, "", "bin/gui", std::nullopt, false, true},
      {"both, nothing to run", EntrypointType::Both, "", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Entrypoint e{.bin = c.bin, .type = c.type, .gui_bin = c.gui_bin, .cli_bin = c.cli_bin};
    EXPECT_EQ(offers_cli(e), c.cli);
    EXPECT_EQ(offers_gui(e), c.gui);
  }
}

// Splitting happens at the first slash only, and an empty name or version still counts as a split.
TEST(ManifestRules, SplitRuntime) {
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"base/1.0", std::pair{"base", "1.0"}},
      {"base/1/2", std::pair{"base", "1/2"}},
      {"/1.0", std::pair{"", "1.0"}},
      {"base/", std::pair{"base", ""}},
      {"base", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("<absent>"));
    Manifest m;
    m.runtime = c.runtime;
    const auto got = split_runtime(m);
    // ASSERT stops the case before the dereferences below when presence differs; an expected
    // nullopt moves on.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->second, c.want->second);
    // Borrowed from the manifest's own text.
    EXPECT_TRUE(got->second.data() >= m.runtime->data() && got->second.data() <= m.runtime->data() + m.runtime->size());
  }
}

// Each failure message is compared in full, which fixes both the wording and which error wins.
TEST(ManifestRules, ParseServiceRequirement) {
  using K = ServiceRequirementKind;
  struct Case {
    std::string text;
    std::optional<ServiceRequirement> ok;
    std::string message;  // when it fails
  };
  // Zero, leading zeros and one '+' are accepted. Inner space, a second sign, a sign alone,
  // non-ASCII text and anything past 4294967295 are refused. The last case shows an escape byte in
  // the kind rendered in its escaped form.
  const std::vector<Case> cases = {
      {"required@1", ServiceRequirement{K::Required, 1}, ""},
      {" optional @ +7 ", ServiceRequirement{K::Optional, 7}, ""},
      {"required@0", ServiceRequirement{K::Required, 0}, ""},
      {"required@4294967295", ServiceRequirement{K::Required, 4294967295u}, ""},
      {"required@007", ServiceRequirement{K::Required, 7}, ""},
      {"required", std::nullopt, "service requirement `required` is missing `@<version>`"},
      {"required@", std::nullopt, "service requirement version `` is not a positive integer"},
      {"required@ 1x", std::nullopt, "service requirement version ` 1x` is not a positive integer"},
      {"required@4294967296", std::nullopt, "service requirement version `4294967296` is not a positive integer"},
      {"required@99999999999999999999", std::nullopt,
       "service requirement version `99999999999999999999` is not a positive integer"},
      {"required@-1", std::nullopt, "service requirement version `-1` is not a positive integer"},
      {"required@+", std::nullopt, "service requirement version `+` is not a positive integer"},
      {"required@-", std::nullopt, "service requirement version `-` is not a positive integer"},
      {"required@++1", std::nullopt, "service requirement version `++1` is not a positive integer"},
      {"required@1 2", std::nullopt, "service requirement version `1 2` is not a positive integer"},
      {"required@\xD9\xA1", std::nullopt, "service requirement version `\xD9\xA1` is not a positive integer"},
      {"Required@1", std::nullopt, "service requirement kind `Required` must be `required` or `optional`"},
      {"  wanted  @1", std::nullopt, "service requirement kind `wanted` must be `required` or `optional`"},
      {"bogus@x", std::nullopt, "service requirement version `x` is not a positive integer"},
      {"required@1@2", std::nullopt, "service requirement version `1@2` is not a positive integer"},
      {"req\x1b[2J@1", std::nullopt, "service requirement kind `req\\u{1b}[2J` must be `required` or `optional`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_service_requirement(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The variants hold the texts as the rules give them.
  auto bad = parse_service_requirement("required@ 1x");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(std::holds_alternative<ServiceRequirementError::BadVersion>(bad.error().variant()));
  EXPECT_EQ(std::get<ServiceRequirementError::BadVersion>(bad.error().variant()).text, " 1x");
  // The BadKind text is stored trimmed, unlike BadVersion's untrimmed text above.
  auto kind = parse_service_requirement(" Nope @1");
  ASSERT_FALSE(kind);
  EXPECT_EQ(std::get<ServiceRequirementError::BadKind>(kind.error().variant()).text, "Nope");
}

// Expected write refusal for package dev.vemo.x, naming only the first write path, "/data",
// quoted, and the mount point from kAppDirMount.
const std::string kWriteMessage =
    "package `dev.vemo.x` declares `sandbox.fs.write = [\"/data\"]`, and an app does not choose where it writes.\n"
    "  The launcher gives every app one directory \xE2\x80\x94 per room, per package \xE2\x80\x94 binds it at "
    "/run/vemo/app and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME inside it. "
    "Remove the `[sandbox.fs]` block; anything the app writes under those paths already lands there.\n"
    "  Access to a path outside it is a capability the user grants at runtime, not a line in a manifest.";

// Takes the path already quoted, so each case gives the exact debug_quote output it expects.
std::string read_message(const std::string& quoted_path) {
  return "package `dev.vemo.x` declares `sandbox.fs.read = [" + quoted_path +
         "]`, and an app does not choose what it reads.\n"
         "  Every app gets the same system read profile (loader and C library, fonts, GPU loader manifests, CA "
         "bundle, timezone data). Remove the `[sandbox.fs]` block.\n"
         "  Anything the profile does not cover \xE2\x80\x94 a user's documents, /usr/bin, /var/workspace, a device "
         "node \xE2\x80\x94 is a capability the user grants at runtime, not a line in a manifest.";
}

// A read list beside a write list still yields the write refusal. An empty read string refuses
// like any real path.
TEST(ManifestRules, CheckSandboxFs) {
  struct Case {
    const char* name;
    Strings read;
    Strings write;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"write reported first", {"/etc"}, {"/data", "/more"}, kWriteMessage},
      {"empty read entry refuses", {""}, {}, read_message("\"\"")},
      {"quote and backslash escaped", {"/a\"b\\c"}, {}, read_message("\"/a\\\"b\\\\c\"")},
      {"control characters escaped", {"/x\n\x1b"}, {}, read_message("\"/x\\n\\u{1b}\"")},
      {"nothing declared", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.id = "dev.vemo.x";
    m.sandbox.fs.read = c.read;
    m.sandbox.fs.write = c.write;
    auto r = check_sandbox_fs(m);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Checks the Write variant's fields directly: the first path stored raw, unquoted, and app_dir
  // set to the mount point.
  Manifest m;
  m.id = "dev.vemo.x";
  m.sandbox.fs.write = {"/w"};
  auto w = check_sandbox_fs(m);
  ASSERT_FALSE(w);
  const auto& write = std::get<SandboxFsError::Write>(w.error().variant());
  EXPECT_EQ(write.package_id, "dev.vemo.x");
  EXPECT_EQ(write.path, "/w");
  EXPECT_EQ(write.app_dir, "/run/vemo/app");
}

}  // namespace
}  // namespace vemo::launcher::manifest

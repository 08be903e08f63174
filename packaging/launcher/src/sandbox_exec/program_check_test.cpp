/*
 * Tests for inspect_loadable and mdwe_refusal. Small ELF images and scripts are built in memory,
 * and each is read through a ReadAt that serves a string, so the first test can check how a file
 * is classified without touching the disk. The second test writes programs, loaders and chains of
 * scripts into a temporary directory and compares mdwe_refusal's result with the exact message
 * refused() builds. It also checks files that are not regular files and a lookup along PATH. That
 * last part changes the process's PATH and puts it back at the end.
 */
#include "sandbox_exec/program_check.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "not_a_file.h"

namespace vemo::launcher::sandbox_exec {
namespace {

#if defined(__x86_64__)
// The ELF e_machine value for x86-64; the other branch holds AArch64's, so every test file belongs
// to the machine that was built.
constexpr std::uint16_t kThisMachine = 62;
#else
constexpr std::uint16_t kThisMachine = 183;
#endif
constexpr std::uint32_t kLoad = 1;
constexpr std::uint32_t kInterp = 3;
// PT_GNU_STACK. It is never PT_LOAD, so its flags should never make a file count as writable and
// executable.
constexpr std::uint32_t kGnuStack = 0x6474e551;
constexpr std::uint32_t R = 4, W = 2, X = 1;

struct Segment {
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t filesz = 0x100;  // for PT_INTERP: nullopt-like 0 means the interpreter's length
};

// An ELF file as a linker would lay it out: the header, the program
// headers right after it, then the interpreter's name, then padding.
struct ElfSpec {
  std::vector<Segment> segments;
  std::string interpreter;  // the bytes PT_INTERP points at, NUL included
  // ELFCLASS64 by default; the "a 32-bit file" row sets 1.
  std::uint8_t elf_class = 2;
  // ET_DYN, a shared object; rows set 2 (ET_EXEC, still accepted) and 1 (ET_REL, refused).
  std::uint16_t type = 3;
  std::uint16_t machine = kThisMachine;
  // The size of one 64-bit program header, which elf_file also assumes when it lays the headers
  // out.
  std::uint16_t phentsize = 56;
  // Unset means the real count of segments. Setting it lets a row claim more headers than are
  // written.
  std::optional<std::uint16_t> phnum;
  // Unset means 64, right after the header. Only the header field changes; the headers themselves
  // are still written at 64.
  std::optional<std::uint64_t> phoff;
  std::size_t size = 0;  // the whole file's length; 0: what it holds
};

// Writes the low `bytes` bytes of `v` at `at` in little-endian order. It grows the string with
// zero bytes when needed, so fields can be written in any order.
void put(std::string& s, std::size_t at, std::uint64_t v, std::size_t bytes) {
  if (s.size() < at + bytes) s.resize(at + bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Builds an ELF64 image in which only the fields inspect_loadable reads are set. Everything else
// stays zero.
std::string elf_file(const ElfSpec& spec) {
  std::string f(64, '\0');
  f.replace(0, 4,
            "\x7f"
            "ELF");
  f[4] = static_cast<char>(spec.elf_class);
  f[5] = 1;  // little-endian
  // EI_VERSION, the current version.
  f[6] = 1;
  put(f, 16, spec.type, 2);
  put(f, 18, spec.machine, 2);
  put(f, 32, spec.phoff.value_or(64), 8);
  // e_ehsize: the header is 64 bytes.
  put(f, 52, 64, 2);
  put(f, 54, spec.phentsize, 2);
  put(f, 56, spec.phnum.value_or(static_cast<std::uint16_t>(spec.segments.size())), 2);
  // Where the interpreter's name starts. With kLinked plus one PT_INTERP, that is 64 + 56 * 6 =
  // 400.
  const std::size_t interp_at = 64 + 56 * spec.segments.size();
  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const Segment& s = spec.segments[i];
    const std::size_t at = 64 + 56 * i;
    const bool interp = s.type == kInterp;
    put(f, at, s.type, 4);
    put(f, at + 4, s.flags, 4);
    // Only PT_INTERP gets a file offset. Every other segment maps from offset 0.
    put(f, at + 8, interp ? interp_at : 0, 8);
    put(f, at + 32, interp && s.filesz == 0 ? spec.interpreter.size() : s.filesz, 8);
    // p_memsz. PT_INTERP's equals the name's length, and every other segment gets a page.
    put(f, at + 40, interp ? spec.interpreter.size() : 0x1000, 8);
  }
  // The last header is written only up to its memsz field, 48 of its 56 bytes. This pads the
  // remaining 8 bytes, so the name starts exactly at interp_at.
  f.resize(interp_at, '\0');
  f += spec.interpreter;
  // A nonzero size pads with zeros or cuts the image. The 74-header row uses it so that its
  // claimed headers lie inside the file.
  if (spec.size != 0) f.resize(spec.size, '\0');
  return f;
}

// An ELF file of `segments`, PT_INTERP pointing at `interpreter`, with
// `tweak` applied to the rest of its header.
std::string elf(std::vector<Segment> segments, std::string interpreter = "",
                const std::function<void(ElfSpec&)>& tweak = {}) {
  ElfSpec spec;
  spec.segments = std::move(segments);
  spec.interpreter = std::move(interpreter);
  if (tweak) tweak(spec);
  return elf_file(spec);
}

// The lambda holds its own copy of `file`, so the ReadAt stays valid after the caller's string is
// gone.
ReadAt from(const std::string& file) {
  return [file](std::uint64_t offset, std::size_t len) -> std::optional<std::string> {
    // substr throws when the offset is past the size, so a read beyond the end gives zero bytes
    // instead. That matches ReadAt's "fewer at its end", and it is not a failed read.
    if (offset > file.size()) return std::string();
    return file.substr(static_cast<std::size_t>(offset), len);
  };
}

// The segments a usual linker output has, none both writable and executable. The GNU stack entry
// maps no file bytes.
const std::vector<Segment> kLinked = {{kLoad, R}, {kLoad, R | X}, {kLoad, R}, {kLoad, R | W}, {kGnuStack, R | W, 0}};

// What the kernel would map, by its own rules; Expect is what inspect gives.
TEST(ProgramCheck, WhatTheKernelMapsIsReadAsTheKernelReadsIt) {
  struct Expect {
    enum { NotLoadable, Script, Elf } kind;
    bool writable_executable = false;
    std::optional<std::string> interpreter;
  };
  const Expect kNot{Expect::NotLoadable, false, std::nullopt};
  const auto script = [](const std::string& interpreter) { return Expect{Expect::Script, false, interpreter}; };
  const auto image = [](bool writable_executable, std::optional<std::string> interpreter = std::nullopt) {
    return Expect{Expect::Elf, writable_executable, std::move(interpreter)};
  };
  const std::string ld = "/lib64/ld-linux-x86-64.so.2";
  // Takes the list by value, so each row extends its own copy of kLinked.
  auto with = [](std::vector<Segment> segs, Segment more) {
    segs.push_back(more);
    return segs;
  };
  struct Row {
    const char* name;
    std::string file;
    Expect want;
  };
  // 300 bytes, more than the 256 the kernel reads. A name that starts inside that window but runs
  // past it is refused, while later arguments that spill over are not.
  const std::string long_name(300, 'a');
  const Row rows[] = {
      {"a program as linkers make it", elf(kLinked), image(false)},
      {"a writable, executable segment", elf(with(kLinked, {kLoad, R | W | X})), image(true)},
      {"writable and executable without read", elf(with(kLinked, {kLoad, W | X})), image(true)},
      // Memory only: the kernel sets it up apart from the file's mappings
      // and allows it.
      {"a writable, executable segment of no file bytes", elf(with(kLinked, {kLoad, R | W | X, 0})), image(false)},
      {"an executable stack", elf(with(kLinked, {kGnuStack, R | W | X, 0})), image(false)},
      {"writable and executable, but not loaded", elf(with(kLinked, {7, R | W | X})), image(false)},
      {"a shared object's interpreter", elf(with(kLinked, {kInterp, R, 0}), ld + '\0'), image(false, ld)},
      {"the first of two interpreters", elf({{kInterp, R, 0}, {kInterp, R, 0}, {kLoad, R | X}}, ld + '\0'),
       image(false, ld)},
      {"an executable, not a shared object", elf(kLinked, "", [](ElfSpec& e) { e.type = 2; }), image(false)},
      {"an interpreter name without its NUL", elf({{kInterp, R, 0}}, ld), kNot},
      {"an interpreter name of one byte", elf({{kInterp, R, 0}}, std::string(1, '\0')), kNot},
      {"an interpreter name past the end of the file", elf({{kInterp, R, 0x40}, {kLoad, R | W | X}}, ld + '\0'), kNot},
      {"a relocatable object", elf(with(kLinked, {kLoad, R | W | X}), "", [](ElfSpec& e) { e.type = 1; }), kNot},
      {"another machine", elf(with(kLinked, {kLoad, R | W | X}), "", [](ElfSpec& e) { e.machine = 3; }), kNot},
      {"a 32-bit file", elf(with(kLinked, {kLoad, R | W | X}), "", [](ElfSpec& e) { e.elf_class = 1; }), kNot},
      {"program headers of another size",
       elf(with(kLinked, {kLoad, R | W | X}), "", [](ElfSpec& e) { e.phentsize = 32; }), kNot},
      {"no program headers", elf({}), kNot},
      {"more program headers than a page holds",
       elf(kLinked, "",
           [](ElfSpec& e) {
             // 74 * 56 = 4144 bytes, past a 4096-byte page; 73 headers (4088 bytes) would fit.
             e.phnum = 74;
             // Makes the file long enough to hold every claimed header, so only the page limit can
             // reject it.
             e.size = 64 + 74 * 56;
           }),
       kNot},
      {"program headers past the end of the file", elf(kLinked, "", [](ElfSpec& e) { e.phoff = 1 << 20; }), kNot},
      {"a header cut short", elf(kLinked).substr(0, 40), kNot},
      {"a script", "#!/bin/sh\necho hi\n", script("/bin/sh")},
      {"a script with an argument", "#!  /usr/bin/env\tpython3 -u\n", script("/usr/bin/env")},
      {"a script of one line without its end", "#!/bin/sh", script("/bin/sh")},
      {"a script line with trailing blanks", "#!/bin/sh \t\n", script("/bin/sh")},
      {"a script line longer than the kernel reads, the name within it", "#!/bin/sh " + long_name + "\n",
       script("/bin/sh")},
      {"an interpreter name longer than the kernel reads", "#!/" + long_name + "\n", kNot},
      {"a script without an interpreter", "#!\t \n", kNot},
      {"a script whose interpreter's name is empty", std::string("#!\0/bin/sh\n", 11), kNot},
      {"text", "echo hi\n", kNot},
      {"an empty file", "", kNot},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The page size matches the 4096 the "more program headers than a page holds" row is sized
    // against.
    const Loadable got = inspect_loadable(from(row.file), 4096);
    switch (row.want.kind) {
      case Expect::NotLoadable: EXPECT_TRUE(std::holds_alternative<NotLoadable>(got)); break;
      case Expect::Script:
        // ASSERT rather than EXPECT: std::get on the wrong alternative would throw.
        ASSERT_TRUE(std::holds_alternative<Script>(got));
        EXPECT_EQ(std::get<Script>(got).interpreter, row.want.interpreter);
        break;
      case Expect::Elf:
        ASSERT_TRUE(std::holds_alternative<Elf>(got));
        EXPECT_EQ(std::get<Elf>(got).writable_executable, row.want.writable_executable);
        EXPECT_EQ(std::get<Elf>(got).interpreter, row.want.interpreter);
        break;
    }
  }
}

// The exact text mdwe_refusal must return. With no file, the program itself is named as "it";
// otherwise the named file is the one the kernel loads.
std::string refused(const std::string& program, const std::optional<std::string>& file) {
  return "cannot start " + program + ": " + (file ? *file + ", which the kernel loads to run it," : "it") +
         " has a segment that is writable and executable at once, which memory-deny-write-execute refuses under every "
         "seccomp profile but vemo-jit; a program that needs one runs only under vemo-jit, for a package that "
         "/usr/lib/vemo/jit-entitled.conf names";
}

// The files the kernel would map for a program, followed as it follows
// them: the refusal names the one with the segment it would not map.
TEST(ProgramCheck, TheRefusalNamesTheFileTheKernelWouldNotMap) {
  testing::TempDir dir;
  const std::string wx = dir.sub("wx");
  const std::string plain = dir.sub("plain");
  const std::string wx_loader = dir.sub("wx-loader");
  const std::string loader = dir.sub("loader");
  // A program whose first header is PT_INTERP naming `interp`, with the NUL the name needs,
  // optionally with its own writable, executable segment.
  const auto loaded_by = [&](const std::string& interp, bool own_wx) {
    std::vector<Segment> segs = {{kInterp, R, 0}, {kLoad, R | X}};
    if (own_wx) segs.push_back({kLoad, R | W | X});
    return elf(segs, interp + '\0');
  };
  // script-5 leads through script-4 … script-1 and script-wx to wx. From script-4, that is five
  // scripts before the ELF file; from script-5, six.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"wx", elf({{kLoad, R | W | X}})},
      {"plain", elf(kLinked)},
      {"wx-loader", elf({{kLoad, R | X}, {kLoad, R | W | X}})},
      {"loader", elf(kLinked)},
      {"uses-wx-loader", loaded_by(wx_loader, false)},
      {"uses-loader", loaded_by(loader, false)},
      {"wx-uses-wx-loader", loaded_by(wx_loader, true)},
      {"uses-missing-loader", loaded_by(dir.sub("gone"), true)},
      {"uses-script-loader", loaded_by(dir.sub("script-wx"), true)},
      {"script-wx", "#!" + wx + "\n"},
      {"script-plain", "#!" + plain + " -x\n"},
      {"script-uses-wx-loader", "#!" + dir.sub("uses-wx-loader") + "\n"},
      {"script-script-wx", "#!" + dir.sub("script-wx") + "\n"},
      {"script-5", "#!" + dir.sub("script-4") + "\n"},
      {"script-4", "#!" + dir.sub("script-3") + "\n"},
      {"script-3", "#!" + dir.sub("script-2") + "\n"},
      {"script-2", "#!" + dir.sub("script-1") + "\n"},
      {"script-1", "#!" + dir.sub("script-wx") + "\n"},
      {"text", "echo hi\n"},
  };
  // Mode 0755, so every file is executable and execvp-style lookup can find it.
  for (const auto& [name, content] : files) testing::write_file(dir.sub(name), content, 0755);
  struct Row {
    const char* name;
    std::string program;
    std::optional<std::optional<std::string>> refused_for;  // the file named, when refused (nullopt inside: itself)
  };
  const Row rows[] = {
      {"a program with a writable, executable segment", wx, std::optional<std::string>()},
      {"a program without one", plain, std::nullopt},
      {"a program whose loader has one", dir.sub("uses-wx-loader"), wx_loader},
      {"a program whose loader has none", dir.sub("uses-loader"), std::nullopt},
      {"a program that has one, with a loader that has one too", dir.sub("wx-uses-wx-loader"),
       std::optional<std::string>()},
      // The kernel refuses these itself, before it maps anything, and says
      // so.
      {"a program whose loader is missing", dir.sub("uses-missing-loader"), std::nullopt},
      {"a program whose loader is a script", dir.sub("uses-script-loader"), std::nullopt},
      {"a missing program", dir.sub("gone"), std::nullopt},
      {"a script whose interpreter has one", dir.sub("script-wx"), wx},
      {"a script whose interpreter has none", dir.sub("script-plain"), std::nullopt},
      {"a script whose interpreter's loader has one", dir.sub("script-uses-wx-loader"), wx_loader},
      {"a script run by a script", dir.sub("script-script-wx"), wx},
      {"five scripts deep, as deep as the kernel follows", dir.sub("script-4"), wx},
      {"six scripts deep, deeper than the kernel follows", dir.sub("script-5"), std::nullopt},
      {"a file of text", dir.sub("text"), std::nullopt},
      {"a program name with a NUL", wx + std::string(1, '\0') + "x", std::nullopt},
  };
  // Each row runs mdwe_refusal on a real path. The nested optional separates "no refusal" from
  // "refused, naming the program itself".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = mdwe_refusal(row.program);
    if (!row.refused_for) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, refused(row.program, *row.refused_for));
    }
  }

  // What is not a regular file, as the program or as a script's
  // interpreter, is left to the kernel, and never waited on.
  for (const auto& c : testing::kNotAFiles) {
    SCOPED_TRACE(c.name);
    // The kind's number keeps one path per kind, so the cases never share a file.
    const std::string odd = dir.sub("odd-" + std::to_string(static_cast<int>(c.kind)));
    testing::place_not_a_file(c.kind, odd, 1 << 20);
    // A script whose interpreter is the odd file, so the interpreter path is covered as well as
    // the program path.
    testing::write_file(odd + ".sh", "#!" + odd + "\n", 0755);
    for (const std::string& program : {odd, odd + ".sh"}) {
      // The check runs in a child with a ten-second bound, so a read that blocks fails the test
      // instead of hanging it.
      EXPECT_EQ(testing::in_child_within(std::chrono::seconds(10),
                                         [&] { return mdwe_refusal(program).value_or("(left to the kernel)"); }),
                "(left to the kernel)")
          << program;
    }
  }

  // A name without a slash is looked up along PATH, as execvp does; the
  // message names the program as it was given.
  const char* saved = std::getenv("PATH");
  // Kept so the test can set PATH back once the lookups below are done.
  const std::string old_path = saved != nullptr ? saved : "";
  ::setenv("PATH", (dir.sub("none") + ":" + dir.path()).c_str(), 1);
  // The first PATH entry does not exist, so the lookup has to go past it to find dir/wx.
  EXPECT_EQ(mdwe_refusal("wx"), refused("wx", std::nullopt));
  EXPECT_EQ(mdwe_refusal("plain"), std::nullopt);
  // No PATH entry holds "gone", so nothing is found and the kernel is left to report it.
  EXPECT_EQ(mdwe_refusal("gone"), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vemo::launcher::sandbox_exec

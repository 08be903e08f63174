#pragma once
// What the kernel maps to start a program, read the way the kernel reads
// it: a script's interpreter line, an ELF file's program headers and the
// interpreter (loader) they name. Under memory-deny-write-execute the
// kernel refuses to map a segment that is writable and executable, and it
// finds out only after its point of no return: the program dies of SIGSEGV
// before it runs a single instruction, with nothing said. The exec stage
// reads the same headers first, to say so itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace vemo::launcher::sandbox_exec {

// Up to `len` bytes of a file from `offset` (fewer at its end), or nothing
// when it cannot be read.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t len)>;

// What the kernel takes of a file it is asked to execute.
struct Script {
  std::string interpreter;  // from the "#!" line, as written
};
struct Elf {
  // A loadable segment that asks for memory both writable and executable
  // and maps bytes of the file (one that maps none is memory the kernel
  // sets up apart, and allows).
  bool writable_executable = false;
  std::optional<std::string> interpreter;  // the first PT_INTERP
};
// Neither: a file the kernel refuses on its own, with an error the exec
// stage reports, or one of another machine.
struct NotLoadable {};
using Loadable = std::variant<NotLoadable, Script, Elf>;

// The kernel's rules for `read`'s file: the first 256 bytes decide between
// a script and an ELF file; an ELF file must be of this machine (64-bit,
// little-endian, x86-64 or AArch64 as built), an executable or a shared
// object, with its program headers in at most `page_size` bytes.
Loadable inspect_loadable(const ReadAt& read, std::size_t page_size);

// The line the exec stage ends with when memory-deny-write-execute would
// keep `program` (as execvp would find it) from starting: the file that
// has a writable, executable segment is the program itself, its ELF
// interpreter, or the interpreter of a script, followed as far as the
// kernel follows them. Nothing when the kernel would map everything, or
// when a file cannot be read here: the kernel then decides alone.
std::optional<std::string> mdwe_refusal(const std::string& program);

}  // namespace vemo::launcher::sandbox_exec

#include "sandbox_exec/program_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"

namespace vemo::launcher::sandbox_exec {

namespace {

// The kernel's buffer for the first bytes of a file it executes.
constexpr std::size_t kHeadSize = 256;
// The deepest chain of interpreters the kernel follows before ELOOP.
constexpr int kMaxInterpreters = 5;
// The longest PT_INTERP the kernel takes.
constexpr std::uint64_t kMaxInterpreterPath = 4096;

constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEtDyn = 3;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtInterp = 3;
constexpr std::uint32_t kPfX = 1;
constexpr std::uint32_t kPfW = 2;
constexpr std::size_t kEhdrSize = 64;
constexpr std::size_t kPhdrSize = 56;
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = 62;  // EM_X86_64
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = 183;  // EM_AARCH64
#else
#error "unsupported architecture"
#endif

template <typename T>
T little_endian(std::string_view bytes, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool terminator(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// The interpreter of a "#!" line, as the kernel cuts it out of the first
// 256 bytes (the rest of them zero for a shorter file).
Loadable script_interpreter(std::string head) {
  head.resize(kHeadSize, '\0');
  const std::string_view buf(head);
  std::size_t end = buf.find('\n');
  if (end == std::string_view::npos) {
    // A line that fills the buffer: the name must end within it.
    const std::size_t start = buf.find_first_not_of(" \t", 2);
    if (start == std::string_view::npos || start >= kHeadSize - 1) return NotLoadable{};
    bool ends = false;
    for (std::size_t i = start; i < kHeadSize - 1 && !ends; ++i) ends = terminator(buf[i]);
    if (!ends) return NotLoadable{};
    end = kHeadSize - 1;
  }
  while (end > 2 && space_or_tab(buf[end - 1])) --end;
  std::size_t name = 2;
  while (name < end && space_or_tab(buf[name])) ++name;
  if (name == end) return NotLoadable{};
  std::size_t stop = name;
  while (stop < end && !terminator(buf[stop])) ++stop;
  // A name cut short at once by a NUL is the empty name, which the kernel
  // fails to open.
  if (stop == name) return NotLoadable{};
  return Script{std::string(buf.substr(name, stop - name))};
}

Loadable elf_image(std::string_view ehdr, const ReadAt& read, std::size_t page_size) {
  if (ehdr.size() < kEhdrSize || ehdr[4] != 2 || ehdr[5] != 1) return NotLoadable{};  // ELFCLASS64, ELFDATA2LSB
  const auto type = little_endian<std::uint16_t>(ehdr, 16);
  if ((type != kEtExec && type != kEtDyn) || little_endian<std::uint16_t>(ehdr, 18) != kMachine) {
    return NotLoadable{};
  }
  const auto phoff = little_endian<std::uint64_t>(ehdr, 32);
  const auto phentsize = little_endian<std::uint16_t>(ehdr, 54);
  const std::size_t phnum = little_endian<std::uint16_t>(ehdr, 56);
  const std::size_t size = phnum * kPhdrSize;
  if (phentsize != kPhdrSize || size == 0 || size > page_size) return NotLoadable{};
  const auto table = read(phoff, size);
  if (!table || table->size() != size) return NotLoadable{};
  Elf elf;
  for (std::size_t i = 0; i < phnum; ++i) {
    const std::string_view ph = std::string_view(*table).substr(i * kPhdrSize, kPhdrSize);
    const auto p_type = little_endian<std::uint32_t>(ph, 0);
    const auto p_flags = little_endian<std::uint32_t>(ph, 4);
    const auto p_offset = little_endian<std::uint64_t>(ph, 8);
    const auto p_filesz = little_endian<std::uint64_t>(ph, 32);
    if (p_type == kPtLoad && (p_flags & (kPfW | kPfX)) == (kPfW | kPfX) && p_filesz != 0) {
      elf.writable_executable = true;
    }
    if (p_type == kPtInterp && !elf.interpreter) {
      // A name the kernel would not take ends the exec with an error of
      // its own before anything is mapped.
      if (p_filesz < 2 || p_filesz > kMaxInterpreterPath) return NotLoadable{};
      auto name = read(p_offset, static_cast<std::size_t>(p_filesz));
      if (!name || name->size() != p_filesz || name->back() != '\0') return NotLoadable{};
      name->resize(name->find('\0'));
      elf.interpreter = std::move(*name);
    }
  }
  return elf;
}

// A file read through its descriptor.
ReadAt reader(int fd) {
  return [fd](std::uint64_t offset, std::size_t len) -> std::optional<std::string> {
    std::string buf(len, '\0');
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
  };
}

// The kernel executes only regular files. Anything else in a program's
// place (a FIFO nobody writes to, a terminal) is never waited on here.
std::optional<Loadable> inspect_file(const std::string& path) {
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return inspect_loadable(reader(fd->get()), static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The file execvp runs for `program`: the program itself when it names a
// path, else the first executable file of that name along PATH (glibc's
// default when PATH is unset).
std::optional<std::string> program_file(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string_view dir : text::split(path != nullptr ? path : "/bin:/usr/bin", ':')) {
    // An empty entry is the working directory.
    const std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string refusal(const std::string& program, const std::optional<std::string>& other) {
  const std::string who =
      other ? fmt::format("{}, which the kernel loads to run it,", text::escape_control(*other)) : std::string("it");
  return fmt::format(
      "cannot start {}: {} has a segment that is writable and executable at once, which memory-deny-write-execute "
      "refuses under every seccomp profile but vemo-jit; a program that needs one runs only under vemo-jit, for a "
      "package that /usr/lib/vemo/jit-entitled.conf names",
      text::escape_control(program), who);
}

}  // namespace

Loadable inspect_loadable(const ReadAt& read, std::size_t page_size) {
  const auto head = read(0, kHeadSize);
  if (!head) return NotLoadable{};
  if (head->starts_with("#!")) return script_interpreter(*head);
  if (head->starts_with("\x7f"
                        "ELF"))
    return elf_image(*head, read, page_size);
  return NotLoadable{};
}

std::optional<std::string> mdwe_refusal(const std::string& program) {
  // exec_command refuses such a name itself.
  if (program.find('\0') != std::string::npos) return std::nullopt;
  const auto first = program_file(program);
  if (!first) return std::nullopt;
  // A script hands the kernel its interpreter, which may be a script too.
  std::optional<std::string> file;  // the file being looked at, when not the program
  auto loadable = inspect_file(*first);
  for (int depth = 0; loadable && std::holds_alternative<Script>(*loadable); ++depth) {
    if (depth == kMaxInterpreters) return std::nullopt;
    file = std::get<Script>(*loadable).interpreter;
    loadable = inspect_file(*file);
  }
  if (!loadable) return std::nullopt;
  const auto* elf = std::get_if<Elf>(&*loadable);
  if (elf == nullptr) return std::nullopt;
  // The kernel checks its ELF interpreter before its point of no return,
  // then maps the program's segments, then the interpreter's.
  std::optional<Elf> loader;
  if (elf->interpreter) {
    const auto interp = inspect_file(*elf->interpreter);
    if (!interp || !std::holds_alternative<Elf>(*interp)) return std::nullopt;
    loader = std::get<Elf>(*interp);
  }
  if (elf->writable_executable) return refusal(program, file);
  if (loader && loader->writable_executable) return refusal(program, elf->interpreter);
  return std::nullopt;
}

}  // namespace vemo::launcher::sandbox_exec

// The headers of a program the exec stage is about to start: a payload's
// file, read the way the kernel reads it (its first bytes, its program
// headers at the offset it names, its interpreter's name).
#include <optional>
#include <string>

#include "sandbox_exec/program_check.h"
#include "target.h"

namespace vemo::fuzz {

void run_one(std::span<const std::uint8_t> data, const std::string&) {
  namespace se = launcher::sandbox_exec;
  const std::string file(as_text(data));
  const se::ReadAt read = [&](std::uint64_t offset, std::size_t len) -> std::optional<std::string> {
    if (offset > file.size()) return std::string();
    return file.substr(static_cast<std::size_t>(offset), len);
  };
  const se::Loadable got = se::inspect_loadable(read, 4096);
  if (const auto* script = std::get_if<se::Script>(&got)) {
    check(!script->interpreter.empty(), "script without an interpreter");
    check(script->interpreter.size() < 256, "interpreter longer than the kernel reads");
  }
  if (const auto* elf = std::get_if<se::Elf>(&got); elf && elf->interpreter) {
    check(elf->interpreter->size() < 4096, "PT_INTERP longer than the kernel takes");
    check(elf->interpreter->find('\0') == std::string::npos, "PT_INTERP with a NUL inside");
  }
}

}  // namespace vemo::fuzz

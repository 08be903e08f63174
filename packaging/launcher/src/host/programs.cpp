#include "host/programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/process.h"
#include "host/paths.h"

namespace vemo::launcher::host {

namespace {

// Where the distributions install shells and interpreters, searched after
// the application's PATH for the known programs.
constexpr std::string_view kSystemDirs = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::optional<std::string> real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

const std::map<ProgramFinder::FileId, ProgramKind>& ProgramFinder::known() const {
  if (known_) return *known_;
  known_.emplace();
  const std::string dirs = search_path_ + ":" + std::string(kSystemDirs);
  for (const std::string_view name : known_program_names()) {
    const auto found = find_program(name, dirs);
    const auto real = found ? real_path(*found) : std::nullopt;
    const auto id = real ? file_id(*real) : std::nullopt;
    if (!id) continue;
    // The file a name leads to is what it is by its own name when that is
    // known (rbash is bash); otherwise by the name that led to it.
    ProgramKind kind = kind_by_name(*real);
    if (kind == ProgramKind::Other) kind = kind_by_name(name);
    // One file under the names of programs of different kinds (hard links
    // of a multi-call program) is known by the name it is called by.
    const auto [it, fresh] = known_->emplace(*id, kind);
    if (!fresh && it->second != kind) it->second = ProgramKind::Multicall;
  }
  return *known_;
}

ProgramKind ProgramFinder::kind(std::string_view program) const {
  const ProgramKind by_name = kind_by_name(program);
  const std::string name(program);
  const std::optional<std::string> path =
      name.find('/') != std::string::npos ? std::optional(name) : find_program(name, search_path_);
  if (!path) return by_name;
  const std::optional<std::string> real = real_path(*path);
  if (!real) return by_name;

  ProgramKind what = kind_by_name(*real);
  if (what == ProgramKind::Other) {
    if (const auto id = file_id(*real)) {
      if (const auto it = known().find(*id); it != known().end()) what = it->second;
    }
  }
  // A multi-call program runs the applet named by the name it is called by.
  if (what == ProgramKind::Multicall) return by_name;
  // What runs decides; a name is all there is to go by only when the file
  // is none of the known programs.
  return what != ProgramKind::Other ? what : by_name;
}

}  // namespace vemo::launcher::host

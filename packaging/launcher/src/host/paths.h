#pragma once
// Path arithmetic on byte strings, as the index and the launch need it:
// joining (the comparison by components is base/path.h), and the last component / parent of a
// socket path. Nothing here touches the file system.
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"

namespace vemo::launcher::host {

// `base` joined with the relative `rel`: one "/" between them.
std::string join_path(std::string_view base, std::string_view rel);

bool is_absolute(std::string_view path);

// The last component when it is a normal name ("a/b/" gives "b"; "/", ".."
// and "" give nothing).
std::optional<std::string> file_name(std::string_view path);
// The path without its last component ("wayland-1" gives "", "/" and ""
// give nothing).
std::optional<std::string> parent_path(std::string_view path);

}  // namespace vemo::launcher::host

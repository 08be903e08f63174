#pragma once
// Path arithmetic on byte strings, as the index and the launch need it:
// joining, comparing by components, and the last component / parent of a
// socket path. Nothing here touches the file system.
#include <optional>
#include <string>
#include <string_view>

namespace vemo::launcher::host {

// `base` joined with the relative `rel`: one "/" between them.
std::string join_path(std::string_view base, std::string_view rel);

bool is_absolute(std::string_view path);

// The component form of a path: repeated separators, a trailing separator
// and "." components after the first do not count; ".." stays.
std::string component_key(std::string_view path);
bool same_components(std::string_view a, std::string_view b);

// The last component when it is a normal name ("a/b/" gives "b"; "/", ".."
// and "" give nothing).
std::optional<std::string> file_name(std::string_view path);
// The path without its last component ("wayland-1" gives "", "/" and ""
// give nothing).
std::optional<std::string> parent_path(std::string_view path);

}  // namespace vemo::launcher::host

#pragma once
// Sockets named after the launcher that serves them ("<pid>.sock": the
// egress gate's, the portal proxy's). A launcher that was killed outright
// leaves its socket behind; the next launch of the same user clears them.
#include <string>

namespace vemo {

// Removes each "<pid>.sock" in `dir` that is a socket of this user whose
// launcher is gone: no process has that pid, and nothing listens on it (a
// launcher of another pid namespace sharing the directory still answers).
// Entries are looked at without following links and anything else is left
// alone; the caller's own pid is skipped, since it replaces its own path.
// Best effort: a directory that cannot be read is left as it is.
void remove_stale_sockets(const std::string& dir);
// The same in the directory `dirfd` (opened and checked by the caller).
void remove_stale_sockets_at(int dirfd);

}  // namespace vemo

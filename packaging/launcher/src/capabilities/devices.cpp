// Device capabilities to host paths, and the clock the evaluator uses.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/text.h"
#include "capabilities/capabilities.h"

namespace vemo::launcher::capabilities {

namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Every entry of `dir` whose name is UTF-8 and starts with "video", whatever
// its type, sorted by byte order ("video10" before "video2").
std::vector<std::string> video_nodes(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.starts_with("video") && text::is_valid_utf8(name)) out.push_back(join(dir, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

DeviceHost DeviceHost::current() {
  DeviceHost host;
  host.xdg_runtime_dir = env::get_process("XDG_RUNTIME_DIR");
  host.uid = ::getuid();
  return host;
}

std::string pipewire_socket_path(const DeviceHost& host) {
  // Only an absolute runtime directory is trusted: an empty or relative one
  // would make the socket path relative to wherever the launcher was started,
  // and whatever sits there would be bound read-write into the sandbox.
  const std::string dir = host.xdg_runtime_dir && host.xdg_runtime_dir->starts_with('/')
                              ? *host.xdg_runtime_dir
                              : join(host.run_user_dir, fmt::to_string(host.uid));
  return join(dir, "pipewire-0");
}

std::vector<std::string> resolve_device(const std::string& name, const DeviceHost& host) {
  if (name == "camera") return video_nodes(host.dev_dir);
  if (name == "microphone") {
    std::vector<std::string> out;
    if (std::string socket = pipewire_socket_path(host); exists(socket)) out.push_back(std::move(socket));
    if (std::string snd = join(host.dev_dir, "snd"); exists(snd)) out.push_back(std::move(snd));
    return out;
  }
  return {};
}

std::vector<std::string> resolve_device(const std::string& name) { return resolve_device(name, DeviceHost::current()); }

std::uint64_t unix_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) std::abort();
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace vemo::launcher::capabilities

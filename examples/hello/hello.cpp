// The example payload. The sandbox binds no /bin, so a package brings its own
// programs; this one is linked statically and needs nothing from the host.
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// An unset variable gives the fallback; a variable set to empty stays empty.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void try_write(const std::string& path) {
  // An allowed probe leaves no file behind, because it is closed and unlinked at once; a refusal
  // prints errno from the failed open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
    std::printf("  write %-44s allowed\n", path.c_str());
  } else {
    std::printf("  write %-44s refused (%s)\n", path.c_str(), std::strerror(errno));
  }
}

}  // namespace

int main() {
  const std::string home = env_or("HOME", "");
  std::printf("hello from %s\n", env_or("VEMO_PACKAGE_ID", "?").c_str());
  std::printf("  HOME=%s\n", home.c_str());

  std::printf("  network interfaces:");
  struct ifaddrs* addrs = nullptr;
  if (::getifaddrs(&addrs) == 0) {
    std::string seen;
    for (auto* a = addrs; a != nullptr; a = a->ifa_next) {
      const std::string name = std::string(" ") + a->ifa_name;
      // An interface with several addresses appears only once; the padding spaces keep "lo" from
      // matching inside "lo0".
      if (seen.find(name + " ") == std::string::npos) seen += name + " ";
    }
    // An empty list means getifaddrs returned no entries at all.
    std::printf("%s\n", seen.empty() ? " (none: the sandbox has no network)" : seen.c_str());
    ::freeifaddrs(addrs);
  } else {
    std::printf(" (cannot list: %s)\n", std::strerror(errno));
  }

  // State kept in the app directory survives the launch.
  const std::string counter = home + "/.local/state/launches";
  // A missing or unreadable counter leaves 0, so the first launch records 1.
  long launches = 0;
  {
    std::ifstream in(counter);
    in >> launches;
  }
  ++launches;
  // The temporary stream closes at the end of the statement; a failed open writes nothing and is
  // not reported.
  std::ofstream(counter) << launches << "\n";
  std::printf("  launches recorded in the app directory: %ld\n", launches);

  try_write(home + "/note.txt");
  try_write("/var/vemo-apps/" + env_or("VEMO_PACKAGE_ID", "?") + "/planted");
  try_write("/etc/vemo-hello");
  try_write("/usr/lib/vemo-hello");
  return 0;
}

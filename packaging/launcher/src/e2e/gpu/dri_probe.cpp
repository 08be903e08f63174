// dri-probe: the app of the render-node launch. Its one argument is a
// comma-separated list of operations; it prints one line for each:
//
//   list:DIR    "list DIR: NAME TYPE[ MAJOR:MINOR], ..." in name order,
//               "list DIR: (empty)", or the errno name of the failure
//   stat:PATH   "stat PATH: TYPE[ MAJOR:MINOR]" (not following a last
//               symbolic link) or the errno name
//   open:PATH   "open PATH: reached" when the open passed every permission
//               check: it succeeded, or the device layer answered ENXIO or
//               ENODEV (a node whose driver is not loaded); else the errno
//   env:NAME    "env NAME=VALUE" or "env NAME unset"
//   read:PATH   "read PATH: CONTENT" or the errno name
//
// TYPE is chr, blk, dir, reg, lnk, fifo or sock. An unknown operation prints
// "usage: ..." and exits 2. Static, so that it needs nothing from the
// sandbox's libraries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string errno_name(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : "E" + std::to_string(err);
}

std::string describe(const struct stat& st) {
  const auto numbers = [&] {
    return " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  };
  switch (st.st_mode & S_IFMT) {
    case S_IFCHR: return "chr" + numbers();
    case S_IFBLK: return "blk" + numbers();
    case S_IFDIR: return "dir";
    case S_IFREG: return "reg";
    case S_IFLNK: return "lnk";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "sock";
    default: return "other";
  }
}

std::string stat_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno_name(errno);
  return describe(st);
}

std::string list(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return errno_name(errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return errno_name(err);
  if (names.empty()) return "(empty)";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name + " " + stat_of(dir + "/" + name);
  }
  return out;
}

std::string open_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return "reached";
  }
  const int err = errno;
  if (err == ENXIO || err == ENODEV) return "reached";
  return errno_name(err);
}

std::string read_of(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_name(errno);
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      close(fd);
      return errno_name(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::string run(std::string_view op) {
  const auto colon = op.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view verb = op.substr(0, colon);
  const std::string arg(op.substr(colon + 1));
  if (verb == "list") return "list " + arg + ": " + list(arg);
  if (verb == "stat") return "stat " + arg + ": " + stat_of(arg);
  if (verb == "open") return "open " + arg + ": " + open_of(arg);
  if (verb == "read") return "read " + arg + ": " + read_of(arg);
  if (verb == "env") {
    const char* v = std::getenv(arg.c_str());
    return v != nullptr ? "env " + arg + "=" + v : "env " + arg + " unset";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dri-probe OP[,OP...]\n", stderr);
    return 2;
  }
  std::string_view ops = argv[1];
  while (!ops.empty()) {
    const auto comma = ops.find(',');
    const std::string_view op = ops.substr(0, comma);
    const std::string line = run(op);
    if (line.empty()) {
      std::fprintf(stderr, "usage: unknown operation %.*s\n", static_cast<int>(op.size()), op.data());
      return 2;
    }
    std::printf("%s\n", line.c_str());
    if (comma == std::string_view::npos) break;
    ops.remove_prefix(comma + 1);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

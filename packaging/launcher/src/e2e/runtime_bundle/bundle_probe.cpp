// A dynamically linked payload for the runtime bundle launches. It performs
// the operations named on its command line, in order, printing one line for
// each:
//
//   list DIR      "list DIR a b c" (the entries, sorted) or "list DIR ERRNO"
//   dlopen NAME   "dlopen NAME ok" or "dlopen NAME failed"
//   read PATH     "read PATH ok" or "read PATH ERRNO"
//   write PATH    "write PATH ok" or "write PATH ERRNO"
//   maps          "mapped INODE PATH" for each file mapped into it, from
//                 /proc/self/maps: what the loader really loaded
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string errno_name(int err) {
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : "E" + std::to_string(err);
}

void list(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    std::printf("list %s %s\n", dir.c_str(), errno_name(errno).c_str());
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string out = "list " + dir;
  for (const auto& n : names) out += " " + n;
  std::printf("%s\n", out.c_str());
}

void maps() {
  std::ifstream in("/proc/self/maps");
  std::set<std::pair<std::string, std::string>> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (path.empty() || path.front() != '/' || inode == "0") continue;
    if (seen.insert({inode, path}).second) std::printf("mapped %s %s\n", inode.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    const std::string arg = i + 1 < argc ? argv[i + 1] : "";
    if (op == "list") {
      list(arg);
      ++i;
    } else if (op == "dlopen") {
      std::printf("dlopen %s %s\n", arg.c_str(), dlopen(arg.c_str(), RTLD_NOW) != nullptr ? "ok" : "failed");
      ++i;
    } else if (op == "read") {
      const int fd = open(arg.c_str(), O_RDONLY | O_CLOEXEC);
      char c;
      const bool ok = fd >= 0 && read(fd, &c, 1) == 1;
      std::printf("read %s %s\n", arg.c_str(), ok ? "ok" : errno_name(errno).c_str());
      if (fd >= 0) close(fd);
      ++i;
    } else if (op == "write") {
      const int fd = open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      std::printf("write %s %s\n", arg.c_str(), fd >= 0 ? "ok" : errno_name(errno).c_str());
      if (fd >= 0) close(fd);
      ++i;
    } else if (op == "maps") {
      maps();
    } else {
      std::printf("usage: unknown operation %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}

// The AFL++ driver: one input per process, from the file named by the one
// argument (afl-fuzz's @@) or from standard input. The classic afl-g++
// instrumentation has no persistent mode (its runtime lacks the loop), so
// every input gets a fresh process from the fork server.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "target.h"

int main(int argc, char** argv) {
  std::vector<std::uint8_t> data;
  std::string path;
  if (argc > 1) {
    path = argv[1];
    auto fd = vemo::open_fd(path, O_RDONLY);
    if (!fd) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 2;
    }
    auto bytes = vemo::read_to_end(fd->get());
    if (!bytes) return 2;
    data.assign(bytes->begin(), bytes->end());
  } else {
    auto bytes = vemo::read_to_end(STDIN_FILENO);
    if (!bytes) return 2;
    data.assign(bytes->begin(), bytes->end());
    // Parsers that open a file get the input as an anonymous file.
    const int mfd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (mfd < 0 || !vemo::write_all(mfd, *bytes)) return 2;
    path = "/proc/self/fd/" + std::to_string(mfd);
  }
  vemo::fuzz::run_one(data, path);
  return 0;
}

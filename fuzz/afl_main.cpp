// The AFL++ entry point: libAFLDriver's main runs afl-fuzz's persistent
// loop and calls this once per input, in the same process. Given files as
// arguments outside afl-fuzz, it runs each of them once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "target.h"

namespace {

// Parsers that open a file read the input from one anonymous file, rewritten
// for each input, so that nothing is left on disk.
int input_file() {
  static const vemo::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  vemo::fuzz::check(fd.get() >= 0, "memfd_create");
  return fd.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = input_file();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::span<const std::uint8_t> input(data, size);
  vemo::fuzz::check(::ftruncate(fd, 0) == 0, "truncating the input file");
  vemo::fuzz::check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "writing the input file");
  vemo::fuzz::run_one(input, path);
  return 0;
}

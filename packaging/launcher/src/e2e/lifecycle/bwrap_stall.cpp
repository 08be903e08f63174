// Preloaded into bubblewrap by the lifecycle tests: stops bubblewrap's own
// process for a while at one chosen step of its setup, so that a test can
// kill the launcher exactly there. VEMO_STALL_AT names the step, the file
// VEMO_STALL_MARK is created once the stall begins. Steps: "eventfd" (the
// first eventfd, before the sandbox's init exists), "capset" (after the init
// was cloned), "before-pdeathsig" and "after-pdeathsig" (around bubblewrap
// tying itself to the launcher), "release" (just before it lets the init
// go on, an 8-byte write) and "after-release". The init (pid 1 of its pid
// namespace) and everything later never stalls.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Read before bubblewrap runs: it empties its own environment while it
// reads its arguments (--clearenv).
char g_at[64];
char g_mark[4096];

__attribute__((constructor)) void read_the_step() {
  const char* at = std::getenv("VEMO_STALL_AT");
  const char* mark = std::getenv("VEMO_STALL_MARK");
  if (at == nullptr || mark == nullptr || std::strlen(at) >= sizeof g_at || std::strlen(mark) >= sizeof g_mark) return;
  std::strcpy(g_at, at);
  std::strcpy(g_mark, mark);
}

void stall(const char* step) {
  static bool done = false;
  if (done || std::strcmp(g_at, step) != 0 || ::getpid() == 1) return;
  done = true;
  ::close(::open(g_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const timespec pause{3, 0};
  ::nanosleep(&pause, nullptr);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int eventfd(unsigned int count, int flags) {
  stall("eventfd");
  return next<int (*)(unsigned int, int)>("eventfd")(count, flags);
}

int capset(void* header, void* data) {
  stall("capset");
  return next<int (*)(void*, void*)>("capset")(header, data);
}

int prctl(int option, ...) {
  va_list ap;
  va_start(ap, option);
  const unsigned long a2 = va_arg(ap, unsigned long);
  const unsigned long a3 = va_arg(ap, unsigned long);
  const unsigned long a4 = va_arg(ap, unsigned long);
  const unsigned long a5 = va_arg(ap, unsigned long);
  va_end(ap);
  if (option == PR_SET_PDEATHSIG) stall("before-pdeathsig");
  const int r = next<int (*)(int, ...)>("prctl")(option, a2, a3, a4, a5);
  if (option == PR_SET_PDEATHSIG) stall("after-pdeathsig");
  return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (n == 8) stall("release");
  const ssize_t r = next<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
  if (n == 8) stall("after-release");
  return r;
}
}

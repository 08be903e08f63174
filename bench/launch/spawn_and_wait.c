/* The least any launcher that stays to wait for bubblewrap can cost: a
   statically linked program that starts its arguments as a command (with
   the C library's spawn, which does not copy the address space), waits for
   it and exits with its status. Every descriptor it was given goes on. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 125;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 126;
  int status;
  if (waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

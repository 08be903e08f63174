// bus-calls: the app of the portal proxy's launch test. Its one argument is
// a list of dbus-send invocations separated by ';', each a list of
// arguments separated by spaces. It runs each with the dbus-send that sits
// next to it in the payload (the sandbox binds no /usr/bin) and the
// sandbox's own environment, so the bus it reaches is the one the launcher
// gave the app. For each invocation it prints
//
//   --- ARGUMENTS
//   <what dbus-send wrote on stdout and stderr>
//   exit N                      (or "signal N", or "spawn ERRNO")
//
// Static, so that it needs nothing from the sandbox's libraries.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(sep, start);
    const std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) out.push_back(part);
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string own_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<std::size_t>(n));
  return exe.substr(0, exe.find_last_of('/'));
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "spawn " + std::to_string(errno) + "\n";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (pid < 0) return "spawn " + std::to_string(errno) + "\n";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (WIFEXITED(status)) return text + "exit " + std::to_string(WEXITSTATUS(status)) + "\n";
  return text + "signal " + std::to_string(WTERMSIG(status)) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bus-calls 'ARGS;ARGS;...'\n");
    return 2;
  }
  const std::string dbus_send = own_dir() + "/dbus-send";
  for (const auto& call : split(argv[1], ';')) {
    const std::string result = run(dbus_send, split(call, ' '));
    std::printf("--- %s\n%s", call.c_str(), result.c_str());
  }
  return 0;
}

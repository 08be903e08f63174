#include "cli/exit_status.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace vemo::launcher::cli {

namespace {

void exit_for_signal(int sig) { ::_exit(exit_status_for_signal(sig)); }

}  // namespace

void end_on_ending_signals() {
  // Held while they are set, so that none comes between the look at a
  // disposition and the change.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (const int sig : kEndingSignals) sigaddset(&ending, sig);
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  struct sigaction end {};
  end.sa_handler = exit_for_signal;
  sigfillset(&end.sa_mask);
  for (const int sig : kEndingSignals) {
    struct sigaction now {};
    // One the launcher was started with ignored (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &end, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void print_error(std::string_view message) {
  std::string line = "vemo-launcher: ";
  line += message;
  line += '\n';
  // Nothing better can be done when standard error itself is gone.
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace vemo::launcher::cli

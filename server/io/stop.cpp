/*
 * Collects SIGTERM and SIGINT through a signalfd, and ends the process by a given signal's default
 * action.
 */
#include "server/io/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

namespace server {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  // Blocked only once the descriptor exists; otherwise the signals would be held back with nothing
  // to read them.
  if (fd_) pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int takeStopSignal(int signals) {
  // A zero timeout makes this a check, not a wait.
  pollfd ready{signals, POLLIN, 0};
  if (signals < 0 || poll(&ready, 1, 0) != 1) return 0;
  signalfd_siginfo info{};
  if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

void dieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // A signal still blocked would stay pending at raise().
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);  // delivered before raise() returns: the process ends here
  std::_Exit(128 + signal);
}

}  // namespace server

// SIGINT, SIGTERM and SIGHUP, blocked in the main thread and in every thread started after it,
// and taken by the main loop with sigtimedwait. A handler alone is not enough: a signal that
// lands on a thread idle in epoll_wait may be held there (a sanitizer's runtime defers it to
// the thread's next intercepted call, which an idle loop thread never makes). The handler
// stays for a thread started before the mask was set.
#include <signal.h>
#include <time.h>

#include <csignal>
#include <initializer_list>

#include "cmd/cvl-sim/sim_stop.h"

namespace sim {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int) { stopSignal = 1; }

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void CatchStopRequests() {
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopRequested() {
  if (stopSignal != 0) return true;
  sigset_t set = stopSet();
  const timespec now{0, 0};
  if (sigtimedwait(&set, nullptr, &now) >= 0) stopSignal = 1;
  return stopSignal != 0;
}

}  // namespace sim

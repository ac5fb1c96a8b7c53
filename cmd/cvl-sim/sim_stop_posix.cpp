// SIGINT, SIGTERM and SIGHUP set the flag; nothing else runs in the handler.
#include <csignal>
#include <initializer_list>

#include "cmd/cvl-sim/sim_stop.h"

namespace sim {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
extern "C" void onStopSignal(int) { stopSignal = 1; }

}  // namespace

void CatchStopRequests() {
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool StopRequested() { return stopSignal != 0; }

}  // namespace sim

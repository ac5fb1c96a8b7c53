// SIGINT and SIGTERM, blocked in every thread and taken with sigwait by the watcher.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "cmd/corvane-voza/stop_signal.h"

namespace voza {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void CatchStopRequests() {
  // Threads inherit the mask, so a signal stays pending until the watcher takes it.
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopRequest(std::optional<std::chrono::milliseconds> limit) {
  sigset_t set = stopSet();
  if (!limit) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return true;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + *limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    if (sigtimedwait(&set, nullptr, &ts) >= 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the time is up
  }
}

void ReleaseStopRequests() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace voza

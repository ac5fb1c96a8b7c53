// The console's control events, delivered by Windows on a thread of its own to the handler
// installed here, which counts them for the watcher.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "cmd/corvane-voza/stop_signal.h"

namespace voza {

namespace {

// Never destroyed: the system may call the handler while the process ends.
std::mutex& mu = *new std::mutex();
std::condition_variable& arrived = *new std::condition_variable();
int pending = 0;  // guarded by mu

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::scoped_lock lock(mu);
    pending++;
  }
  arrived.notify_all();
  // Windows ends the process as soon as the handler returns from these three; the watcher
  // ends it itself, within its own short time limit.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

bool WaitForStopRequest(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu);
  if (!limit) {
    arrived.wait(lock, [] { return pending > 0; });
  } else if (!arrived.wait_for(lock, *limit, [] { return pending > 0; })) {
    return false;
  }
  pending--;
  return true;
}

void ReleaseStopRequests() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

}  // namespace voza

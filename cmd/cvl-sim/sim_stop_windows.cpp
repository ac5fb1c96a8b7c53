// The console's control events, delivered by Windows on a thread of its own. For a closed
// console, a logoff or a shutdown Windows ends the process as soon as the handler returns, so
// the handler waits there while the main thread saves and ends the process itself.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "cmd/cvl-sim/sim_stop.h"

namespace sim {

namespace {

std::atomic<bool> stopped{false};

extern "C" void onStopSignal(int) { stopped = true; }

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stopped = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopped = true;
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void CatchStopRequests() {
  std::signal(SIGTERM, onStopSignal);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool StopRequested() { return stopped.load(); }

}  // namespace sim

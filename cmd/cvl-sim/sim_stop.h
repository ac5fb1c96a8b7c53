// The requests to stop that the simulator catches while it has tables to save: on POSIX
// interrupt, termination and hang-up (the terminal closed); on Windows Ctrl+C, Ctrl+Break and
// the console closed, the user logging off or the system shutting down. Once caught, a
// request only sets a flag that the main loop polls; the main thread saves and ends the
// process.
#pragma once

namespace sim {

// Installs the handlers; call once, from the main thread.
void CatchStopRequests();
// Whether a stop was asked for since CatchStopRequests.
bool StopRequested();

}  // namespace sim

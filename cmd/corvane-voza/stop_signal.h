// The user's request to stop the bridge: Ctrl+C or a termination request on POSIX (SIGINT,
// SIGTERM); Ctrl+C, Ctrl+Break, closing the console window, logging off or shutting down on
// Windows. Requests are counted, so none is lost while nobody waits.
//
// CatchStopRequests must run on the main thread before any other thread starts; afterwards
// one thread (the watcher) calls WaitForStopRequest.
#pragma once

#include <chrono>
#include <optional>

namespace voza {

// From now on stop requests are held for WaitForStopRequest instead of ending the process.
void CatchStopRequests();

// Waits for the next stop request, at most `limit` when given. True when one arrived.
bool WaitForStopRequest(std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Stop requests end the process again at once, as they do in a program that never caught
// them (used while waiting for Enter after a fatal error).
void ReleaseStopRequests();

}  // namespace voza

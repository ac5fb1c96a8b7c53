// Pairing-code notices outside the console window: on Windows a system message box
// (MessageBoxW from user32.dll), on Linux a desktop notification through libnotify. The
// library is loaded when the first notice is shown, so the bridge runs (and prints its console
// box) where it is missing or no desktop session is there.
//
// Any thread may call these. They return at once: the notice is shown on a thread of its own,
// and every failure (no library, no session bus, the notification daemon refusing) is silent.
#pragma once

#include <string>

namespace voza {

// Shows `text` under the heading `title`.
void notify(std::string title, std::string text);

// The same through the library at `library` (a file name searched as the system does, or a
// path); the library is loaded once per name and kept for the life of the process.
void notifyWith(std::string library, std::string title, std::string text);

}  // namespace voza

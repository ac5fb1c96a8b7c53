// Pairing-code notices outside the console window: on Windows a system message box
// (MessageBoxW from user32.dll), on Linux a desktop notification through libnotify. The
// library is loaded when the first notice is shown, so the bridge runs (and prints its console
// box) where it is missing or no desktop session is there.
//
// Any thread may call these. They return at once: the notice is shown on a thread of its own,
// and every failure (no library, no session bus, the notification daemon refusing) is silent.
#pragma once

#include <chrono>
#include <string>

namespace voza {

// Shows `text` under the heading `title`.
void notify(std::string title, std::string text);

// How long a notice stays up at most: the life of the pairing code it shows. On Windows one
// box is shown at a time: a new notice takes the one still open down first.
inline constexpr std::chrono::minutes kNoticeLifetime{5};

// Takes the notice still shown down (its code has been used); nothing where notices cannot be
// withdrawn (the desktop notifications on Linux expire by themselves).
void closeNotice();

// The same through the library at `library` (a file name searched as the system does, or a
// path); the library is loaded once per name and kept for the life of the process.
void notifyWith(std::string library, std::string title, std::string text);

}  // namespace voza

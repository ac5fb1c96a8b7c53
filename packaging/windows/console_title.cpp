// The console window's title while a program runs: its own name (CV_CONSOLE_TITLE) instead of
// the path of the .exe. Set before main, so every way the program starts shows it.
#include <windows.h>

namespace {

struct ConsoleTitle {
  ConsoleTitle() { SetConsoleTitleW(CV_CONSOLE_TITLE); }
} const title;

}  // namespace

// The console window of the bridge and the names of the platform it was built for.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace voza {

// Prepares standard output and error for our texts: UTF-8 in the Windows console, and line
// ends written as they are ("\n"); nothing to do on POSIX. Call first thing in main.
void PrepareConsole();

// Writes `text` (UTF-8) to `f` whole and flushes it. In a Windows console it goes as wide
// characters (WriteConsoleW), so that every character shows whatever the console's code page;
// to a pipe or a file, and on POSIX, as the UTF-8 bytes themselves.
void WriteText(std::FILE* f, std::string_view text);

// The program's arguments after its name, as UTF-8 texts (on Windows read from the wide
// command line, since `argv` there is in the console's code page).
std::vector<std::string> Arguments(int argc, char** argv);

// Whether the program has a console window of its own, one that closes when the program
// ends: on Windows a console made for this process alone (a double-click in Explorer, a
// shortcut); on POSIX a terminal that was opened for it (a desktop launcher running it in a
// new terminal window), where it leads the terminal's session. Started from a shell, a batch
// file or a script it shares the console and this is false, as it is with input that is no
// terminal.
bool ConsoleOfItsOwn();

// The operating system and processor architecture of the build, as `version` prints them:
// "windows" and "amd64" for the shipped build, "linux" and "amd64" on the development
// machines.
const char* OSName();
const char* ArchName();

}  // namespace voza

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

// The operating system and processor architecture of the build, as `version` prints them:
// "windows" and "amd64" for the shipped build, "linux" and "amd64" on the development
// machines.
const char* OSName();
const char* ArchName();

}  // namespace voza

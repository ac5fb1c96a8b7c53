#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "cmd/corvane-voza/console.h"

namespace voza {

void PrepareConsole() {
  // Our texts are UTF-8 (folder names, sites); the console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Line ends as written, as on every other platform: the console starts a new line at "\n"
  // anyway, and output sent to a file or pipe carries the same bytes everywhere.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WriteText(std::FILE* f, std::string_view text) {
  // The C runtime hands an unbuffered stream to the console a byte at a time, which splits
  // every character outside ASCII; a console gets the text converted, in one call.
  std::fflush(f);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) && !text.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
      std::wstring w(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
      const wchar_t* p = w.data();
      DWORD left = static_cast<DWORD>(w.size());
      while (left > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) break;
        p += done;
        left -= done;
      }
      if (left == 0) return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> out;
  for (int i = 1; i < n; i++) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len > 1 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  LocalFree(w);
  return out;
}

bool ConsoleOfItsOwn() {
  // Enter can only come from a console: input from a file or a pipe never waits.
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return false;
  // The processes attached to the console: only this one when the console was made for it;
  // cmd.exe (or PowerShell) and this one when started from a prompt or a batch file.
  DWORD list[4];
  return GetConsoleProcessList(list, 4) == 1;
}

const char* OSName() { return "windows"; }

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace voza

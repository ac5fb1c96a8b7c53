#include <windows.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/os.h"

namespace base {

std::string ErrnoText(int code) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, code) != 0) return fmt::format("error {}", code);
  return SystemText(buf);
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

std::string SystemErrorText(int code) {
  wchar_t* w = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&w), 0, nullptr);
  if (n == 0) {
    // No English text installed: the system's own language.
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&w), 0, nullptr);
  }
  if (n == 0 || w == nullptr) return fmt::format("error {}", code);
  std::string out;
  int len = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  LocalFree(w);
  if (out.empty()) return fmt::format("error {}", code);
  return SystemText(out);
}

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_s(&lt.tm, &t);
  // The local fields read as UTC give the local clock's distance from UTC, summer time included.
  std::tm copy = lt.tm;
  std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) lt.utcOffset = static_cast<long>(asUtc - t);
  return lt;
}

}  // namespace base

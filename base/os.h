// Small facts of the operating system that messages and log lines need, in one form on every
// platform: the text of a system error and the local time. Any thread may call these.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// A system's error text in the form of all our messages: a lower-case start and no final full
// stop or line end ("Read-only file system" becomes "read-only file system", "Access is
// denied.\r\n" becomes "access is denied"). A word in capitals ("EOF") is left as it is.
std::string SystemText(std::string_view text);

// The text of a C library errno value, in that form.
std::string ErrnoText(int code);

// The code of the last failed system call on this thread (errno on POSIX, GetLastError on
// Windows), and its text in the same form.
int LastSystemError();
std::string SystemErrorText(int code);

// The local time of `t`, and its distance from UTC in seconds (east positive).
struct LocalTime {
  std::tm tm{};
  long utcOffset = 0;
};
LocalTime ToLocalTime(std::time_t t);

}  // namespace base

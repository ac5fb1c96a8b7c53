#include <string.h>

#include <cerrno>

#include "base/os.h"

namespace base {

namespace {
// strerror_r comes in two forms; both are handled so the file builds with either C library.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* pick(const char* s, const char*) { return s; }
}  // namespace

std::string ErrnoText(int code) {
  char buf[256] = {};
  return SystemText(pick(strerror_r(code, buf, sizeof buf), buf));
}

int LastSystemError() { return errno; }

std::string SystemErrorText(int code) { return ErrnoText(code); }

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt;
  localtime_r(&t, &lt.tm);
  lt.utcOffset = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace base

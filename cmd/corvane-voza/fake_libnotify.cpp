// A stand-in for libnotify for the notice tests. Each notification shown is appended to the
// file named by CV_FAKE_NOTIFY_OUT as "summary|body|how\n". When CV_FAKE_NOTIFY_HOLD names a
// file, showing waits (up to 20 seconds) until that file exists; `how` then tells whether it
// was released or gave up waiting.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
struct Notice {
  std::string summary, body;
};
}  // namespace

extern "C" {

int notify_init(const char*) { return 1; }

void* notify_notification_new(const char* summary, const char* body, const char*) {
  return new Notice{summary ? summary : "", body ? body : ""};
}

int notify_notification_show(void* n, void**) {
  auto* notice = static_cast<Notice*>(n);
  const char* how = "shown";
  if (const char* hold = std::getenv("CV_FAKE_NOTIFY_HOLD")) {
    struct stat st {};
    how = "gave-up";
    for (int i = 0; i < 2000; ++i) {
      if (::stat(hold, &st) == 0) {
        how = "released";
        break;
      }
      ::usleep(10000);
    }
  }
  if (const char* out = std::getenv("CV_FAKE_NOTIFY_OUT")) {
    if (std::FILE* f = std::fopen(out, "a")) {
      std::fprintf(f, "%s|%s|%s\n", notice->summary.c_str(), notice->body.c_str(), how);
      std::fclose(f);
    }
  }
  return 1;
}

void g_object_unref(void* n) { delete static_cast<Notice*>(n); }

}  // extern "C"

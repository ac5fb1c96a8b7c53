#include "cmd/corvane-voza/notify.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace voza {

void closeNotice() {}

namespace {

// The few libnotify (and GObject) entry points we use, with their C signatures spelled with
// plain types so no GLib header is needed.
struct NotifyLib {
  int (*init)(const char* app_name) = nullptr;
  void* (*make)(const char* summary, const char* body, const char* icon) = nullptr;
  int (*show)(void* notification, void** error) = nullptr;
  void (*unref)(void* object) = nullptr;
  bool ready = false;  // loaded, resolved and notify_init succeeded
};

std::mutex libMu;
// Guarded by libMu; entries are never removed. Never destroyed either: a notice thread may
// still be using it while the process ends.
std::map<std::string, NotifyLib>& libs = *new std::map<std::string, NotifyLib>();

// Loads and initialises the library once per name. Requires libMu.
const NotifyLib& loadLocked(const std::string& name) {
  auto [it, fresh] = libs.try_emplace(name);
  NotifyLib& lib = it->second;
  if (!fresh) return lib;
  // Never closed: GLib does not survive being unloaded.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return lib;
  lib.init = reinterpret_cast<decltype(lib.init)>(::dlsym(h, "notify_init"));
  lib.make = reinterpret_cast<decltype(lib.make)>(::dlsym(h, "notify_notification_new"));
  lib.show = reinterpret_cast<decltype(lib.show)>(::dlsym(h, "notify_notification_show"));
  lib.unref = reinterpret_cast<decltype(lib.unref)>(::dlsym(h, "g_object_unref"));
  if (lib.init == nullptr || lib.make == nullptr || lib.show == nullptr) return lib;
  lib.ready = lib.init("Corvane Voza") != 0;
  return lib;
}

// A desktop session bus to talk to. Without one GLib would try to start a bus of its own,
// which on a machine without a desktop only costs time and spawns processes.
bool haveSessionBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Notification bodies are read as markup by most notification daemons: pass the text as text.
std::string escapeMarkup(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void showNow(const std::string& library, const std::string& title, const std::string& text) {
  if (!haveSessionBus()) return;
  // One notice at a time through the library: libnotify keeps process-wide state. Showing is a
  // short message to the daemon; the notice then stays on screen on its own.
  std::scoped_lock lock(libMu);
  const NotifyLib& lib = loadLocked(library);
  if (!lib.ready) return;
  void* n = lib.make(title.c_str(), escapeMarkup(text).c_str(), "dialog-information");
  if (n == nullptr) return;
  lib.show(n, nullptr);
  if (lib.unref != nullptr) lib.unref(n);
}

}  // namespace

void notifyWith(std::string library, std::string title, std::string text) {
  try {
    std::thread([library = std::move(library), title = std::move(title), text = std::move(text)] {
      showNow(library, title, text);
    }).detach();
  } catch (...) {
    // No thread to be had: the console box has already shown the code.
  }
}

void notify(std::string title, std::string text) {
  notifyWith("libnotify.so.4", std::move(title), std::move(text));
}

}  // namespace voza

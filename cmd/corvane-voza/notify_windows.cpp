// Pairing-code notices on Windows: a system message box (MessageBoxW from user32.dll, loaded
// by name when the first box is shown), each on a thread of its own that ends when the user
// closes it. Several boxes may be open at once.
#include <windows.h>

#include <map>
#include <mutex>
#include <thread>

#include "cmd/corvane-voza/notify.h"

namespace voza {

namespace {

using MessageBoxWFunc = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND: one OK button, above the
// other windows, brought to the front.
constexpr UINT kStyle = 0x11040;

std::mutex libMu;
// Guarded by libMu; libraries are loaded once per name and never freed. Never destroyed: a box
// thread may still be using an entry while the process ends.
std::map<std::string, MessageBoxWFunc>& boxes = *new std::map<std::string, MessageBoxWFunc>();

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

MessageBoxWFunc messageBox(const std::string& library) {
  std::scoped_lock lock(libMu);
  auto [it, fresh] = boxes.try_emplace(library, nullptr);
  if (fresh) {
    HMODULE h = LoadLibraryW(wide(library).c_str());
    if (h != nullptr) it->second = reinterpret_cast<MessageBoxWFunc>(reinterpret_cast<void*>(GetProcAddress(h, "MessageBoxW")));
  }
  return it->second;
}

}  // namespace

void notifyWith(std::string library, std::string title, std::string text) {
  try {
    std::thread([library = std::move(library), title = std::move(title), text = std::move(text)] {
      MessageBoxWFunc box = messageBox(library);
      if (box == nullptr) return;  // the console box has already shown the code
      std::wstring wtitle = wide(title), wtext = wide(text);
      box(nullptr, wtext.c_str(), wtitle.c_str(), kStyle);
    }).detach();
  } catch (...) {
    // No thread to be had: the console box has already shown the code.
  }
}

void notify(std::string title, std::string text) { notifyWith("user32.dll", std::move(title), std::move(text)); }

}  // namespace voza

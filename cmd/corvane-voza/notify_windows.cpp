// Pairing-code notices on Windows: a system message box (MessageBoxW from user32.dll, loaded
// by name when the first box is shown). One box at a time: a new notice first takes down the
// box still open, a box takes itself down when its code expires (kNoticeLifetime), and
// closeNotice takes it down when its code has been used. The boxes are shown and taken down
// by one thread of their own, so that callers never wait; each box runs on a thread of its
// own, which ends when the box is closed.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/corvane-voza/notify.h"

namespace voza {

namespace {

using MessageBoxWFunc = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND: one OK button, above the
// other windows, brought to the front.
constexpr UINT kStyle = 0x11040;
// How long taking a box down may take: its window may not be up yet, or its thread slow.
constexpr auto kCloseLimit = std::chrono::seconds(3);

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

// A request to the thread that shows the boxes: a notice to show, or (no library) the box
// open now to be taken down.
struct Request {
  std::optional<std::string> library;
  std::string title, text;
};

// The box open now: its thread, and whether that thread is still in MessageBoxW.
struct OpenBox {
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  std::chrono::steady_clock::time_point expires;
};

BOOL CALLBACK closeDialog(HWND w, LPARAM) {
  wchar_t cls[16] = {};
  if (GetClassNameW(w, cls, 16) > 0 && lstrcmpW(cls, L"#32770") == 0) {
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
  return TRUE;
}

// Takes the box down and waits (a bounded time) for its thread to end.
void takeDown(std::optional<OpenBox>& box) {
  if (!box) return;
  const auto limit = std::chrono::steady_clock::now() + kCloseLimit;
  while (WaitForSingleObject(box->thread, 0) == WAIT_TIMEOUT && std::chrono::steady_clock::now() < limit) {
    EnumThreadWindows(box->threadId, closeDialog, 0);  // nothing yet while its window is being made
    WaitForSingleObject(box->thread, 50);
  }
  CloseHandle(box->thread);
  box.reset();
}

struct BoxThreadArgs {
  MessageBoxWFunc box;
  std::wstring title, text;
};

DWORD WINAPI boxThread(LPVOID p) {
  auto* a = static_cast<BoxThreadArgs*>(p);
  a->box(nullptr, a->text.c_str(), a->title.c_str(), kStyle);
  delete a;
  return 0;
}

class Shower {
 public:
  void push(Request r) {
    std::scoped_lock lock(mu_);
    queue_.push_back(std::move(r));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::optional<OpenBox> open;
    for (;;) {
      Request r;
      {
        std::unique_lock lock(mu_);
        if (open) {
          cv_.wait_until(lock, open->expires, [this] { return !queue_.empty(); });
        } else {
          cv_.wait(lock, [this] { return !queue_.empty(); });
        }
        if (queue_.empty()) {  // the code of the box open has expired
          lock.unlock();
          takeDown(open);
          continue;
        }
        r = std::move(queue_.front());
        queue_.pop_front();
      }
      takeDown(open);
      if (!r.library) continue;
      MessageBoxWFunc box = messageBox(*r.library);
      if (box == nullptr) continue;  // the console box has already shown the code
      auto* args = new BoxThreadArgs{box, wide(r.title), wide(r.text)};
      DWORD id = 0;
      HANDLE h = CreateThread(nullptr, 0, boxThread, args, 0, &id);
      if (h == nullptr) {
        delete args;  // no thread to be had: the console box has already shown the code
        continue;
      }
      open = OpenBox{h, id, std::chrono::steady_clock::now() + kNoticeLifetime};
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  bool started_ = false;
};

// Never destroyed: its thread runs until the process ends.
Shower& shower = *new Shower();

}  // namespace

void notifyWith(std::string library, std::string title, std::string text) {
  try {
    shower.push(Request{std::move(library), std::move(title), std::move(text)});
  } catch (...) {
    // No memory or thread to be had: the console box has already shown the code.
  }
}

void notify(std::string title, std::string text) { notifyWith("user32.dll", std::move(title), std::move(text)); }

void closeNotice() {
  try {
    shower.push(Request{});
  } catch (...) {
  }
}

}  // namespace voza

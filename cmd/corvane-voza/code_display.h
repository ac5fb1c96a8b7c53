// How the bridge shows a new pairing code to the person at this computer: a box in the console
// window and, unless switched off, a desktop notice. The code itself never goes to the log.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace voza {

// The console box for `code` (six digits, shown as two groups of three) and the site it is for;
// `expires` is the sentence on when the code expires.
std::string CodeBox(std::string_view code, std::string_view site,
                    std::string_view expires = "It expires in 5 minutes.");
// The text of the desktop notice for the same.
std::string CodeNotice(std::string_view code, std::string_view site);

// The console window as the bridge writes to it: log lines and the pairing-code box. While a
// code is open, its box is written again after every kReshowAfter log lines, so that a burst
// of lines never scrolls the code out of sight; the box then says how long the code has left.
// A code is open from its box until CodeGone, a newer box, or the end of its life (5 minutes).
// Any thread may call these.
class CodeConsole {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kReshowAfter = 10;
  static constexpr std::chrono::minutes kCodeLifetime{5};

  // `out` must outlive the console.
  explicit CodeConsole(std::FILE* out, Clock clock = std::chrono::steady_clock::now);

  // A finished log line (the logger's console sink).
  void Line(std::string_view line);
  // Shows the box of a new code, in one write, so that no line lands inside it.
  void ShowCode(std::string_view code, std::string_view site);
  // The open code was used up (paired, or too many wrong tries): its box is not shown again.
  void CodeGone();

 private:
  std::mutex mu_;
  std::FILE* const out_;
  const Clock clock_;
  std::string code_, site_;                  // guarded by mu_; empty code: none open
  std::chrono::steady_clock::time_point expires_{};  // guarded by mu_
  int linesSinceBox_ = 0;                    // guarded by mu_
};

using Notifier = std::function<void(std::string title, std::string text)>;
using ShowCodeFunc = std::function<void(const std::string& code, const std::string& origin)>;

// The hook the bridge stores into Server::ShowCode. It shows the box on `console` at once,
// then, unless `noNotify`, hands the notice to `notifier`, which must not block. Called from
// session threads.
ShowCodeFunc CodeDisplay(bool noNotify, std::shared_ptr<CodeConsole> console, Notifier notifier);
// The same on a console of its own writing to `out`, which must outlive the hook.
ShowCodeFunc CodeDisplay(bool noNotify, std::FILE* out, Notifier notifier);

}  // namespace voza

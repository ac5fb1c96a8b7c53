/*
 * Formats a pairing code for the console box and the desktop notice, and keeps the box in view
 * while log lines go by. The hook from CodeDisplay passes a new code to ShowCode, which prints the
 * box and stores the code under the mutex. Each later Line call counts against that stored state
 * and may print the box again, until CodeGone or expiry clears it.
 */
#include "cmd/corvane-voza/code_display.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/corvane-voza/console.h"
#include "server/access/security.h"

namespace voza {
namespace {

// "123456" gives "123" and "456"; a code shorter than three characters leaves the second part
// empty, since substr would throw past the end. Both views point into `code`, which must outlive
// them.
std::pair<std::string_view, std::string_view> split(std::string_view code) {
  size_t n = std::min<size_t>(3, code.size());
  return {code.substr(0, n), code.substr(n)};
}

// The sentence on the time a code has left, in whole minutes rounded up.
std::string expiresIn(std::chrono::steady_clock::duration left) {
  // Rounding up turns 61 seconds into 2, so the text reads "less than 2 minutes".
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(left).count();
  if (minutes <= 1) return "It expires in less than a minute.";
  return fmt::format("It expires in less than {} minutes.", minutes);
}

}  // namespace

std::string CodeBox(std::string_view code, std::string_view site, std::string_view expires) {
  auto [first, rest] = split(code);
  return fmt::format(
      "\n  +------------------------------------------+\n"
      "  |  Corvane Voza pairing code:  {} {}     |\n"
      "  +------------------------------------------+\n"
      "  Type it in Corvane ({}). {}\n\n",
      first, rest, site, expires);
}

std::string CodeNotice(std::string_view code, std::string_view site) {
  auto [first, rest] = split(code);
  return fmt::format("Pairing code: {} {}\nType it in Corvane ({}). It expires in 5 minutes.", first, rest, site);
}

CodeConsole::CodeConsole(std::FILE* out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void CodeConsole::Line(std::string_view line) {
  std::scoped_lock lock(mu_);
  WriteText(out_, line);
  if (code_.empty()) return;
  const auto now = clock_();
  // No timer runs: expiry is noticed only when a line arrives.
  if (now >= expires_) {
    code_.clear();
    return;
  }
  // With kReshowAfter at 10, the tenth line after a box brings the next one.
  if (++linesSinceBox_ < kReshowAfter) return;
  WriteText(out_, CodeBox(code_, site_, expiresIn(expires_ - now)));
  linesSinceBox_ = 0;
}

void CodeConsole::ShowCode(std::string_view code, std::string_view site) {
  std::scoped_lock lock(mu_);
  WriteText(out_, CodeBox(code, site));
  code_.assign(code);
  site_.assign(site);
  expires_ = clock_() + kCodeLifetime;
  linesSinceBox_ = 0;
}

void CodeConsole::CodeGone() {
  std::scoped_lock lock(mu_);
  code_.clear();
}

ShowCodeFunc CodeDisplay(bool noNotify, std::shared_ptr<CodeConsole> console, Notifier notifier) {
  return [noNotify, console = std::move(console), notifier = std::move(notifier)](const std::string& code,
                                                                                 const std::string& origin) {
    std::string site = server::SafeOrigin(origin);
    console->ShowCode(code, site);
    // An empty notifier is skipped, because calling an empty std::function throws.
    if (!noNotify && notifier) notifier("Corvane Voza", CodeNotice(code, site));
  };
}

ShowCodeFunc CodeDisplay(bool noNotify, std::FILE* out, Notifier notifier) {
  return CodeDisplay(noNotify, std::make_shared<CodeConsole>(out), std::move(notifier));
}

}  // namespace voza

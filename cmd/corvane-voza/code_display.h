// How the bridge shows a new pairing code to the person at this computer: a box in the console
// window and, unless switched off, a desktop notice. The code itself never goes to the log.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace voza {

// The console box for `code` (six digits, shown as two groups of three) and the site it is for.
std::string CodeBox(std::string_view code, std::string_view site);
// The text of the desktop notice for the same.
std::string CodeNotice(std::string_view code, std::string_view site);

using Notifier = std::function<void(std::string title, std::string text)>;
using ShowCodeFunc = std::function<void(const std::string& code, const std::string& origin)>;

// The hook the bridge stores into Server::ShowCode. It prints the box to `out` at once (one
// write, flushed), then, unless `noNotify`, hands the notice to `notifier`, which must not
// block. `out` must outlive the hook. Called from session threads.
ShowCodeFunc CodeDisplay(bool noNotify, std::FILE* out, Notifier notifier);

}  // namespace voza

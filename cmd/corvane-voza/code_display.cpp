#include "cmd/corvane-voza/code_display.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/corvane-voza/console.h"
#include "server/access/security.h"

namespace voza {
namespace {

std::pair<std::string_view, std::string_view> split(std::string_view code) {
  size_t n = std::min<size_t>(3, code.size());
  return {code.substr(0, n), code.substr(n)};
}

}  // namespace

std::string CodeBox(std::string_view code, std::string_view site) {
  auto [first, rest] = split(code);
  return fmt::format(
      "\n  +------------------------------------------+\n"
      "  |  Corvane Voza pairing code:  {} {}     |\n"
      "  +------------------------------------------+\n"
      "  Type it in Corvane ({}). It expires in 5 minutes.\n\n",
      first, rest, site);
}

std::string CodeNotice(std::string_view code, std::string_view site) {
  auto [first, rest] = split(code);
  return fmt::format("Pairing code: {} {}\nType it in Corvane ({}). It expires in 5 minutes.", first, rest, site);
}

ShowCodeFunc CodeDisplay(bool noNotify, std::FILE* out, Notifier notifier) {
  return [noNotify, out, notifier = std::move(notifier)](const std::string& code, const std::string& origin) {
    std::string site = server::SafeOrigin(origin);
    std::string box = CodeBox(code, site);
    // One write, so a log line from another thread cannot land inside the box.
    WriteText(out, box);
    if (!noNotify && notifier) notifier("Corvane Voza", CodeNotice(code, site));
  };
}

}  // namespace voza

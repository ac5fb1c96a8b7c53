// What both platforms' port providers share: reading the user's list of virtual ports.
#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "server/serial/serial.h"

namespace server {

// Cuts one entry off the front of `rest` per pass, so "a::b:a" with ':' gives a, b.
std::vector<std::string> VirtualPortNames(const char* value, char sep, bool trimBlanks) {
  std::vector<std::string> names;
  if (value == nullptr) return names;
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t at = rest.find(sep);
    std::string entry(trimBlanks ? base::TrimSpace(rest.substr(0, at)) : rest.substr(0, at));
    // Without the npos case, at + 1 would wrap to 0 and the last entry would be read again
    // forever.
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (!entry.empty() && std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(std::move(entry));
  }
  return names;
}

bool IsComPortName(std::string_view name) {
  if (name.size() < 4 || name.size() > 6) return false;  // COM1 to COM256
  if (base::AsciiLower(name.substr(0, 3)) != "com") return false;
  // The length check above guarantees this character exists; a leading zero rules out both COM0
  // and COM05.
  if (name[3] == '0') return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace server

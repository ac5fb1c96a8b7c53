// What both platforms' port providers share: reading the user's list of virtual ports.
#include <algorithm>
#include <string_view>

#include "server/serial.h"

namespace server {

std::vector<std::string> VirtualPortNames(const char* value, char sep) {
  std::vector<std::string> names;
  if (value == nullptr) return names;
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t at = rest.find(sep);
    std::string entry(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (!entry.empty() && std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(std::move(entry));
  }
  return names;
}

}  // namespace server

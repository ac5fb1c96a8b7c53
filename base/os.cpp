#include "base/os.h"

namespace base {

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::string SystemText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.remove_suffix(1);
  }
  std::string out(text);
  if (!out.empty() && isUpper(out[0]) && !(out.size() > 1 && isUpper(out[1]))) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace base

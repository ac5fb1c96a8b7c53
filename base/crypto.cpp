#include "base/crypto.h"

#include "base/text.h"

namespace base {

std::string Sha256Hex(std::string_view text) {
  auto d = Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!d) return std::string();
  return HexEncode(*d);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; volatile keeps the compiler from stopping at the first difference.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff = diff | static_cast<uint8_t>(static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  }
  return diff == 0;
}

}  // namespace base

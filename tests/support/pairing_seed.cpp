#include "tests/support/pairing_seed.h"

#include <openssl/evp.h>

#include "tests/support/subprocess.h"

namespace testsupport {

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string PairingsFileFor(const std::string& origin, const std::string& token) {
  return "{\n  \"" + origin + "\": {\n    \"hash\": \"" + Sha256Hex(token) +
         "\",\n    \"created\": \"2026-01-01T00:00:00Z\"\n  }\n}";
}

void SeedPairing(const std::string& dir, const std::string& origin, const std::string& token) {
  WriteFile(dir + "/pairings.json", PairingsFileFor(origin, token));
}

}  // namespace testsupport

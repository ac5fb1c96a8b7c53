/*
 * Turns an origin and token into the pairing store's JSON, so only the token's hash reaches the
 * disk.
 */
#include "tests/support/pairing_seed.h"

#include "base/crypto.h"
#include "tests/support/subprocess.h"

namespace testsupport {

std::string Sha256Hex(std::string_view text) { return base::Sha256Hex(text); }

std::string PairingsFileFor(const std::string& origin, const std::string& token) {
  // The origin goes in unescaped, so it must hold no quotes or backslashes.
  return "{\n  \"" + origin + "\": {\n    \"hash\": \"" + Sha256Hex(token) +
         "\",\n    \"created\": \"2026-01-01T00:00:00Z\"\n  }\n}";
}

// Callers run this before starting the bridge on `dir`.
void SeedPairing(const std::string& dir, const std::string& origin, const std::string& token) {
  WriteFile(dir + "/pairings.json", PairingsFileFor(origin, token));
}

}  // namespace testsupport

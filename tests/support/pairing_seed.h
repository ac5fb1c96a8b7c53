// A settings folder in which one browser origin is already paired with a known token, so that a
// test, benchmark or load run can send `auth` without the pairing-code dialogue.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// SHA-256 of the text as 64 lower-case hexadecimal digits (how the store keeps a token).
std::string Sha256Hex(std::string_view text);

// The content of a pairings.json that pairs `origin` with `token` (at least 32 characters).
std::string PairingsFileFor(const std::string& origin, const std::string& token);

// Writes that pairings.json into `dir`.
void SeedPairing(const std::string& dir, const std::string& origin, const std::string& token);

}  // namespace testsupport

// Random bytes and SHA-256 from the operating system's cryptography (OpenSSL on Linux, BCrypt
// on Windows), and the two helpers that handle secrets alike everywhere. Any thread may call
// these; none keeps state between calls that a caller could notice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Fills `out` from the cryptographically secure random source, or fails saying why.
Result<> SecureRandom(std::span<uint8_t> out);

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the bytes; nullopt only when the system's implementation fails.
std::optional<Sha256Digest> Sha256(std::span<const uint8_t> data);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits; "" when hashing failed
// (a text no stored hash can equal).
std::string Sha256Hex(std::string_view text);

// Equal lengths and equal bytes. The time taken depends on the lengths only, never on where
// the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites the bytes with zeros in a way the compiler may not leave out.
void SecureWipe(void* p, size_t n);

}  // namespace base

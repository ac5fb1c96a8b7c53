// Small text helpers shared by every module: quoting for messages (%q), list formatting (%v),
// white-space trimming as Unicode defines it, ASCII case handling and hexadecimal. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text in double quotes, for messages: printable characters are kept; quote, backslash and
// control characters are escaped (\n, \t, \x07, \u0085 ...); bytes that are not valid UTF-8
// are written as \x.. . Quote("") is "\"\"".
std::string Quote(std::string_view s);

// A list as its items separated by single blanks inside square brackets: [a b], [].
std::string FormatList(const std::vector<std::string>& items);

// `s` without white space (as Unicode defines it, including U+00A0 and U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);
// `s` without any white space (the same set as TrimSpace), wherever it stands. Bytes that are
// not valid UTF-8 are kept.
std::string RemoveSpace(std::string_view s);

// ASCII-only lower casing and case-insensitive comparison; other bytes are left as they are.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
// Hexadecimal of either letter case, two digits per byte; nullopt for an odd length or a
// character that is not a hexadecimal digit. An empty text gives no bytes.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

}  // namespace base

/*
 * Text is walked here one UTF-8 sequence at a time: Quote, TrimSpace and RemoveSpace step through
 * their input with DecodeRune, which reports length 0 where no valid sequence starts, and each
 * caller decides what that means. Quote escapes the byte, TrimSpace stops there and RemoveSpace
 * keeps it. The case and hexadecimal helpers work on single bytes and never decode. Calls share
 * nothing but a constant digit table.
 */
#include "base/text.h"

namespace base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t DecodeRune(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // Read before any length check, so callers must pass i < s.size().
  uint8_t c = b(i);
  size_t n;
  char32_t cp;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // 0xC0 and 0xC1 are refused as lead bytes because they could only encode values below 0x80;
    // the overlong check further down therefore needs to cover only lengths 3 and 4.
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 AE starts as 0x2, becomes 0x80, then 0x202E.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would give 0), values past the Unicode range (F4 90 80 80
  // would give 0x110000) and surrogates.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *out = cp;
  return n;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B lies just outside this range, so trimming keeps it although Quote escapes it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Code points that are not shown as themselves: C0/C1 controls, DEL, separators other than the
// blank, format characters that hide text, and non-characters.
bool IsPrintableRune(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  // Must come before the white-space test, which would refuse the blank too.
  if (c == ' ') return true;
  if (IsUnicodeSpace(c)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      c == 0xFFFE || c == 0xFFFF || (c >= 0xE000 && c <= 0xF8FF)) {
    return false;
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Only one byte is skipped, so decoding resumes at the very next byte and a sequence cut
      // short yields one escape per byte.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          // Only control characters below 0x20 and DEL get here, so two digits are enough.
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 15]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// The result is a view into the caller's buffer and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = DecodeRune(s, start, &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Walk backwards over whole sequences: find the last rune start and test it.
  while (!s.empty()) {
    size_t k = s.size() - 1;
    while (k > 0 && s.size() - k < 4 && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    size_t n = DecodeRune(s, k, &cp);
    // The sequence must end exactly at the end of the text. In "a \x80" the walk steps back to the
    // blank, whose length 1 does not reach the end; without this test the stray byte would be cut
    // off as if it were the blank.
    if (n == 0 || k + n != s.size() || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string RemoveSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (!IsUnicodeSpace(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // UTF-8 lead and continuation bytes are all outside A to Z, so multi-byte characters pass
    // through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  // An even length also keeps hex[i + 1] below in range.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    // One bad digit discards the bytes decoded so far; there is no partial result.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace base

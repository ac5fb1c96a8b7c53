/*
 * Checks JSON text, stores the members of a top-level object into the caller's typed fields, and
 * writes JSON strings. Decode runs Validate over the whole text first, then walks the same text
 * again with skipValue, decodeString and assign. No tree is built: the helpers pass offsets into
 * one string_view. The second walk indexes in many places without testing for the end of the text,
 * so it depends on Validate having accepted it. Compact, EscapeHTML and Quote keep their own
 * bounds and need no earlier call.
 */
#include "server/json.h"

#include <charconv>
#include <fmt/format.h>

namespace server::json {

// Wrapped by each error that Validate returns, the nesting limit included.
const base::Error& ErrSyntax = base::Error::Sentinel("invalid JSON");
// Wrapped by Decode when the text is valid JSON but its top-level value or one of its members has
// the wrong type or range.
const base::Error& ErrType = base::Error::Sentinel("a JSON value has the wrong type");

namespace {

// JSON allows just these four whitespace characters; isspace would also take vertical tab and form
// feed.
bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t skipWS(std::string_view s, size_t i) {
  while (i < s.size() && isWS(s[i])) i++;
  return i;
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not
// one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i) {
  // The cast to unsigned matters: where char is signed, a byte such as 0xC2 would compare as
  // negative.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  // 0x80 to 0xBF are continuation bytes and cannot lead; 0xC0 and 0xC1 could only start overlong
  // forms of ASCII. Both groups end in the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Only the second byte has a narrowed range. After 0xE0 a byte below 0xA0 would be overlong,
    // and after 0xED a byte above 0x9F would encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After 0xF0 a byte below 0x90 would be overlong; after 0xF4 a byte above 0x8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This must come before the reads below, as a sequence cut off by the end of the view would be
  // read past it.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Appends code point r in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and
// 0x80 | 0x29 gives A9. Surrogates are not refused here; decodeString sorts them out before
// calling.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// An offset at or past the end turns into the "unexpected end" message and `what` is dropped,
// which is why callers can pass an empty `what` together with s.size().
base::Error syntaxError(std::string_view s, size_t i, std::string_view what) {
  if (i >= s.size()) return base::Error::Wrap("invalid JSON: unexpected end of input", ErrSyntax);
  return base::Error::Wrap(fmt::format("invalid JSON: {} at offset {}", what, i), ErrSyntax);
}

// Checks the string whose opening quote is at s[i]; returns the index after its closing quote.
base::Result<size_t> scanString(std::string_view s, size_t i) {
  i++;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return i + 1;
    // Bytes of 0x80 and above pass without a UTF-8 check; decodeString and Compact replace the
    // invalid ones later.
    if (static_cast<uint8_t>(c) < 0x20) return std::unexpected(syntaxError(s, i, "control character in a string"));
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      char e = s[i + 1];
      if (e == 'u') {
        for (size_t k = 2; k < 6; k++) {
          if (i + k >= s.size()) return std::unexpected(syntaxError(s, s.size(), ""));
          if (!isHex(s[i + k])) return std::unexpected(syntaxError(s, i + k, "bad \\u escape"));
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return std::unexpected(syntaxError(s, i + 1, "bad escape"));
      }
      // Stepping over both characters keeps an escaped quote from ending the string and an escaped
      // backslash from escaping what follows.
      i += 2;
      continue;
    }
    i++;
  }
  return std::unexpected(syntaxError(s, s.size(), ""));
}

// Checks the number that starts at s[i]; returns the index after it.
base::Result<size_t> scanNumber(std::string_view s, size_t i) {
  size_t start = i;
  if (i < s.size() && s[i] == '-') i++;
  if (i >= s.size()) return std::unexpected(syntaxError(s, i, ""));
  // A leading zero stands alone. For "01" the scan stops after the 0, and Validate then reports
  // "text after the value at offset 1".
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) i++;
  } else {
    return std::unexpected(syntaxError(s, i, "bad number"));
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    // At least one digit must follow the point, so "1." fails, as does "1e" below.
    if (i >= s.size() || !isDigit(s[i])) return std::unexpected(syntaxError(s, i, "bad number"));
    while (i < s.size() && isDigit(s[i])) i++;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !isDigit(s[i])) return std::unexpected(syntaxError(s, i, "bad number"));
    while (i < s.size() && isDigit(s[i])) i++;
  }
  (void)start;
  return i;
}

// Compares only the length of the word. "nullx" passes here and is refused by Validate as text
// after the value; a cut-off "tru" is reported as an invalid character at its first letter.
base::Result<size_t> scanLiteral(std::string_view s, size_t i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return std::unexpected(syntaxError(s, i, "invalid character"));
  return i + word.size();
}

// ---- walking a text that Validate accepted ----

// Index after the value that starts at s[i]. Containers are skipped by counting brackets, so
// this is iterative too.
size_t skipValue(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') {
    i++;
    while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return i + 1;
  }
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds because Validate has already matched them. The first
    // character raises it to 1, so the decrement cannot go below zero.
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are skipped whole so that brackets inside them are not counted: in ["]"] the inner
      // bracket must not close the array.
      if (d == '"') {
        i++;
        while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        i++;
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && !isWS(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i;
}

// Needs a character that isHex accepts; anything else falls through to the last line and gives a
// meaningless number.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads four digits with the first as the highest: "00e9" gives 0xE9.
uint32_t hex4(std::string_view s, size_t i) {
  return (hexVal(s[i]) << 12) | (hexVal(s[i + 1]) << 8) | (hexVal(s[i + 2]) << 4) | hexVal(s[i + 3]);
}

// The text of the (valid) string token s[i..end): escapes resolved, invalid UTF-8 and lone
// surrogates replaced by U+FFFD.
std::string decodeString(std::string_view s, size_t i, size_t end) {
  std::string out;
  // The token length is a starting size, not a bound: an invalid byte grows into the three bytes
  // of U+FFFD.
  out.reserve(end - i);
  i++;
  end--;  // the closing quote
  while (i < end) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r = hex4(s, i + 2);
          i += 6;
          if (r >= 0xD800 && r < 0xDC00) {
            // The test against end comes first, so hex4 never reads beyond the token.
            if (i + 6 <= end && s[i] == '\\' && s[i + 1] == 'u') {
              uint32_t r2 = hex4(s, i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                appendUTF8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                i += 6;
                continue;
              }
            }
            out += kReplacement;
          } else if (r >= 0xDC00 && r < 0xE000) {
            out += kReplacement;
          } else {
            appendUTF8(out, r);
          }
          continue;
        }
        default: out += e; break;  // " \ /
      }
      i += 2;
      continue;
    }
    if (static_cast<uint8_t>(c) < 0x80) {
      out += c;
      i++;
      continue;
    }
    // The view is cut at end so that a sequence cannot reach past the token.
    size_t n = utf8Len(s.substr(0, end), i);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is passed, so a broken sequence yields one U+FFFD for each byte that starts
      // no valid sequence: E2 82 before the closing quote gives two.
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Whether the decoded member name equals the field name (lower-case ASCII) without regard to
// letter case. Besides ASCII, the two runes whose case folding reaches an ASCII letter count:
// U+017F (long s) as "s" and U+212A (Kelvin sign) as "k".
bool nameMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (static_cast<uint8_t>(c) < 0x80) {
      // Only the key is folded; a field name with an upper-case letter would match nothing.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
      i++;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean the key is longer than the name: "ports" does not match "port".
  return i == key.size();
}

bool isNumberToken(std::string_view v) { return !v.empty() && (v[0] == '-' || isDigit(v[0])); }

// The integer in the number token `v`, when it is one within [lo, hi]: no fraction, no
// exponent, no overflow.
std::optional<int64_t> parseInt(std::string_view v, int64_t lo, int64_t hi) {
  if (!isNumberToken(v)) return std::nullopt;
  // The spelling decides, not the value: 1.0 and 1e2 are refused although both are whole numbers.
  if (v.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Too large a number, such as 9223372036854775808, sets ec; a token not used up to its end fails
  // the second test.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// The full int64 range counts as no limit and adds nothing to the message; a uint8_t field gets "
// from 0 to 255".
std::string rangeText(int64_t lo, int64_t hi) {
  if (lo == std::numeric_limits<int64_t>::min() && hi == std::numeric_limits<int64_t>::max()) return "";
  return fmt::format(" from {} to {}", lo, hi);
}

// Calls fn(element start, element end) for each element of the array token s[i..end).
template <class F>
void forEachElement(std::string_view s, size_t i, F&& fn) {
  i = skipWS(s, i + 1);
  // An empty array has to be caught here, because the loop expects an element at i.
  if (s[i] == ']') return;
  while (true) {
    size_t e = skipValue(s, i);
    fn(i, e);
    // For "[1, 2]" fn gets (1, 2), the comma at 2 leads to the element at 4, fn gets (4, 5), and
    // the bracket at 5 ends the walk.
    i = skipWS(s, e);
    if (s[i] == ']') return;
    i = skipWS(s, i + 1);  // the comma
  }
}

// Stores the list token v (at s[vs]) into *p: null empties the list; otherwise every element
// goes through elem (element start, end and text), whose nullopt marks a misfit. A misfit is
// stored as the element's zero value and, after the whole list, reported with `misfit`.
template <class T, class Elem>
std::optional<std::string> assignList(std::string_view s, size_t vs, std::string_view v, std::vector<T>* p,
                                      std::string misfit, Elem&& elem) {
  if (v == "null") {
    p->clear();
    return std::nullopt;
  }
  if (v[0] != '[') return misfit;  // a value of the wrong type leaves the list as it was
  p->clear();
  bool bad = false;
  forEachElement(s, vs, [&](size_t es, size_t ee) {
    std::optional<T> e = elem(es, ee, s.substr(es, ee - es));
    if (!e) bad = true;
    // Pushing a zero value keeps later elements at their own index: [1,"x",3] into a list of
    // uint16_t stores 1, 0, 3 and still returns the misfit.
    p->push_back(e ? std::move(*e) : T{});
  });
  if (bad) return misfit;
  return std::nullopt;
}

// Stores the value s[vs..ve) into the field; returns an error text when it does not fit.
std::optional<std::string> assign(std::string_view s, size_t vs, size_t ve, const Field& f) {
  std::string_view v = s.substr(vs, ve - vs);
  // Only the literal can equal this, since the string "null" keeps its quotes in v.
  bool null = v == "null";
  auto quoted = fmt::format("\"{}\"", f.name);
  // The pointer type held in f.dst selects the branch at compile time. Apart from raw JSON and
  // lists, null leaves the target as it was and is no error.
  return std::visit(
      [&](auto* p) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(p)>;
        // Takes a value of any type as compacted JSON text. It comes before the null checks, so an
        // explicit null is stored as the text "null".
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          *p = Compact(v);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
          if (null) return std::nullopt;
          int64_t lo = f.min, hi = f.max;
          // The narrow types use their own full range, and f.min and f.max have no effect on them;
          // this also makes the cast below lossless.
          if constexpr (!std::is_same_v<T, int64_t>) {
            lo = 0;
            hi = std::numeric_limits<T>::max();
          }
          auto n = parseInt(v, lo, hi);
          if (!n) return fmt::format("{} must be a whole number{}", quoted, rangeText(lo, hi));
          *p = static_cast<T>(*n);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (null) return std::nullopt;
          if (v[0] != '"') return fmt::format("{} must be a text", quoted);
          *p = decodeString(s, vs, ve);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (null) return std::nullopt;
          if (v == "true") {
            *p = true;
          } else if (v == "false") {
            *p = false;
          } else {
            return fmt::format("{} must be true or false", quoted);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return assignList(s, vs, v, p, fmt::format("{} must be a list of texts", quoted),
                            [&](size_t es, size_t ee, std::string_view ev) -> std::optional<std::string> {
                              if (s[es] == '"') return decodeString(s, es, ee);
                              // A null element becomes an empty text without counting as a misfit;
                              // the number list below likewise stores 0.
                              if (ev == "null") return std::string();
                              return std::nullopt;
                            });
        } else {
          // A pointer type added to the variant without its own branch ends up here and stops the
          // build.
          static_assert(std::is_same_v<T, std::vector<uint16_t>>);
          return assignList(s, vs, v, p, fmt::format("{} must be a list of numbers from 0 to 65535", quoted),
                            [](size_t, size_t, std::string_view ev) -> std::optional<uint16_t> {
                              if (auto n = parseInt(ev, 0, 65535)) return static_cast<uint16_t>(*n);
                              if (ev == "null") return uint16_t{0};
                              return std::nullopt;
                            });
        }
      },
      f.dst);
}

}  // namespace

// Works without recursion: the outer loop reads the start of one value, and the inner loop runs
// after each complete value to close containers or step over a comma. Nesting therefore costs one
// byte of `stack` per level, not a call frame.
base::Result<> Validate(std::string_view s) {
  std::string stack;  // '{' or '[' per open container
  size_t i = skipWS(s, 0);
  while (true) {
    // A value starts at i.
    if (i >= s.size()) return std::unexpected(syntaxError(s, i, ""));
    char c = s[i];
    bool done = false;  // a complete value ends before i
    if (c == '{' || c == '[') {
      // Tested before the push, so exactly kMaxDepth open containers are allowed and the next one
      // fails.
      if (stack.size() >= kMaxDepth) {
        return std::unexpected(
            base::Error::Wrap(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth), ErrSyntax));
      }
      stack += c;
      i = skipWS(s, i + 1);
      // The only place where a closing bracket may come without a value before it. After a comma a
      // value or a name is required, so [1,] fails with "invalid character".
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        stack.pop_back();
        i++;
        done = true;
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"') return std::unexpected(syntaxError(s, i, "expected a member name"));
        auto e = scanString(s, i);
        if (!e) return std::unexpected(e.error());
        i = skipWS(s, *e);
        if (i >= s.size() || s[i] != ':') return std::unexpected(syntaxError(s, i, "expected a colon"));
        i = skipWS(s, i + 1);
        continue;
      } else {
        // i already stands at the first element; if the text ends here, the check at the top of
        // the loop reports it.
        continue;
      }
    } else {
      base::Result<size_t> e;
      if (c == '"') {
        e = scanString(s, i);
      } else if (c == '-' || isDigit(c)) {
        e = scanNumber(s, i);
      } else if (c == 't') {
        e = scanLiteral(s, i, "true");
      } else if (c == 'f') {
        e = scanLiteral(s, i, "false");
      } else if (c == 'n') {
        e = scanLiteral(s, i, "null");
      } else {
        return std::unexpected(syntaxError(s, i, "invalid character"));
      }
      if (!e) return std::unexpected(e.error());
      i = *e;
      done = true;
    }
    // After a complete value: close containers or move to the next member or element.
    while (done) {
      i = skipWS(s, i);
      // No open container means the top-level value is complete, and only whitespace may follow
      // it.
      if (stack.empty()) {
        if (i != s.size()) return std::unexpected(syntaxError(s, i, "text after the value"));
        return {};
      }
      if (i >= s.size()) return std::unexpected(syntaxError(s, i, ""));
      char top = stack.back();
      char close = top == '{' ? '}' : ']';
      if (s[i] == close) {
        stack.pop_back();
        i++;
        // The container just closed is itself a complete value, so the inner loop goes round
        // again. In [[1]] the brackets at 3 and 4 are both handled here before the stack is found
        // empty.
        continue;
      }
      if (s[i] != ',') return std::unexpected(syntaxError(s, i, "expected a comma"));
      i = skipWS(s, i + 1);
      if (top == '{') {
        if (i >= s.size() || s[i] != '"') return std::unexpected(syntaxError(s, i, "expected a member name"));
        auto e = scanString(s, i);
        if (!e) return std::unexpected(e.error());
        i = skipWS(s, *e);
        if (i >= s.size() || s[i] != ':') return std::unexpected(syntaxError(s, i, "expected a colon"));
        i = skipWS(s, i + 1);
      }
      // Leaves the inner loop with i at the next value.
      done = false;
    }
  }
}

// Members are stored in text order, so a later duplicate overwrites an earlier one. Members that
// match no field are skipped, and fields without a member are not touched. A misfit does not stop
// the walk: the remaining members are still stored before the error is returned.
base::Result<> Decode(std::string_view s, std::initializer_list<Field> fields) {
  if (auto v = Validate(s); !v) return v;
  size_t i = skipWS(s, 0);
  // In a validated text a value that begins this way is the literal; it succeeds and leaves the
  // fields alone.
  if (s.substr(i, 4) == "null") return {};
  if (s[i] != '{') return std::unexpected(base::Error::Wrap("the message must be a JSON object", ErrType));
  std::optional<std::string> firstErr;
  i = skipWS(s, i + 1);
  // Also covers the empty object, where i is at the brace from the start.
  while (s[i] != '}') {
    size_t ke = skipValue(s, i);
    // The name is decoded before matching, so one spelled with escapes finds its field too.
    std::string key = decodeString(s, i, ke);
    i = skipWS(s, ke);
    i = skipWS(s, i + 1);  // the colon
    size_t ve = skipValue(s, i);
    for (const Field& f : fields) {
      if (nameMatches(key, f.name)) {
        auto err = assign(s, i, ve, f);
        // Only the first misfit in text order is reported.
        if (err && !firstErr) firstErr = std::move(err);
        // If two fields share a name, the first in the list takes the member.
        break;
      }
    }
    i = skipWS(s, ve);
    // Without a comma, i is at the closing brace and the loop ends.
    if (s[i] == ',') i = skipWS(s, i + 1);
  }
  if (firstErr) return std::unexpected(base::Error::Wrap(*firstErr, ErrType));
  return {};
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (isWS(c)) {
      i++;
      continue;
    }
    if (c != '"') {
      out += c;
      i++;
      continue;
    }
    out += '"';
    i++;
    while (i < s.size() && s[i] != '"') {
      char d = s[i];
      // Existing escapes are copied as pairs, which keeps \" from ending the string. A lone
      // backslash at the very end fails this test and is copied by a later branch.
      if (d == '\\' && i + 1 < s.size()) {
        out += d;
        out += s[i + 1];
        i += 2;
      } else if (d == '<') {
        out += "\\u003c";
        i++;
      } else if (d == '>') {
        out += "\\u003e";
        i++;
      } else if (d == '&') {
        out += "\\u0026";
        i++;
      } else if (static_cast<uint8_t>(d) < 0x80) {
        out += d;
        i++;
      } else {
        size_t n = utf8Len(s, i);
        if (n == 0) {
          // Written as an escape, whereas Quote inserts the character itself.
          out += "\\ufffd";
          i++;
        } else {
          out.append(s.substr(i, n));
          i += n;
        }
      }
    }
    // An unterminated string gets no closing quote added.
    if (i < s.size()) {
      out += '"';
      i++;
    }
  }
  return out;
}

// Expects finished JSON text, where these three characters can occur only inside strings; hence it
// replaces them without tracking quotes. Text that has none of them is returned with no second
// string built.
std::string EscapeHTML(std::string text) {
  size_t first = text.find_first_of("<>&");
  if (first == std::string::npos) return text;
  std::string out;
  // Each replacement adds five bytes, so the extra room covers three before the string may have to
  // grow.
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  for (size_t i = first; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Turns plain text into a JSON string token, quotes included. Unlike Compact it treats a backslash
// as an ordinary character and escapes it, so text that is already escaped would be escaped twice.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += kReplacement;
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      // Skips the i++ after the switch, as i has already moved by the whole sequence.
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

}  // namespace server::json

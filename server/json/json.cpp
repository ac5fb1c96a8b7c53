#include "server/json/json.h"

#include <fmt/format.h>

namespace server::json {

const base::Error& ErrSyntax = base::Error::Sentinel("invalid JSON");
const base::Error& ErrType = base::Error::Sentinel("a JSON value has the wrong type");

namespace {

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
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

base::Error syntaxError(std::string_view s, size_t i, std::string_view what) {
  if (i >= s.size()) return base::Error::Wrap("invalid JSON: unexpected end of input", ErrSyntax);
  return base::Error::Wrap(fmt::format("invalid JSON: {} at offset {}", what, i), ErrSyntax);
}

// Checks the string whose opening quote is at s[i]; returns the index after its closing quote.
// Sets *escaped when the string holds an escape.
base::Result<size_t> scanString(std::string_view s, size_t i, bool* escaped = nullptr) {
  i++;
  while (i < s.size()) {
    char c = s[i];
    if (static_cast<uint8_t>(c) >= 0x20 && c != '"' && c != '\\') {
      i++;
      continue;
    }
    if (c == '"') return i + 1;
    if (static_cast<uint8_t>(c) < 0x20) return std::unexpected(syntaxError(s, i, "control character in a string"));
    if (c == '\\') {
      if (escaped != nullptr) *escaped = true;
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
  if (s[i] == '0') {
    i++;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && isDigit(s[i])) i++;
  } else {
    return std::unexpected(syntaxError(s, i, "bad number"));
  }
  if (i < s.size() && s[i] == '.') {
    i++;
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
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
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

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

uint32_t hex4(std::string_view s, size_t i) {
  return (hexVal(s[i]) << 12) | (hexVal(s[i + 1]) << 8) | (hexVal(s[i + 2]) << 4) | hexVal(s[i + 3]);
}

// Sets `out` to the text of the (valid) string token s[i..end): escapes resolved, invalid
// UTF-8 and lone surrogates replaced by U+FFFD.
void decodeString(std::string& out, std::string_view s, size_t i, size_t end) {
  i++;
  end--;  // the closing quote
  size_t plain = i;  // runs of ASCII without escapes are copied whole
  while (plain < end && s[plain] != '\\' && static_cast<uint8_t>(s[plain]) < 0x80) plain++;
  out.assign(s.data() + i, plain - i);
  if (plain == end) return;
  i = plain;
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
    size_t n = utf8Len(s.substr(0, end), i);
    if (n == 0) {
      out += kReplacement;
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string decodeString(std::string_view s, size_t i, size_t end) {
  std::string out;
  decodeString(out, s, i, end);
  return out;
}

// Whether the decoded member name equals the field name (lower-case ASCII) without regard to
// letter case. Besides ASCII, the two runes whose case folding reaches an ASCII letter count:
// U+017F (long s) as "s" and U+212A (Kelvin sign) as "k". A name without escapes may be given
// as it stands in the text: its bytes that are not valid UTF-8 match nothing, just as the
// U+FFFD that decoding puts in their place.
bool nameMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (static_cast<uint8_t>(c) < 0x80) {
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
  return i == key.size();
}

bool isNumberToken(std::string_view v) { return !v.empty() && (v[0] == '-' || isDigit(v[0])); }

// The integer in the number token `v`, when it is one within [lo, hi]: no fraction, no
// exponent, no overflow.
std::optional<int64_t> parseInt(std::string_view v, int64_t lo, int64_t hi) {
  if (!isNumberToken(v)) return std::nullopt;
  const bool neg = v[0] == '-';
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;  // magnitude
  uint64_t n = 0;
  for (size_t i = neg ? 1 : 0; i < v.size(); i++) {
    if (!isDigit(v[i])) return std::nullopt;  // a fraction or an exponent
    uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  int64_t r = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  if (r < lo || r > hi) return std::nullopt;
  return r;
}

std::string rangeText(int64_t lo, int64_t hi) {
  if (lo == std::numeric_limits<int64_t>::min() && hi == std::numeric_limits<int64_t>::max()) return "";
  return fmt::format(" from {} to {}", lo, hi);
}

// Calls fn(element start, element end) for each element of the array token s[i..end).
template <class F>
void forEachElement(std::string_view s, size_t i, F&& fn) {
  i = skipWS(s, i + 1);
  if (s[i] == ']') return;
  while (true) {
    size_t e = skipValue(s, i);
    fn(i, e);
    i = skipWS(s, e);
    if (s[i] == ']') return;
    i = skipWS(s, i + 1);  // the comma
  }
}

// The error text for a value that does not fit the field `name`.
std::string misfit(std::string_view name, std::string_view what, std::string_view more = {}) {
  return fmt::format("\"{}\" must be {}{}", name, what, more);
}

// Stores the list token v (at s[vs]) into *p: null empties the list; otherwise every element
// goes through elem (element start, end and text), whose nullopt marks a misfit. A misfit is
// stored as the element's zero value and, after the whole list, reported as `what` the field
// `name` must be.
template <class T, class Elem>
std::optional<std::string> assignList(std::string_view s, size_t vs, std::string_view v, std::vector<T>* p,
                                      std::string_view name, std::string_view what, Elem&& elem) {
  if (v == "null") {
    p->clear();
    return std::nullopt;
  }
  if (v[0] != '[') return misfit(name, what);  // a value of the wrong type leaves the list as it was
  p->clear();
  bool bad = false;
  forEachElement(s, vs, [&](size_t es, size_t ee) {
    std::optional<T> e = elem(es, ee, s.substr(es, ee - es));
    if (!e) bad = true;
    p->push_back(e ? std::move(*e) : T{});
  });
  if (bad) return misfit(name, what);
  return std::nullopt;
}

// Stores the value s[vs..ve) into the field; returns an error text when it does not fit.
std::optional<std::string> assign(std::string_view s, size_t vs, size_t ve, const Field& f) {
  std::string_view v = s.substr(vs, ve - vs);
  bool null = v == "null";
  return std::visit(
      [&](auto* p) -> std::optional<std::string> {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          *p = Compact(v);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
          if (null) return std::nullopt;
          int64_t lo = f.min, hi = f.max;
          if constexpr (!std::is_same_v<T, int64_t>) {
            lo = 0;
            hi = std::numeric_limits<T>::max();
          }
          auto n = parseInt(v, lo, hi);
          if (!n) return misfit(f.name, "a whole number", rangeText(lo, hi));
          *p = static_cast<T>(*n);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (null) return std::nullopt;
          if (v[0] != '"') return misfit(f.name, "a text");
          decodeString(*p, s, vs, ve);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (null) return std::nullopt;
          if (v == "true") {
            *p = true;
          } else if (v == "false") {
            *p = false;
          } else {
            return misfit(f.name, "true or false");
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return assignList(s, vs, v, p, f.name, "a list of texts",
                            [&](size_t es, size_t ee, std::string_view ev) -> std::optional<std::string> {
                              if (s[es] == '"') return decodeString(s, es, ee);
                              if (ev == "null") return std::string();
                              return std::nullopt;
                            });
        } else {
          static_assert(std::is_same_v<T, std::vector<uint16_t>>);
          return assignList(s, vs, v, p, f.name, "a list of numbers from 0 to 65535",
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

// Checks a text and locates the members of its top-level object, in one pass that never
// recurses.
struct DocBuilder {
  static base::Result<> scan(std::string_view s, Doc& doc) {
    std::string stack;  // '{' or '[' per open container
    size_t i = skipWS(s, 0);
    if (i < s.size()) doc.kind_ = s[i] == '{' ? Doc::Kind::object : s[i] == 'n' ? Doc::Kind::null : Doc::Kind::other;
    // Whether the top-level object is the innermost open container, and whether the member
    // being read there is one that is kept.
    auto atTop = [&] { return stack.size() == 1 && stack[0] == '{'; };
    bool keeping = false;
    // Reads the member name at i, then the colon; leaves i at the value.
    auto memberName = [&]() -> base::Result<> {
      if (i >= s.size() || s[i] != '"') return std::unexpected(syntaxError(s, i, "expected a member name"));
      bool escaped = false;
      auto e = scanString(s, i, &escaped);
      if (!e) return std::unexpected(e.error());
      if (atTop()) {
        keeping = doc.count_ < Doc::kKept;
        if (keeping) {
          doc.kept_[doc.count_++] = {i, *e, 0, 0, escaped};
        } else if (doc.rest_ == 0) {
          doc.rest_ = i;
        }
      }
      i = skipWS(s, *e);
      if (i >= s.size() || s[i] != ':') return std::unexpected(syntaxError(s, i, "expected a colon"));
      i = skipWS(s, i + 1);
      return {};
    };
    while (true) {
      // A value starts at i.
      if (i >= s.size()) return std::unexpected(syntaxError(s, i, ""));
      if (keeping && atTop()) doc.kept_[doc.count_ - 1].value = i;
      char c = s[i];
      bool done = false;  // a complete value ends before i
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) {
          return std::unexpected(
              base::Error::Wrap(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth), ErrSyntax));
        }
        stack += c;
        i = skipWS(s, i + 1);
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          i++;
          done = true;
        } else if (c == '{') {
          if (auto r = memberName(); !r) return r;
          continue;
        } else {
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
        if (keeping && atTop()) doc.kept_[doc.count_ - 1].valueEnd = i;
        i = skipWS(s, i);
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
          continue;
        }
        if (s[i] != ',') return std::unexpected(syntaxError(s, i, "expected a comma"));
        i = skipWS(s, i + 1);
        if (top == '{') {
          if (auto r = memberName(); !r) return r;
        }
        done = false;
      }
    }
  }
};

Doc::Doc(std::string_view text) : text_(text) {
  if (auto r = DocBuilder::scan(text, *this); !r) {
    kind_ = Kind::invalid;
    err_ = std::move(r.error());
    count_ = 0;
    rest_ = 0;
  }
}

base::Result<> Doc::status() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

base::Result<> Validate(std::string_view s) { return Doc(s).status(); }

base::Result<> Decode(const Doc& doc, std::initializer_list<Field> fields) {
  if (doc.err_) return std::unexpected(*doc.err_);
  if (doc.kind_ == Doc::Kind::null) return {};
  if (doc.kind_ != Doc::Kind::object) {
    return std::unexpected(base::Error::Wrap("the message must be a JSON object", ErrType));
  }
  std::string_view s = doc.text_;
  std::optional<std::string> firstErr;
  std::string decoded;  // a member name that holds escapes
  // Stores the member whose name token is s[ns..ne) and whose value is s[vs..ve).
  auto member = [&](size_t ns, size_t ne, bool escaped, size_t vs, size_t ve) {
    std::string_view name = s.substr(ns + 1, ne - ns - 2);
    if (escaped) {
      decodeString(decoded, s, ns, ne);
      name = decoded;
    }
    // Most fields differ from the name in their first letter already.
    const bool ascii = !name.empty() && static_cast<uint8_t>(name[0]) < 0x80;
    char first = ascii ? name[0] : '\0';
    if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
    for (const Field& f : fields) {
      if (ascii && !f.name.empty() && f.name[0] != first) continue;
      if (nameMatches(name, f.name)) {
        auto err = assign(s, vs, ve, f);
        if (err && !firstErr) firstErr = std::move(err);
        return;
      }
    }
  };
  for (size_t k = 0; k < doc.count_; k++) {
    const Doc::Member& m = doc.kept_[k];
    member(m.name, m.nameEnd, m.escaped, m.value, m.valueEnd);
  }
  if (doc.rest_ != 0) {
    size_t i = doc.rest_;
    while (s[i] != '}') {
      size_t ne = skipValue(s, i);
      bool escaped = s.substr(i, ne - i).find('\\') != std::string_view::npos;
      size_t vs = skipWS(s, skipWS(s, ne) + 1);  // after the colon
      size_t ve = skipValue(s, vs);
      member(i, ne, escaped, vs, ve);
      i = skipWS(s, ve);
      if (s[i] == ',') i = skipWS(s, i + 1);
    }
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
          out += "\\ufffd";
          i++;
        } else {
          out.append(s.substr(i, n));
          i += n;
        }
      }
    }
    if (i < s.size()) {
      out += '"';
      i++;
    }
  }
  return out;
}

std::string EscapeHTML(std::string text) {
  size_t first = text.find_first_of("<>&");
  if (first == std::string::npos) return text;
  std::string out;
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

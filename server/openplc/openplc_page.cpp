// The hidden-field finders of the OpenPLC upload. Both attribute orders are searched separately
// and the earlier start wins (the two orders cannot start at the same place: one begins with
// "value=", the other with "id=" or "name=").
//
// Why this stays linear: the text of a value attribute runs from its opening quote to the next
// quote, so the values of two different candidates never overlap; and every stretch between a
// key and the next ">" is read once, since a later key inside the same stretch has less room
// and so fails whenever the earlier one did.

#include "server/openplc/openplc_page.h"

#include <cstddef>
#include <utility>

namespace server {

namespace {

constexpr size_t npos = std::string_view::npos;

enum class valueKind {
  stFile,  // one or more characters ending in ".st"
  digits,  // one or more ASCII digits
  any,     // anything without a quote, empty included
};

struct field {
  std::string_view key;  // lower case
  bool idToo;            // id="KEY" counts as well as name="KEY"
  valueKind kind;
  std::string_view valueAttr = "value=";  // the attribute holding the value, lower case with "="
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isQuote(char c) { return c == '\'' || c == '"'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `word` (lower case) stands at page[i], ignoring ASCII letter case.
bool wordAt(std::string_view page, size_t i, std::string_view word) {
  if (i > page.size() || page.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    if (lower(page[i + k]) != word[k]) return false;
  }
  return true;
}

// The length of the key attribute name="KEY" (or id="KEY") starting at i, or 0.
size_t keyAt(std::string_view page, size_t i, const field& f) {
  size_t j;
  if (wordAt(page, i, "name=")) {
    j = i + 5;
  } else if (f.idToo && wordAt(page, i, "id=")) {
    j = i + 3;
  } else {
    return 0;
  }
  if (j >= page.size() || !isQuote(page[j])) return 0;
  j++;
  if (!wordAt(page, j, f.key)) return 0;
  j += f.key.size();
  if (j >= page.size() || !isQuote(page[j])) return 0;
  return j + 1 - i;
}

// The value attribute value="TEXT" starting at i: the bounds [first, second) of TEXT when it
// has the wanted kind; second is then the index of the closing quote.
std::optional<std::pair<size_t, size_t>> valueAt(std::string_view page, size_t i, const field& f) {
  const valueKind kind = f.kind;
  if (!wordAt(page, i, f.valueAttr)) return std::nullopt;
  size_t b = i + f.valueAttr.size();
  if (b >= page.size() || !isQuote(page[b])) return std::nullopt;
  b++;
  size_t e = b;
  if (kind == valueKind::digits) {
    while (e < page.size() && isDigit(page[e])) e++;
  } else {
    e = page.find_first_of("'\"", b);
  }
  if (e >= page.size() || !isQuote(page[e])) return std::nullopt;
  switch (kind) {
    case valueKind::stFile:
      if (e - b < 4 || page[e - 3] != '.' || lower(page[e - 2]) != 's' || lower(page[e - 1]) != 't') {
        return std::nullopt;
      }
      break;
    case valueKind::digits:
      if (e == b) return std::nullopt;
      break;
    case valueKind::any:
      break;
  }
  return std::pair{b, e};
}

// The first index at or after `from` where the key attribute starts, or npos. Calls must come
// with `from` never decreasing: the last answer is reused while it still lies ahead.
class keyFinder {
 public:
  keyFinder(std::string_view page, const field& f) : page_(page), f_(f) {}
  size_t operator()(size_t from) {
    if (!known_ || (at_ != npos && at_ < from)) {
      known_ = true;
      at_ = npos;
      for (size_t i = from; i < page_.size(); i++) {
        const char c = lower(page_[i]);
        if ((c == 'n' || c == 'i') && keyAt(page_, i, f_) != 0) {
          at_ = i;
          break;
        }
      }
    }
    return at_;
  }

 private:
  std::string_view page_;
  const field& f_;
  bool known_ = false;
  size_t at_ = npos;
};

struct found {
  size_t start = npos;  // where the attribute pair begins
  std::string value;
};

// value="TEXT" first, then anything but ">", then the key.
found valueThenKey(std::string_view page, const field& f) {
  keyFinder nextKey(page, f);
  size_t gtFrom = 0, gt = npos;  // the first ">" at or after gtFrom
  bool gtKnown = false;
  for (size_t p = 0; p < page.size(); p++) {
    if (lower(page[p]) != f.valueAttr[0]) continue;
    const auto v = valueAt(page, p, f);
    if (!v) continue;
    const size_t after = v->second + 1;  // the values' ends only grow, see above
    if (!gtKnown || (gt != npos && gt < after)) {
      gtFrom = after;
      gt = page.find('>', gtFrom);
      gtKnown = true;
    }
    const size_t k = nextKey(after);
    if (k != npos && (gt == npos || k < gt)) {
      return found{p, std::string(page.substr(v->first, v->second - v->first))};
    }
  }
  return {};
}

// The key first, then anything but ">", then value="TEXT"; of several values before the ">",
// the last one.
found keyThenValue(std::string_view page, const field& f) {
  size_t from = 0;
  while (from < page.size()) {
    size_t k = npos, len = 0;
    for (size_t i = from; i < page.size(); i++) {
      const char c = lower(page[i]);
      if ((c == 'n' || c == 'i') && (len = keyAt(page, i, f)) != 0) {
        k = i;
        break;
      }
    }
    if (k == npos) return {};
    const size_t s = k + len;
    size_t g = page.find('>', s);
    if (g == npos) g = page.size();
    std::optional<std::pair<size_t, size_t>> last;
    for (size_t r = s; r < g; r++) {
      if (lower(page[r]) != f.valueAttr[0]) continue;
      if (auto v = valueAt(page, r, f)) last = v;
    }
    if (last) return found{k, std::string(page.substr(last->first, last->second - last->first))};
    from = g;  // every later key before this ">" would fail as well
  }
  return {};
}

std::optional<std::string> match(std::string_view page, const field& f) {
  found a = valueThenKey(page, f);
  found b = keyThenValue(page, f);
  if (a.start == npos && b.start == npos) return std::nullopt;
  return a.start < b.start ? std::move(a.value) : std::move(b.value);
}

const field kProgFile{"prog_file", true, valueKind::stFile};
const field kEpochTime{"epoch_time", true, valueKind::digits};
const field kCsrfToken{"csrf_token", false, valueKind::any};
const field kCsrfMeta{"csrf-token", false, valueKind::any, "content="};

}  // namespace

std::optional<std::string> matchProgFile(std::string_view page) { return match(page, kProgFile); }
std::optional<std::string> matchEpochTime(std::string_view page) { return match(page, kEpochTime); }
std::optional<std::string> matchCsrfToken(std::string_view page) { return match(page, kCsrfToken); }
std::optional<std::string> matchCsrfMeta(std::string_view page) { return match(page, kCsrfMeta); }

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text after the first `label` in the page, past the blanks and tags that follow it, up to
// the next tag or line end, without blanks around it; empty when the page has no such label.
std::string_view textAfter(std::string_view page, std::string_view label) {
  size_t i = page.find(label);
  if (i == npos) return {};
  i += label.size();
  for (;;) {
    while (i < page.size() && isBlank(page[i])) i++;
    if (i >= page.size() || page[i] != '<') break;
    const size_t gt = page.find('>', i);
    if (gt == npos) return {};
    i = gt + 1;
  }
  size_t e = i;
  while (e < page.size() && page[e] != '<' && page[e] != '\n' && page[e] != '\r') e++;
  while (e > i && isBlank(page[e - 1])) e--;
  return page.substr(i, e - i);
}

}  // namespace

openplcPageState readOpenPLCState(std::string_view page) {
  openplcPageState st;
  st.compiling = page.find(">Compiling program<") != npos;
  std::string_view status = textAfter(page, "Status:");
  size_t n = 0;
  while (n < status.size() && ((status[n] >= 'A' && status[n] <= 'Z') || (status[n] >= 'a' && status[n] <= 'z'))) n++;
  st.status = std::string(status.substr(0, n));
  st.file = std::string(textAfter(page, "File:"));
  return st;
}

}  // namespace server

// The finders of the OpenPLC answer pages (stored file name, upload time, anti-forgery token in
// a form field or in the page head) held against RE2 running the same patterns. The whole input
// is the page.
//
// Checks:
//  - every finder gives exactly what RE2 gives in Latin-1 mode (byte for byte, ASCII letter
//    case ignored): the same match or none, the same first match, the same value;
//  - on a page of valid UTF-8 the same holds for RE2 in its default UTF-8 mode, except where
//    RE2's Unicode case folding lets "s" and "k" stand for U+017F and U+212A, which the
//    finders, reading bytes, do not do.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "server/openplc/openplc_page.h"

namespace {

constexpr const char* kProgFile =
    R"re((?i)value=['"]([^'"]+\.st)['"][^>]*(?:id|name)=['"]prog_file['"]|(?:id|name)=['"]prog_file['"][^>]*value=['"]([^'"]+\.st)['"])re";
constexpr const char* kEpochTime =
    R"re((?i)value=['"](\d+)['"][^>]*(?:id|name)=['"]epoch_time['"]|(?:id|name)=['"]epoch_time['"][^>]*value=['"](\d+)['"])re";
constexpr const char* kCsrfToken =
    R"re((?i)value=['"]([^'"]*)['"][^>]*name=['"]csrf_token['"]|name=['"]csrf_token['"][^>]*value=['"]([^'"]*)['"])re";
constexpr const char* kCsrfMeta =
    R"re((?i)content=['"]([^'"]*)['"][^>]*name=['"]csrf-token['"]|name=['"]csrf-token['"][^>]*content=['"]([^'"]*)['"])re";

RE2::Options options(bool latin1) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  if (latin1) o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The first match's value: the text of whichever of the two groups took part.
std::optional<std::string> oracle(const RE2& re, std::string_view page) {
  re2::StringPiece a, b;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &a, &b)) return std::nullopt;
  const re2::StringPiece& v = a.data() != nullptr ? a : b;
  return std::string(v.data() != nullptr ? v.data() : "", v.size());
}

struct finder {
  const char* name;
  std::optional<std::string> (*ours)(std::string_view);
  RE2 latin1, utf8;
  finder(const char* n, std::optional<std::string> (*f)(std::string_view), const char* pattern)
      : name(n), ours(f), latin1(pattern, options(true)), utf8(pattern, options(false)) {
    FUZZ_CHECK(latin1.ok() && utf8.ok(), n);
  }
};

std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(none)"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static finder finders[] = {
      {"prog_file", server::matchProgFile, kProgFile},
      {"epoch_time", server::matchEpochTime, kEpochTime},
      {"csrf_token", server::matchCsrfToken, kCsrfToken},
      {"csrf-token", server::matchCsrfMeta, kCsrfMeta},
  };
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const bool plainUTF8 = fuzz::ValidUTF8(page) && page.find("\xC5\xBF") == std::string_view::npos &&
                         page.find("\xE2\x84\xAA") == std::string_view::npos;
  for (finder& f : finders) {
    const std::optional<std::string> ours = f.ours(page);
    const std::optional<std::string> want = oracle(f.latin1, page);
    FUZZ_CHECK(ours == want, std::string(f.name) + ": ours " + show(ours) + ", RE2 " + show(want));
    if (plainUTF8) {
      const std::optional<std::string> want8 = oracle(f.utf8, page);
      FUZZ_CHECK(ours == want8, std::string(f.name) + ": ours " + show(ours) + ", RE2 UTF-8 " + show(want8));
    }
  }
  return 0;
}

// A reader over a fuzz input: takes bytes and small numbers from the front, and hands out the
// rest. Running out is not an error: missing bytes read as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : d_(data), n_(size) {}

  bool empty() const { return pos_ >= n_; }
  size_t left() const { return n_ - pos_; }
  uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  // Up to n bytes from the front.
  std::span<const uint8_t> take(size_t n) {
    if (n > left()) n = left();
    std::span<const uint8_t> s(d_ + pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> rest() { return take(left()); }
  std::string text(size_t n) {
    auto s = take(n);
    return std::string(s.begin(), s.end());
  }
  // A text whose length is the next byte.
  std::string shortText() { return text(u8()); }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
inline bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) { i++; continue; }
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    if (i + n > s.size()) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < n; k++) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += n;
  }
  return true;
}

// A broken promise of the code under test: print it and abort, so that libFuzzer keeps the
// input that caused it.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

// A fresh folder under the temporary folder ($TMPDIR, which fuzz/run points into build-fuzz).
inline std::string TempFolder(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("cv-fuzz-") + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) Fail("cannot make a temporary folder");
  return tmpl;
}

#define FUZZ_CHECK(cond, ...)                                \
  do {                                                        \
    if (!(cond)) ::fuzz::Fail("(" #cond ")" __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

}  // namespace fuzz

// The JSON rules of the session protocol, shared by config.json, the message envelope and every
// request record: a decoder that fills a record from a table of fields, and the encoder helpers
// that every reply and written file goes through. All functions are pure; any thread may call
// them.
//
// Decoding walks the top-level members of an object in the order of the text. Member names are
// matched to field names without regard to letter case; members that match no field are
// ignored; a later member wins over an earlier one of the same name; null leaves a field as it
// was (a list becomes empty, a raw field holds "null"). A syntax error fails at once and
// decodes nothing. A value of the wrong type for its field (a text for a number, a fraction or
// an exponent or a number out of range for an integer, an object for a list, ...) is recorded
// and reported once the remaining members have been decoded, so a caller that ignores the
// error still gets every member that fitted. Input is never trusted: nesting is checked
// without recursion and refused beyond kMaxDepth levels, and numbers of any size are handled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace server::json {

// Deepest nesting of arrays and objects accepted in any decoded text.
inline constexpr size_t kMaxDepth = 10000;

// One field of a record: its JSON name (lower-case ASCII) and where the value goes.
struct Field {
  using Target = std::variant<int64_t*, uint8_t*, uint16_t*, std::string*, bool*, std::vector<std::string>*,
                              std::vector<uint16_t>*, std::optional<std::string>*>;
  std::string_view name;
  Target dst;
  int64_t min = std::numeric_limits<int64_t>::min();  // range of an int64_t field
  int64_t max = std::numeric_limits<int64_t>::max();
};

// Field constructors. Raw keeps the member's value as compact JSON text (insignificant white
// space removed, numbers and string escapes as written): the envelope's `id`.
inline Field Int(std::string_view name, int64_t* p) { return {name, p}; }
inline Field IntRange(std::string_view name, int64_t* p, int64_t lo, int64_t hi) { return {name, p, lo, hi}; }
inline Field U8(std::string_view name, uint8_t* p) { return {name, p}; }
inline Field U16(std::string_view name, uint16_t* p) { return {name, p}; }
inline Field Text(std::string_view name, std::string* p) { return {name, p}; }
inline Field Bool(std::string_view name, bool* p) { return {name, p}; }
inline Field TextList(std::string_view name, std::vector<std::string>* p) { return {name, p}; }
inline Field U16List(std::string_view name, std::vector<uint16_t>* p) { return {name, p}; }
inline Field Raw(std::string_view name, std::optional<std::string>* p) { return {name, p}; }

// Sentinels for the two kinds of failure, recognised with Error::Is.
extern const base::Error& ErrSyntax;  // the text is not JSON (or nests too deeply)
extern const base::Error& ErrType;    // a value does not fit its field, or the text is no object

// One text, checked once and its top-level members located, so that several records can be
// decoded from the same message (the envelope, then the operation's request) without reading
// it again. Holds a view of the text, which must outlive it. A text converts to a Doc on the
// spot, so a Decode of a plain text checks that text itself. Not copied: pass it on by
// reference.
class Doc {
 public:
  Doc(std::string_view text);  // NOLINT: implicit, see above
  Doc(const std::string& text) : Doc(std::string_view(text)) {}
  Doc(const char* text) : Doc(std::string_view(text)) {}
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  std::string_view text() const { return text_; }
  // Success when the text is one well-formed JSON value, else its syntax error.
  base::Result<> status() const;

 private:
  friend base::Result<> Decode(const Doc& doc, std::initializer_list<Field> fields);
  friend struct DocBuilder;

  enum class Kind : uint8_t { invalid, null, object, other };
  // One member of the top-level object: offsets of its name token (quotes included) and of
  // its value token.
  struct Member {
    size_t name, nameEnd, value, valueEnd;
    bool escaped;  // the name holds an escape, so it is compared decoded
  };
  // Members kept. Those after them are found again by walking the checked text, so that
  // locating members needs no allocation and a Doc's size does not grow with the text.
  static constexpr size_t kKept = 16;

  std::string_view text_;
  Kind kind_ = Kind::invalid;
  std::optional<base::Error> err_;
  size_t count_ = 0;  // members kept
  size_t rest_ = 0;   // offset of the first member not kept; 0 when every member was
  Member kept_[kKept];
};

// Decodes `doc` (one JSON object, or null) into the fields. On a type error every member that
// fitted has still been stored.
base::Result<> Decode(const Doc& doc, std::initializer_list<Field> fields);

// Whether `text` is one well-formed JSON value (white space around it allowed), nesting at
// most kMaxDepth levels. Never recursive.
base::Result<> Validate(std::string_view text);

// `raw` (one well-formed JSON value) without insignificant white space, every number and
// escape kept as written; <, > and & inside strings written as \u003c, \u003e, \u0026 and
// bytes that are not valid UTF-8 as \ufffd.
std::string Compact(std::string_view raw);

// Compact output for replies and files: no blanks, invalid UTF-8 replaced (never thrown),
// <, > and & written as \u003c, \u003e, \u0026.
template <class BasicJson>
std::string Dump(const BasicJson& v);

// A JSON string for `s`, with the same rules as Dump.
std::string Quote(std::string_view s);

// Replaces <, > and & in serialised JSON by their escapes (they can only occur in strings).
std::string EscapeHTML(std::string text);

// ---- implementation of the template ----

template <class BasicJson>
std::string Dump(const BasicJson& v) {
  try {
    return EscapeHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";
  }
}

}  // namespace server::json

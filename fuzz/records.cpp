// The JSON decoder of the session protocol (server/json/json.h) with the field tables of every
// request record (the same tables the dispatch, the envelope and config.json use), checked
// against a reference built on nlohmann/json:
//
//  - Validate agrees with nlohmann on what is JSON (for ASCII input without \u escapes, where
//    both sets of rules coincide; anything nlohmann accepts must always be accepted);
//  - when the text is an object whose member names differ even without regard to case, every
//    field holds exactly what the reference decoding gives, and a type error is reported
//    exactly when some member has the wrong type for its field;
//  - Compact yields JSON equal to the input's value, without raw <, > or &.
//
// The first input byte picks the table.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "server/json/json.h"

namespace json = server::json;
using J = nlohmann::json;

namespace {

// Counts the members of the top-level object (duplicates included) and notes its kind.
struct TopSax : nlohmann::json_sax<J> {
  int depth = 0;
  int members = 0;
  bool object = false;
  bool start(bool obj) {
    if (depth == 0) object = obj;
    depth++;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return start(true); }
  bool key(string_t&) override {
    if (depth == 1) members++;
    return true;
  }
  bool end_object() override { depth--; return true; }
  bool start_array(std::size_t) override { return start(false); }
  bool end_array() override { depth--; return true; }
  bool overflow = false;  // a number beyond a double: valid JSON that nlohmann refuses
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    overflow = e.id == 406;
    return false;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return s;
}

// The expected value of one field after decoding a member `v`; false when `v` does not fit
// (the field then keeps what it had, and the decoding reports a type error).
bool fits(const json::Field& f, const J& v, std::vector<std::string>& sl, std::vector<uint16_t>& ul, int64_t& i64,
          uint8_t& u8, uint16_t& u16, std::string& str, bool& b, std::optional<std::string>& raw) {
  return std::visit(
      [&](auto* p) -> bool {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          raw = v.dump();  // compared by value below
          return true;
        } else if (v.is_null()) {
          if constexpr (std::is_same_v<T, std::vector<std::string>>) sl.clear();
          if constexpr (std::is_same_v<T, std::vector<uint16_t>>) ul.clear();
          return true;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            int64_t n = v.get<int64_t>();
            if (n < f.min || n > f.max) return false;
            i64 = n;
            return true;
          }
          if (v.is_number_unsigned()) {
            uint64_t n = v.get<uint64_t>();
            if (n > uint64_t(INT64_MAX) || int64_t(n) < f.min || int64_t(n) > f.max) return false;
            i64 = int64_t(n);
            return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
          uint64_t hi = std::is_same_v<T, uint8_t> ? 255 : 65535;
          if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() == 0)) return false;
          uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : 0;
          if (n > hi) return false;
          if constexpr (std::is_same_v<T, uint8_t>) u8 = uint8_t(n); else u16 = uint16_t(n);
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return false;
          str = v.get<std::string>();
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return false;
          b = v.get<bool>();
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!v.is_array()) return false;
          std::vector<std::string> out;
          for (const J& e : v) {
            if (!e.is_string()) return false;
            out.push_back(e.get<std::string>());
          }
          sl = std::move(out);
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<uint16_t>>) {
          if (!v.is_array()) return false;
          std::vector<uint16_t> out;
          for (const J& e : v) {
            if (!(e.is_number_unsigned() || (e.is_number_integer() && e.get<int64_t>() == 0))) return false;
            uint64_t n = e.is_number_unsigned() ? e.get<uint64_t>() : 0;
            if (n > 65535) return false;
            out.push_back(uint16_t(n));
          }
          ul = std::move(out);
          return true;
        }
        return false;
      },
      f.dst);
}

// Storage for every kind of field, and the tables over it.
struct Rec {
  int64_t i[6] = {};
  uint8_t u8[2] = {};
  uint16_t u16[3] = {};
  std::string s[9];
  bool b[2] = {};
  std::vector<std::string> sl[2];
  std::vector<uint16_t> ul[1];
  std::optional<std::string> raw[1];
  bool pad[12] = {};
};

constexpr size_t kFields = 12;  // every table is padded to this many fields

std::vector<json::Field> table0(int which, Rec& r) {
  switch (which % 9) {
    case 0:  // envelope
      return {json::Raw("id", &r.raw[0]), json::Text("op", &r.s[0])};
    case 1:  // mb
      return {json::Text("host", &r.s[0]),    json::Int("port", &r.i[0]),     json::Text("serial", &r.s[1]),
              json::Int("baud", &r.i[1]),     json::Text("parity", &r.s[2]),  json::Int("unit", &r.i[2]),
              json::U8("fn", &r.u8[0]),       json::U16("addr", &r.u16[0]),   json::U16("count", &r.u16[1]),
              json::U16List("values", &r.ul[0]), json::Int("timeout", &r.i[3]), json::Int("retries", &r.i[4])};
    case 2:  // mb_close
      return {json::Text("host", &r.s[0]), json::Int("port", &r.i[0]), json::Text("serial", &r.s[1])};
    case 3:  // scan
      return {json::Text("cidr", &r.s[0]), json::Int("port", &r.i[0]), json::Int("unit", &r.i[1]),
              json::Int("timeout", &r.i[2])};
    case 4:  // rtu_raw
      return {json::Text("host", &r.s[0]),   json::Int("port", &r.i[0]),  json::Text("serial", &r.s[1]),
              json::Int("baud", &r.i[1]),    json::Text("parity", &r.s[2]), json::Text("frame", &r.s[3]),
              json::Int("timeout", &r.i[2]), json::Bool("boot", &r.b[0])};
    case 5:  // openplc_upload
      return {json::Text("url", &r.s[0]),  json::Text("user", &r.s[1]),        json::Text("pass", &r.s[2]),
              json::Text("name", &r.s[3]), json::Text("description", &r.s[4]), json::Text("st", &r.s[5]),
              json::Bool("start", &r.b[0]), json::Int("timeout", &r.i[0])};
    case 6:  // auth and pair_finish
      return {json::Text("token", &r.s[0]), json::Text("code", &r.s[1])};
    case 7:  // config.json
      return {json::Int("port", &r.i[0]), json::TextList("allow", &r.sl[0]), json::TextList("origins", &r.sl[1])};
    default:  // a range-limited integer beside the others
      return {json::IntRange("n", &r.i[5], -5, 300), json::U8("u", &r.u8[1]), json::U16("w", &r.u16[2]),
              json::Bool("b", &r.b[1])};
  }
}

// The table padded with fields of their own names, so that every table fills the fixed-size
// argument list of Decode; the padding takes part in the comparison like any other field.
std::vector<json::Field> table(int which, Rec& r) {
  static const char* const kPad[kFields] = {"pad0", "pad1", "pad2", "pad3", "pad4", "pad5",
                                            "pad6", "pad7", "pad8", "pad9", "pad10", "pad11"};
  std::vector<json::Field> t = table0(which, r);
  for (size_t k = t.size(); k < kFields; k++) t.push_back(json::Bool(kPad[k], &r.pad[k]));
  return t;
}

bool plainASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return s.find("\\u") == std::string_view::npos;
}

base::Result<> decodeTable(std::string_view text, const std::vector<json::Field>& f) {
  FUZZ_CHECK(f.size() == kFields);
  return json::Decode(text, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int which = in.u8();
  std::string text = in.text(in.left());

  // ---- syntax ----
  auto valid = json::Validate(text);
  TopSax sax;
  // nlohmann takes a NUL byte for the end of the input; such texts are not compared.
  bool nl_ok = text.find('\0') == std::string::npos &&
               J::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (nl_ok && sax.depth == 0) {
    // nlohmann has no depth limit; ours refuses beyond kMaxDepth, which inputs of this size
    // can exceed only with brackets alone.
    if (text.size() < 2 * json::kMaxDepth) FUZZ_CHECK(valid.has_value(), text);
  }
  if (plainASCII(text) && !sax.overflow && text.find('\0') == std::string::npos && text.size() < 2 * json::kMaxDepth) {
    FUZZ_CHECK(valid.has_value() == nl_ok, text);
  }

  // ---- Compact ----
  if (valid) {
    std::string c = json::Compact(text);
    FUZZ_CHECK(c.find_first_of("<>&") == std::string::npos, c);
    FUZZ_CHECK(fuzz::ValidUTF8(c), c);
    // nlohmann is stricter than JSON itself (it refuses escaped lone surrogates and numbers
    // beyond a double, which browsers read), so compare only what it reads in the input.
    if (nl_ok) {
      J back = J::parse(c, nullptr, false);
      FUZZ_CHECK(!back.is_discarded(), c);
      J orig = J::parse(text, nullptr, false);
      FUZZ_CHECK(orig == back, text);
    }
  }

  // ---- records ----
  Rec r;
  auto fields = table(which, r);
  auto res = decodeTable(text, fields);
  if (!valid) {
    FUZZ_CHECK(!res && res.error().Is(json::ErrSyntax), text);
    return 0;
  }
  if (!res) FUZZ_CHECK(res.error().Is(json::ErrType), res.error().message());

  if (!nl_ok) return 0;
  J doc = J::parse(text, nullptr, false);
  if (doc.is_null()) {
    FUZZ_CHECK(res.has_value(), text);
    return 0;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(!res && res.error().Is(json::ErrType), text);
    return 0;
  }
  // Members with names that are equal without regard to case make the order of the text
  // matter, which the parsed document no longer shows: compare only when there are none.
  std::set<std::string> names;
  for (auto& [k, v] : doc.items()) {
    if (!plainASCII(k)) return 0;  // case folding beyond ASCII is not compared
    names.insert(lower(k));
  }
  if (int(names.size()) != sax.members) return 0;
  // A negative zero is read differently by the two decoders' number types; not compared.
  if (text.find("-0") != std::string::npos) return 0;

  Rec want;
  auto wfields = table(which, want);
  bool typeErr = false;
  std::vector<size_t> unknown;  // fields whose expected value is not promised
  for (auto& [k, v] : doc.items()) {
    std::string lk = lower(k);
    for (size_t fi = 0; fi < wfields.size(); fi++) {
      const json::Field& f = wfields[fi];
      if (lk != f.name) continue;
      // Work on copies so that a member that does not fit leaves the field as it was.
      std::visit(
          [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            std::vector<std::string> sl;
            std::vector<uint16_t> ul;
            int64_t i64 = 0;
            uint8_t u8 = 0;
            uint16_t u16 = 0;
            std::string str;
            bool b = false;
            std::optional<std::string> raw;
            if constexpr (std::is_same_v<T, std::vector<std::string>>) sl = *p;
            if constexpr (std::is_same_v<T, std::vector<uint16_t>>) ul = *p;
            if (!fits(f, v, sl, ul, i64, u8, u16, str, b, raw)) {
              typeErr = true;
              // What a list holds after an element that does not fit is not promised (the
              // decoding fails, and every caller that reads lists then refuses the request).
              if (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<uint16_t>>) {
                unknown.push_back(fi);
              }
              return;
            }
            if (v.is_null() && !std::is_same_v<T, std::optional<std::string>> &&
                !std::is_same_v<T, std::vector<std::string>> && !std::is_same_v<T, std::vector<uint16_t>>) {
              return;
            }
            if constexpr (std::is_same_v<T, int64_t>) *p = i64;
            if constexpr (std::is_same_v<T, uint8_t>) *p = u8;
            if constexpr (std::is_same_v<T, uint16_t>) *p = u16;
            if constexpr (std::is_same_v<T, std::string>) *p = str;
            if constexpr (std::is_same_v<T, bool>) *p = b;
            if constexpr (std::is_same_v<T, std::vector<std::string>>) *p = sl;
            if constexpr (std::is_same_v<T, std::vector<uint16_t>>) *p = ul;
            if constexpr (std::is_same_v<T, std::optional<std::string>>) *p = raw;
          },
          f.dst);
    }
  }
  FUZZ_CHECK(res.has_value() == !typeErr, text);
  for (size_t fi : unknown) {
    std::visit(
        [&](auto* w) {
          using T = std::remove_pointer_t<decltype(w)>;
          *w = *std::get<T*>(fields[fi].dst);
        },
        wfields[fi].dst);
  }
  for (int k = 0; k < 6; k++) FUZZ_CHECK(r.i[k] == want.i[k], text);
  for (int k = 0; k < 2; k++) FUZZ_CHECK(r.u8[k] == want.u8[k], text);
  for (int k = 0; k < 3; k++) FUZZ_CHECK(r.u16[k] == want.u16[k], text);
  for (int k = 0; k < 9; k++) FUZZ_CHECK(r.s[k] == want.s[k], text);
  for (int k = 0; k < 2; k++) FUZZ_CHECK(r.b[k] == want.b[k], text);
  for (int k = 0; k < 2; k++) FUZZ_CHECK(r.sl[k] == want.sl[k], text);
  FUZZ_CHECK(r.ul[0] == want.ul[0], text);
  for (size_t k = 0; k < kFields; k++) FUZZ_CHECK(r.pad[k] == want.pad[k], text);
  FUZZ_CHECK(r.raw[0].has_value() == want.raw[0].has_value(), text);
  if (r.raw[0]) {
    J a = J::parse(*r.raw[0], nullptr, false), b = J::parse(*want.raw[0], nullptr, false);
    FUZZ_CHECK(!a.is_discarded() && a == b, *r.raw[0]);
  }
  return 0;
}

/*
 * Reads a JSON map into a checked Map, copies it into a device's tables, and writes tables back
 * out as such a map. ParseMap runs two passes: LineSax builds the document and notes the line of
 * each value by its JSON pointer, then Reader walks the document and looks up the line when it
 * refuses something. Range checks belong to Reader; the functions that fill the device copy
 * without checking and depend on it. Saving formats the tables under the device lock and touches
 * the disk only after releasing it.
 */
#include "cmd/cvl-sim/sim_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace sim {

namespace {

using Json = nlohmann::json;

// ---- reading JSON with the line of every value ----

// Counts the lines of the characters the JSON reader has taken.
struct LineTracker {
  int line = 1;
  // The character passed most recently; LineSax::place needs it to correct the line of a number.
  char last = 0;
};

// A character iterator that tells the tracker about every character it passes.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one tracker through the pointer, so the count goes on when the parser copies the
  // iterator. The text must be passed through only once, or its lines count twice.
  CountingIter(const char* p, LineTracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    // Counted when the character is passed, not when it is read, so reading the same position
    // twice does no harm.
    t_->last = *p_;
    if (*p_ == '\n') t_->line++;
    ++p_;
    return *this;
  }
  CountingIter operator++(int) {
    // Goes through the prefix form, so the character is counted once.
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  LineTracker* t_;
};

// Escapes a key as JSON pointers require: "a/b" becomes "a~1b" and cannot be mistaken for b inside
// a. LineSax and Reader must both use it, or the line lookups miss.
std::string pointerEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds the document like nlohmann's own reader and notes the line each value starts on,
// by its JSON pointer ("/units/1/holding/100").
class LineSax {
 public:
  // The `false` turns exceptions off in the DOM builder; a syntax error comes through parse_error
  // below instead.
  LineSax(Json& root, LineTracker& t) : dom_(root, false), t_(t) {}

  // Every scalar goes through value(), which notes the line before handing the value on. Numbers
  // pass true because their line may need a correction.
  bool null() { return value(false, [&] { return dom_.null(); }); }
  bool boolean(bool v) { return value(false, [&] { return dom_.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return value(true, [&] { return dom_.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(true, [&] { return dom_.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return value(true, [&] { return dom_.number_float(v, s); });
  }
  bool string(Json::string_t& v) { return value(false, [&] { return dom_.string(v); }); }
  bool binary(Json::binary_t& v) { return value(false, [&] { return dom_.binary(v); }); }
  bool start_object(std::size_t n) {
    // The container's own place comes from the frame of its parent, so it must be worked out
    // before the new frame is pushed. It then becomes the prefix for the members.
    std::string at = place(false);
    frames_.push_back({false, 0, "", at});
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // Kept for the value that follows, whose pointer ends in this key.
    frames_.back().key = k;
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    std::string at = place(false);
    frames_.push_back({true, 0, "", at});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
    std::string what = ex.what();
    // Looks for the first ": " after the column number, so the message above is cut down to
    // "syntax error ...". If the text has another form, the whole of it is kept.
    const size_t col = what.find(", column ");
    const size_t colon = col == std::string::npos ? std::string::npos : what.find(": ", col);
    error_ = colon == std::string::npos ? what : what.substr(colon + 2);
    // The tracker stands where reading stopped, which gives the line directly. Returning false
    // then ends the parse.
    errorLine_ = t_.line;
    return false;
  }

  std::map<std::string, int> lines;  // JSON pointer -> line
  const std::string& error() const { return error_; }
  int errorLine() const { return errorLine_; }

 private:
  // One open object or array. `index` counts the elements placed so far in an array, `key` is the
  // latest key of an object, and `pointer` is the container's own place.
  struct Frame {
    bool array;
    size_t index;
    std::string key;
    std::string pointer;
  };

  // The pointer of the value that starts now, with its line noted.
  std::string place(bool number) {
    // The root has the empty pointer. Inside an array the index moves on with each value: the
    // second element of "/holding/100" becomes "/holding/100/1".
    std::string at;
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      at = f.pointer + "/" + (f.array ? std::to_string(f.index++) : pointerEscape(f.key));
    }
    // A number is known only once the character after it was read.
    int line = t_.line;
    if (number && t_.last == '\n') line--;
    lines[at] = line;
    return at;
  }
  template <class F>
  bool value(bool number, F f) {
    place(number);
    return f();
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  LineTracker& t_;
  std::vector<Frame> frames_;
  std::string error_;
  int errorLine_ = 0;
};

// ---- checking the document ----

// Plain decimal digits only ("007" is 7; no sign, no blanks, no other bases).
bool parseDecimal(const std::string& s, int64_t* out) {
  // Nine digits at most, so `v` stays at 999999999 or below and cannot overflow. `out` is written
  // only on success, and callers must test the result before they use the number.
  if (s.empty() || s.size() > 9) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// An error at one place of the file.
struct MapError {
  // 0 when the place has no noted line; ParseMap then prints 1.
  int line;
  std::string reason;
};

// Checks the document and fills a Map. Each method gets a value together with its JSON pointer and
// returns at the first error, so a Map that comes out has passed every check here.
class Reader {
 public:
  explicit Reader(const std::map<std::string, int>& lines) : lines_(lines) {}

  int lineOf(const std::string& ptr) const {
    auto it = lines_.find(ptr);
    return it == lines_.end() ? 0 : it->second;
  }
  std::unexpected<MapError> fail(const std::string& ptr, std::string reason) const {
    return std::unexpected(MapError{lineOf(ptr), std::move(reason)});
  }

  std::expected<Map, MapError> top(const Json& doc) {
    if (!doc.is_object()) return fail("", "a map is a JSON object");
    Map m;
    // The top level is read by the same code as a unit; `true` also admits units, faults and demo.
    if (auto r = device(doc, "", &m.common, true, &m); !r) return std::unexpected(r.error());
    return m;
  }

 private:
  // One level of sections: the top (with units, faults and demo) or one unit's.
  std::expected<void, MapError> device(const Json& obj, const std::string& ptr, DeviceValues* out, bool top, Map* m) {
    // Moving values go to the section being read (a unit's inside the top level's).
    struct Restore {
      // units() calls device() again for each unit. The destructor puts the outer target back on
      // every return, also after an error, so moving values read later go to the right section.
      std::vector<Motion>*& slot;
      std::vector<Motion>* old;
      ~Restore() { slot = old; }
    } restore{movingOut_, movingOut_};
    movingOut_ = &out->moving;
    // Each section begins with this default: the word order of the top level does not carry over
    // into a unit.
    std::string order = "high-first";
    // The word order first, since the tables below depend on it wherever it is written.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!base::EqualFoldAscii(it.key(), "word_order")) continue;
      const std::string at = ptr + "/" + pointerEscape(it.key());
      if (!it->is_string() || (*it != "high-first" && *it != "low-first")) {
        return fail(at, "word_order must be \"high-first\" or \"low-first\"");
      }
      order = it->get<std::string>();
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      // The pointer keeps the key as written, because that is how LineSax noted it; only the
      // comparison uses lower case.
      const std::string at = ptr + "/" + pointerEscape(it.key());
      const Json& v = *it;
      std::expected<void, MapError> r;
      if (k == "word_order" || k == "description") {
        if (!v.is_string()) return fail(at, k + " must be a text");
      } else if (k == "coils" || k == "discrete") {
        r = bits(v, at, k, k == "coils" ? &out->coils : &out->discrete);
      } else if (k == "holding" || k == "input") {
        r = registers(v, at, k, order, k == "holding" ? &out->holding : &out->input);
      } else if (k == "identification") {
        r = identification(v, at, out);
      } else if (k == "missing") {
        r = missing(v, at, out);
      } else if (top && k == "units") {
        r = units(v, at, m);
      } else if (top && k == "faults") {
        r = faults(v, at, m);
      } else if (top && k == "demo") {
        if (!v.is_boolean()) return fail(at, "demo must be true or false");
        m->demo = v.get<bool>();
      } else {
        return fail(at, fmt::format("unknown member {}{}", base::Quote(it.key()),
                                    top ? "" : " in a unit (units, faults and demo belong at the top)"));
      }
      // `r` begins as a success, so members checked in place above pass through here.
      if (!r) return r;
    }
    return {};
  }

  std::expected<void, MapError> units(const Json& v, const std::string& ptr, Map* m) {
    if (!v.is_object()) return fail(ptr, "units must be an object of unit ids");
    if (v.empty()) return fail(ptr, "units names no unit");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string at = ptr + "/" + pointerEscape(it.key());
      int64_t id;
      if (!parseDecimal(it.key(), &id) || id < 0 || id > 255) {
        return fail(at, fmt::format("unit {}: a unit id must be 0..255", base::Quote(it.key())));
      }
      if (!it->is_object()) return fail(at, fmt::format("unit {} must be an object", id));
      // Different spellings can name the same unit: "1" and "01" both give 1, and the second is
      // refused.
      if (m->units.count(static_cast<uint8_t>(id)) != 0) return fail(at, fmt::format("unit {} is named twice", id));
      DeviceValues d;
      // With `false`, units, faults and demo inside a unit are refused as unknown members, so
      // units cannot nest.
      if (auto r = device(*it, at, &d, false, m); !r) return r;
      m->units.emplace(static_cast<uint8_t>(id), std::move(d));
    }
    return {};
  }

  // {"ramp": {...}} and the other moving values in `v`: false when `v` names none. `bit`: for
  // coils and discrete inputs, where only steps and random fit.
  std::expected<bool, MapError> motion(const Json& v, const std::string& at, const std::string& what, bool bit,
                                       Motion* m) {
    // Names in lower case, since keys are lowered before the comparison. A value with none of them
    // is not an error here: the function returns false and the caller decides what else it may be.
    static const char* const kKinds[] = {"ramp", "sine", "random", "steps", "count"};
    const Json* body = nullptr;
    std::string kind;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      if (std::find(std::begin(kKinds), std::end(kKinds), k) == std::end(kKinds)) continue;
      if (body != nullptr) return fail(at, fmt::format("{}: one moving value, not both {} and {}", what, kind, k));
      body = &*it;
      kind = k;
    }
    if (body == nullptr) return false;
    const std::string kat = at + "/" + kind;
    if (bit && kind != "steps" && kind != "random") return fail(kat, fmt::format("{}: a bit moves by steps or random only", what));
    if (!body->is_object()) return fail(kat, fmt::format("{}: {} must be an object", what, kind));
    // Each member is erased once it has been used, so whatever is left at the end is an unknown
    // name.
    std::map<std::string, const Json*> members;
    for (auto it = body->begin(); it != body->end(); ++it) members[base::AsciiLower(it.key())] = &*it;
    // Reads one number. A missing one takes `def` if there is a default, otherwise it is an error.
    auto num = [&](const char* name, std::optional<double> def, double* out) -> std::expected<void, MapError> {
      auto it = members.find(name);
      if (it == members.end()) {
        if (def) {
          *out = *def;
          return {};
        }
        return fail(kat, fmt::format("{}: {} needs {}", what, kind, name));
      }
      if (!it->second->is_number()) return fail(kat, fmt::format("{}: {} {} must be a number", what, kind, name));
      *out = it->second->get<double>();
      members.erase(it);
      return {};
    };
    // There is no default time, and 0 is refused, so a motion that passes has a positive period.
    auto seconds = [&](const char* name, double* out) -> std::expected<void, MapError> {
      if (auto r = num(name, std::nullopt, out); !r) return r;
      if (!(*out > 0 && *out <= 1e6)) return fail(kat, fmt::format("{}: {} {} must be above 0 seconds, at most 1000000", what, kind, name));
      return {};
    };
    std::expected<void, MapError> r;
    if (kind == "ramp") {
      m->kind = Motion::Kind::Ramp;
      // `a` and `b` change their meaning with the kind: from and to for a ramp, mean and amplitude
      // for a sine, min and max for random. The chain stops at the first failure and leaves it in
      // `r`.
      if (!(r = num("from", std::nullopt, &m->a)) || !(r = num("to", std::nullopt, &m->b)) || !(r = seconds("period", &m->period))) return std::unexpected(r.error());
    } else if (kind == "sine") {
      m->kind = Motion::Kind::Sine;
      if (!(r = num("mean", std::nullopt, &m->a)) || !(r = num("amplitude", std::nullopt, &m->b)) ||
          !(r = seconds("period", &m->period))) {
        return std::unexpected(r.error());
      }
    } else if (kind == "random") {
      m->kind = Motion::Kind::Random;
      // A bit that moves at random may leave out min and max and gets 0 and 1, so {"random":
      // {"every": 2}} is enough. A register must give both.
      if (!(r = num("min", bit ? std::optional<double>(0) : std::nullopt, &m->a)) ||
          !(r = num("max", bit ? std::optional<double>(1) : std::nullopt, &m->b)) || !(r = seconds("every", &m->period))) {
        return std::unexpected(r.error());
      }
      // Equal limits are allowed and leave a single possible value.
      if (m->a > m->b) return fail(kat, fmt::format("{}: random min must not be above max", what));
    } else if (kind == "count") {
      m->kind = Motion::Kind::Count;
      // Without "by" the count goes up by 1.
      if (!(r = num("by", 1.0, &m->a)) || !(r = seconds("every", &m->period))) return std::unexpected(r.error());
    } else {
      m->kind = Motion::Kind::Steps;
      auto vit = members.find("values");
      if (vit == members.end() || !vit->second->is_array() || vit->second->empty()) {
        return fail(kat, fmt::format("{}: steps needs values, a list of at least one", what));
      }
      for (const Json& e : *vit->second) {
        if (bit && e.is_boolean()) {
          m->values.push_back(e.get<bool>() ? 1 : 0);
        } else if (e.is_number() && (!bit || e == 0 || e == 1)) {
          // A register may step through any numbers, fractions included; a bit reaches this line
          // only with 0 or 1.
          m->values.push_back(e.get<double>());
        } else {
          return fail(kat, fmt::format("{}: steps values must be {}, not {}", what, bit ? "0, 1, true or false" : "numbers", e.dump()));
        }
      }
      members.erase(vit);
      auto sit = members.find("seconds");
      if (sit == members.end()) return fail(kat, fmt::format("{}: steps needs seconds, one time or one for each value", what));
      // One time for each value. Values [1,2,3] with seconds 5 become 5, 5, 5, while a list must
      // match the number of values. `seconds` and `values` therefore end with the same length.
      std::vector<const Json*> times;
      if (sit->second->is_array()) {
        for (const Json& e : *sit->second) times.push_back(&e);
        if (times.size() != m->values.size()) {
          return fail(kat, fmt::format("{}: steps has {} values and {} seconds", what, m->values.size(), times.size()));
        }
      } else {
        times.assign(m->values.size(), sit->second);
      }
      for (const Json* e : times) {
        if (!e->is_number() || !(e->get<double>() > 0 && e->get<double>() <= 1e6)) {
          return fail(kat, fmt::format("{}: steps seconds must be above 0, at most 1000000", what));
        }
        m->seconds.push_back(e->get<double>());
      }
      members.erase(sit);
    }
    // The name reported is the first leftover in alphabetical order, in lower case.
    if (!members.empty()) {
      return fail(kat, fmt::format("{}: unknown member {} in {}", what, base::Quote(members.begin()->first), kind));
    }
    return true;
  }

  // "missing": {"holding": ["100-199", "300"], ...}
  std::expected<void, MapError> missing(const Json& v, const std::string& ptr, DeviceValues* out) {
    // The position here is the index into DeviceValues::missing, and applyValues lists its tables
    // in the same order. Change both together.
    static const char* const kTables[] = {"coils", "discrete", "holding", "input"};
    if (!v.is_object()) return fail(ptr, "missing must be an object of tables (coils, discrete, holding, input)");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      const std::string at = ptr + "/" + pointerEscape(it.key());
      // 4 stands for "not found", one past the last valid index.
      size_t table = 4;
      for (size_t i = 0; i < 4; i++) {
        if (k == kTables[i]) table = i;
      }
      if (table == 4) {
        return fail(at, fmt::format("unknown table {} in missing (coils, discrete, holding, input)", base::Quote(it.key())));
      }
      if (!it->is_array()) return fail(at, fmt::format("missing {} must be a list of addresses or ranges like \"100-199\"", k));
      for (size_t i = 0; i < it->size(); i++) {
        const Json& e = (*it)[i];
        // Points at the single entry, so the error names the line of that entry and not of the
        // list.
        const std::string eat = at + "/" + std::to_string(i);
        auto range = parseRange(e);
        if (!range) {
          return fail(eat, fmt::format("missing {} {}: use an address 0..65535 or a range FIRST-LAST with FIRST <= LAST", k,
                                       e.dump()));
        }
        out->missing[table].push_back(*range);
      }
    }
    return {};
  }

  static std::optional<modbus::Tables::Range> parseRange(const Json& e) {
    int64_t first, last;
    if (e.is_number_integer()) {
      first = last = e.get<int64_t>();
    } else if (e.is_string()) {
      const std::string s = e.get<std::string>();
      // "100-199" splits at 3 into 100 and 199. "300" has no dash, so the whole text is the first
      // number and the last equals it. "-5" and "100-" leave an empty half, which parseDecimal
      // refuses.
      const size_t dash = s.find('-');
      if (!parseDecimal(s.substr(0, dash), &first)) return std::nullopt;
      last = first;
      if (dash != std::string::npos && !parseDecimal(s.substr(dash + 1), &last)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // After this test both ends fit 16 bits and the range holds at least one address, since both
    // ends belong to it.
    if (first < 0 || last > 65535 || first > last) return std::nullopt;
    return modbus::Tables::Range{static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
  }

  std::expected<void, MapError> identification(const Json& v, const std::string& ptr, DeviceValues* out) {
    if (!v.is_object()) return fail(ptr, "identification must be an object with vendor, product and revision");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      const std::string at = ptr + "/" + pointerEscape(it.key());
      // The slots are optional, so a member that is not written leaves the device's own text
      // alone.
      std::optional<std::string>* slot = k == "vendor" ? &out->vendor
                                         : k == "product" ? &out->product
                                         : k == "revision" ? &out->revision
                                                           : nullptr;
      if (slot == nullptr) return fail(at, fmt::format("unknown member {} in identification", base::Quote(it.key())));
      if (!it->is_string()) return fail(at, fmt::format("identification {} must be a text", k));
      std::string s = it->get<std::string>();
      // The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
      if (s.size() > 255) return fail(at, fmt::format("identification {} is {} bytes long; at most 255 fit", k, s.size()));
      *slot = std::move(s);
    }
    return {};
  }

  std::expected<void, MapError> faults(const Json& v, const std::string& ptr, Map* m) {
    if (!v.is_object()) return fail(ptr, "faults must be an object");
    // Collected in a local and stored only after every member has passed. An empty object still
    // sets m->faults, which differs from a map without the member.
    modbus::FaultSettings f;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      const std::string at = ptr + "/" + pointerEscape(it.key());
      // Takes whole numbers only, so 200.0 is refused. Every `max` passed below fits an int, which
      // makes the cast exact.
      auto number = [&](int max, int* out) -> std::expected<void, MapError> {
        if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > max) {
          return fail(at, fmt::format("{} must be a whole number 0..{}", k, max));
        }
        *out = static_cast<int>(it->get<int64_t>());
        return {};
      };
      std::expected<void, MapError> r;
      if (k == "delay") r = number(600000, &f.delayMs);
      else if (k == "jitter") r = number(600000, &f.jitterMs);
      else if (k == "drop") r = number(100, &f.dropPercent);
      else if (k == "garble") r = number(100, &f.garblePercent);
      else if (k == "close_after") r = number(1000000000, &f.closeAfter);
      else if (k == "exception") {
        std::vector<std::string> items;
        if (it->is_string()) {
          items.push_back(it->get<std::string>());
        } else if (it->is_array()) {
          for (const auto& e : *it) {
            if (!e.is_string()) return fail(at, "exception must be \"FN:ADDR:CODE\" or a list of them");
            items.push_back(e.get<std::string>());
          }
        } else {
          return fail(at, "exception must be \"FN:ADDR:CODE\" or a list of them");
        }
        // A single text is handled as a list of one. For a real list the error points at the entry
        // that failed.
        for (size_t i = 0; i < items.size(); i++) {
          std::string why;
          if (!modbus::ParseExceptionFaults(items[i], &f.exceptions, &why)) {
            return fail(it->is_array() ? at + "/" + std::to_string(i) : at, "exception " + why);
          }
        }
      } else {
        return fail(at, fmt::format("unknown fault {} (delay, jitter, drop, exception, close_after, garble)",
                                    base::Quote(it.key())));
      }
      if (!r) return r;
    }
    m->faults = f;
    return {};
  }

  // The start address of a table member: "0".."65535".
  std::expected<uint16_t, MapError> address(const std::string& key, const std::string& at, const std::string& table) {
    int64_t a;
    if (!parseDecimal(key, &a) || a < 0 || a > 65535) {
      return fail(at, fmt::format("{} {}: an address must be 0..65535", table, base::Quote(key)));
    }
    return static_cast<uint16_t>(a);
  }

  std::expected<void, MapError> fits(uint16_t a, size_t n, const std::string& at, const std::string& table,
                                     const char* unit) {
    // An empty list ends here.
    if (n == 0) return fail(at, fmt::format("{} {}: no values", table, a));
    // The sum is computed as size_t and cannot wrap: address 65535 with 2 values gives 65537,
    // which does not fit.
    if (a + n > modbus::kTableSize) {
      return fail(at, fmt::format("{} {}: {} {} do not fit below address 65536", table, a, n, unit));
    }
    return {};
  }

  std::expected<void, MapError> bits(const Json& v, const std::string& ptr, const std::string& table,
                                     std::vector<std::pair<uint16_t, std::vector<uint8_t>>>* out) {
    if (!v.is_object()) return fail(ptr, table + " must be an object of addresses");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string at = ptr + "/" + pointerEscape(it.key());
      auto a = address(it.key(), at, table);
      if (!a) return std::unexpected(a.error());
      std::vector<uint8_t> vals;
      // Reads one bit, either the value itself or one element of a list, and appends it to `vals`.
      auto one = [&](const Json& b, const std::string& where) -> std::expected<void, MapError> {
        if (b.is_object()) {
          Motion m;
          m.table = table == "coils" ? Motion::Table::Coils : Motion::Table::Discrete;
          // The number of values so far is the offset: the third element of a list at 10 has
          // address 12. A sum past 65535 wraps here, but then fits() below refuses the map.
          m.addr = static_cast<uint16_t>(*a + vals.size());
          auto moving = motion(b, where, fmt::format("{} {}", table, m.addr), true, &m);
          if (!moving) return std::unexpected(moving.error());
          if (!*moving) return fail(where, fmt::format("{} {}: a bit moves by steps or random", table, m.addr));
          movingOut_->push_back(m);
          // Holds the place of the moving bit, so the elements after it keep their addresses.
          vals.push_back(0);
          return {};
        }
        if (b.is_boolean()) {
          vals.push_back(b.get<bool>() ? 1 : 0);
        } else if (b.is_number_integer() && (b.get<int64_t>() == 0 || b.get<int64_t>() == 1)) {
          vals.push_back(static_cast<uint8_t>(b.get<int64_t>()));
        } else {
          return fail(where, fmt::format("{} {}: a bit is 0, 1, true or false, not {}", table, *a, b.dump()));
        }
        return {};
      };
      if (it->is_array()) {
        for (size_t i = 0; i < it->size(); i++) {
          if (auto r = one((*it)[i], at + "/" + std::to_string(i)); !r) return r;
        }
      } else if (auto r = one(*it, at); !r) {
        return r;
      }
      // Checked after reading, when the length of the run is known. applyValues copies without a
      // bounds check and depends on this.
      if (auto r = fits(*a, vals.size(), at, table, "bits"); !r) return r;
      out->emplace_back(*a, std::move(vals));
    }
    return {};
  }

  // A 32-bit pattern as two registers in the word order.
  static void push32(uint32_t bits, const std::string& order, std::vector<uint16_t>* vals) {
    // The float 21.5 has the pattern 0x41AC0000: high-first gives 0x41AC, 0x0000 and low-first
    // gives 0x0000, 0x41AC.
    const uint16_t hi = static_cast<uint16_t>(bits >> 16), lo = static_cast<uint16_t>(bits);
    if (order == "low-first") {
      vals->push_back(lo);
      vals->push_back(hi);
    } else {
      vals->push_back(hi);
      vals->push_back(lo);
    }
  }

  // One typed value: {"float": 21.5}, {"int32": [-1, 2]}, {"text": "PUMP-7", "registers": 4}.
  // `m`: the table and address of the value, for a float or 32-bit number that moves.
  std::expected<void, MapError> typed(const Json& v, const std::string& at, const std::string& what,
                                      std::string order, std::vector<uint16_t>* vals, Motion* m) {
    // The members are gathered first and used afterwards, because "order" or "registers" may come
    // before or after the value they belong to.
    std::string kind;
    const Json* data = nullptr;
    std::optional<int64_t> width;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = base::AsciiLower(it.key());
      const std::string kat = at + "/" + pointerEscape(it.key());
      if (k == "float" || k == "int32" || k == "uint32" || k == "text") {
        if (!kind.empty()) return fail(kat, fmt::format("{}: one of float, int32, uint32 or text, not both {} and {}", what, kind, k));
        kind = k;
        data = &*it;
      } else if (k == "order") {
        if (!it->is_string() || (*it != "high-first" && *it != "low-first")) {
          return fail(kat, fmt::format("{}: order must be \"high-first\" or \"low-first\"", what));
        }
        // `order` is this call's own copy, so the change holds for this value alone and the next
        // one has the section's order again.
        order = it->get<std::string>();
      } else if (k == "registers") {
        if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65536) {
          return fail(kat, fmt::format("{}: registers must be a whole number 1..65536", what));
        }
        width = it->get<int64_t>();
      } else {
        return fail(kat, fmt::format("{}: unknown member {} (float, int32, uint32, text, order, registers)", what,
                                     base::Quote(it.key())));
      }
    }
    if (kind.empty()) return fail(at, fmt::format("{}: a value object needs float, int32, uint32 or text", what));
    if (kind == "text") {
      if (!data->is_string()) return fail(at, fmt::format("{}: text must be a text", what));
      const std::string s = data->get<std::string>();
      // Two bytes go into a register, rounded up: "PUMP-7" has 6 bytes and needs 3. With
      // "registers": 4 the last register is 0, and an empty text still takes one register.
      const size_t need = (s.size() + 1) / 2;
      const size_t n = width ? static_cast<size_t>(*width) : std::max<size_t>(need, 1);
      if (need > n) return fail(at, fmt::format("{}: the text needs {} registers, {} given", what, need, n));
      for (size_t i = 0; i < n; i++) {
        // The first byte of a pair goes into the high half, so "PU" becomes 0x5055. Bytes past the
        // end of the text are 0.
        const uint8_t hi = 2 * i < s.size() ? static_cast<uint8_t>(s[2 * i]) : 0;
        const uint8_t lo = 2 * i + 1 < s.size() ? static_cast<uint8_t>(s[2 * i + 1]) : 0;
        vals->push_back(static_cast<uint16_t>(hi << 8 | lo));
      }
      return {};
    }
    if (width) return fail(at, fmt::format("{}: registers goes with text only", what));
    if (data->is_object()) {
      // {"float": {"sine": {...}}}: a number in two registers that moves.
      m->encoding = kind == "float" ? Motion::Encoding::Float : kind == "int32" ? Motion::Encoding::Int32 : Motion::Encoding::Uint32;
      // Set again here because this value may have its own "order", read after the caller filled
      // in the section's.
      m->lowFirst = order == "low-first";
      auto moving = motion(*data, at + "/" + kind, what, false, m);
      if (!moving) return std::unexpected(moving.error());
      if (!*moving) return fail(at, fmt::format("{}: {} takes a number, a list or a moving value (ramp, sine, random, steps, count)", what, kind));
      movingOut_->push_back(*m);
      // Two placeholders, since the moving number covers a pair of registers; m->addr is the first
      // of them.
      vals->push_back(0);
      vals->push_back(0);
      return {};
    }
    // A single value and a list take the same path, two registers for each entry: {"int32": [-1,
    // 2]} gives 0xFFFF, 0xFFFF, 0x0000, 0x0002 in high-first order.
    std::vector<const Json*> items;
    if (data->is_array()) {
      for (const auto& e : *data) items.push_back(&e);
    } else {
      items.push_back(data);
    }
    for (const Json* e : items) {
      if (kind == "float") {
        if (!e->is_number()) return fail(at, fmt::format("{}: a float must be a number", what));
        const double d = e->get<double>();
        // The limit is the largest finite float; it keeps the cast below in range.
        if (std::isfinite(d) && std::fabs(d) > 3.4028234663852886e38) {
          return fail(at, fmt::format("{}: {} is too large for a 32-bit float", what, e->dump()));
        }
        push32(std::bit_cast<uint32_t>(static_cast<float>(d)), order, vals);
      } else {
        const bool sign = kind == "int32";
        // Held in 64 bits so that both the signed and the unsigned limits fit one type.
        const int64_t lo = sign ? INT32_MIN : 0, hi = sign ? INT32_MAX : UINT32_MAX;
        if (!e->is_number_integer() || e->get<int64_t>() < lo || e->get<int64_t>() > hi) {
          return fail(at, fmt::format("{}: an {} must be a whole number {}..{}", what, kind, lo, hi));
        }
        // The conversion keeps the two's complement pattern, so -1 becomes 0xFFFFFFFF.
        push32(static_cast<uint32_t>(e->get<int64_t>()), order, vals);
      }
    }
    return {};
  }

  std::expected<void, MapError> registers(const Json& v, const std::string& ptr, const std::string& table,
                                          const std::string& order,
                                          std::vector<std::pair<uint16_t, std::vector<uint16_t>>>* out) {
    if (!v.is_object()) return fail(ptr, table + " must be an object of addresses");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string at = ptr + "/" + pointerEscape(it.key());
      auto a = address(it.key(), at, table);
      if (!a) return std::unexpected(a.error());
      const std::string what = fmt::format("{} {}", table, *a);
      std::vector<uint16_t> vals;
      auto one = [&](const Json& r, const std::string& where) -> std::expected<void, MapError> {
        // An object is tried first as a moving value for one register. If it names no motion,
        // typed() reads it as a float, 32-bit number or text.
        if (r.is_object()) {
          Motion m;
          m.table = table == "holding" ? Motion::Table::Holding : Motion::Table::Input;
          // Counts registers, not list elements: in [{"float": 1}, 7] at 100 the float takes 100
          // and 101, so the 7 lands at 102.
          m.addr = static_cast<uint16_t>(*a + vals.size());
          auto moving = motion(r, where, fmt::format("{} {}", table, m.addr), false, &m);
          if (!moving) return std::unexpected(moving.error());
          if (*moving) {
            movingOut_->push_back(m);
            vals.push_back(0);
            return {};
          }
          m.lowFirst = order == "low-first";
          return typed(r, where, what, order, &vals, &m);
        }
        if (!r.is_number_integer() || r.get<int64_t>() < -32768 || r.get<int64_t>() > 65535) {
          return fail(where, fmt::format("{}: a register is a whole number -32768..65535 or a value object, not {}", what,
                                         r.dump()));
        }
        // Negative numbers become their 16-bit pattern: -1 is stored as 65535.
        vals.push_back(static_cast<uint16_t>(r.get<int64_t>()));
        return {};
      };
      if (it->is_array()) {
        for (size_t i = 0; i < it->size(); i++) {
          if (auto r = one((*it)[i], at + "/" + std::to_string(i)); !r) return r;
        }
      } else if (auto r = one(*it, at); !r) {
        return r;
      }
      if (auto r = fits(*a, vals.size(), at, table, "registers"); !r) return r;
      out->emplace_back(*a, std::move(vals));
    }
    return {};
  }

  // Refers to the map inside the LineSax, which must outlive the Reader.
  const std::map<std::string, int>& lines_;
  std::vector<Motion>* movingOut_ = nullptr;  // where the section being read keeps its moving values
};

void applyValues(const DeviceValues& v, modbus::Tables& t) {
  // No bounds check: Reader::fits has made sure that each run ends inside its table. Where runs
  // overlap, the later one wins, and they follow the text order of their keys, "10" before "9".
  for (const auto& [a, vals] : v.coils) std::copy(vals.begin(), vals.end(), t.Coils.begin() + a);
  for (const auto& [a, vals] : v.discrete) std::copy(vals.begin(), vals.end(), t.Discrete.begin() + a);
  for (const auto& [a, vals] : v.holding) std::copy(vals.begin(), vals.end(), t.Holding.begin() + a);
  for (const auto& [a, vals] : v.input) std::copy(vals.begin(), vals.end(), t.Input.begin() + a);
  // Must keep the order of kTables in Reader::missing, as the index is all that links them.
  std::vector<modbus::Tables::Range>* holes[] = {&t.MissingCoils, &t.MissingDiscrete, &t.MissingHolding, &t.MissingInput};
  // Added to the holes already there, so a unit has those of the common part as well as its own.
  for (size_t i = 0; i < 4; i++) holes[i]->insert(holes[i]->end(), v.missing[i].begin(), v.missing[i].end());
  if (v.vendor) t.ID.Vendor = *v.vendor;
  if (v.product) t.ID.Product = *v.product;
  if (v.revision) t.ID.Revision = *v.revision;
}

void clearTables(modbus::Tables& t) {
  // Clears values only; missing ranges and the identification stay as they are.
  t.Coils.fill(0);
  t.Discrete.fill(0);
  t.Holding.fill(0);
  t.Input.fill(0);
}

// `"ADDR": [v, ...]` lines for the runs of a table, zero entries left out (short gaps of
// zeros stay inside a run so that a table of scattered values stays readable).
template <class T, size_t N>
std::string runs(const std::array<T, N>& table) {
  std::string out;
  size_t i = 0;
  while (i < N) {
    if (table[i] == 0) {
      i++;
      continue;
    }
    size_t end = i, zeros = 0;
    // `end` stays one past the last value that is not zero, so trailing zeros are dropped. The
    // values 5,0,0,7 from address 10 give "10": [5,0,0,7]; up to four zeros are bridged, and a
    // fifth ends the run.
    for (size_t j = i; j < N && zeros <= 4; j++) {
      if (table[j] != 0) {
        end = j + 1;
        zeros = 0;
      } else {
        zeros++;
      }
    }
    if (!out.empty()) out += ",\n";
    out += fmt::format("      \"{}\": [", i);
    for (size_t j = i; j < end; j++) out += fmt::format("{}{}", j == i ? "" : ",", table[j]);
    out += "]";
    // Always moves forward, since the run began with a value that is not zero and `end` is past
    // it.
    i = end;
  }
  return out;
}

std::string tablesText(const modbus::Tables& t, const std::string& indent) {
  std::string out;
  const std::pair<const char*, std::string> parts[] = {
      {"coils", runs(t.Coils)}, {"discrete", runs(t.Discrete)}, {"holding", runs(t.Holding)}, {"input", runs(t.Input)}};
  for (const auto& [name, body] : parts) {
    if (!out.empty()) out += ",\n";
    std::string b = body;
    // Indent the run lines one level deeper for a unit section.
    if (!indent.empty() && !b.empty()) {
      // The indent goes before the first line and after each newline, so every run line moves by
      // the same amount.
      std::string shifted = indent;
      for (char c : b) {
        shifted += c;
        if (c == '\n') shifted += indent;
      }
      b = shifted;
    }
    // A table of zeros is written as {} on one line; it is still named, so all four tables appear
    // in the file.
    out += fmt::format("{}  \"{}\": {{{}{}{}}}", indent, name, b.empty() ? "" : "\n", b, b.empty() ? "" : "\n  " + indent);
  }
  return out;
}

}  // namespace

base::Result<Map> ParseMap(std::string_view text, const std::string& name) {
  Json doc;
  LineTracker tracker;
  LineSax sax(doc, tracker);
  // The `true` makes the parse strict: text after the end of the document is an error. Comments in
  // the map are skipped.
  const bool ok = Json::sax_parse(CountingIter(text.data(), &tracker), CountingIter(text.data() + text.size(), &tracker),
                                  &sax, Json::input_format_t::json, true, /*ignore_comments=*/true);
  if (!ok) return base::Err(fmt::format("{}:{}: {}", name, sax.errorLine(), sax.error()));
  Reader r(sax.lines);
  auto m = r.top(doc);
  // A place without a noted line gives 0, which is raised to 1 so that the message still names a
  // line of the file.
  if (!m) return base::Err(fmt::format("{}:{}: {}", name, std::max(m.error().line, 1), m.error().reason));
  return std::move(*m);
}

base::Result<modbus::FaultSettings> ParseFaults(std::string_view text) {
  // One whole object on its own first, so that nothing in it can reach beyond "faults".
  Json alone = Json::parse(text, nullptr, false, /*ignore_comments=*/true);
  // Text such as {}, "demo": true stops here; put directly into the wrapper below, it would have
  // set a second member of the map.
  if (alone.is_discarded()) return base::Err("the faults must be one JSON object, like {\"delay\": 200}");
  if (!alone.is_object()) return base::Err("faults must be an object");
  // Wrapped as a small map so that the checks of Reader::faults serve both ways in.
  auto m = ParseMap(fmt::format("{{\"faults\": {}}}", alone.dump()), "faults");
  if (!m) {
    // "faults:1: drop must be ..." without the place.
    std::string msg = m.error().message();
    const size_t at = msg.find(": ");
    return base::Err(at == std::string::npos ? msg : msg.substr(at + 2));
  }
  // An empty object gives default settings, which ReplaceFaults takes as clearing the faults.
  return m->faults.value_or(modbus::FaultSettings{});
}

base::Result<Map> LoadMap(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return base::Err(fmt::format("cannot read {}: it is a folder, not a file", path));
  auto text = base::ReadWholeFile(path);
  if (!text) {
    const auto* fe = text.error().As<base::FileError>();
    return base::Err(fmt::format("cannot read {}: {}", path, fe ? fe->reason : text.error().message()));
  }
  // An absent file is told apart from an empty one: the empty file goes on to ParseMap and fails
  // there as bad JSON.
  if (!*text) return base::Err(fmt::format("cannot read {}: no such file or directory", path));
  return ParseMap(**text, path);
}

void ApplyMap(const Map& m, modbus::Server& dev) {
  // Without units the values go into the device's own tables. With units, each one gets the common
  // values first and its own over them, so a unit's value wins at the same address; the device's
  // own tables are then not written.
  if (m.units.empty()) {
    applyValues(m.common, dev);
    return;
  }
  for (const auto& [id, values] : m.units) {
    modbus::Tables& t = dev.AddUnit(id);
    applyValues(m.common, t);
    applyValues(values, t);
  }
}

void AddMotions(const Map& m, modbus::Server& dev, Mover& mover) {
  if (m.units.empty()) {
    for (const Motion& mo : m.common.moving) mover.Add(&dev, mo);
    return;
  }
  for (const auto& [id, values] : m.units) {
    modbus::Tables& t = dev.AddUnit(id);
    // Each unit gets the common motions for its own tables: one common ramp and units 1 and 2 make
    // two calls of Add. Its own motions follow, in the same order in which ApplyMap lays the
    // values.
    for (const Motion& mo : m.common.moving) mover.Add(&t, mo);
    for (const Motion& mo : values.moving) mover.Add(&t, mo);
  }
}

void ApplySaved(const Map& saved, modbus::Server& dev) {
  const auto& c = saved.common;
  // The device's own tables are replaced if the file has values for them or names no units. The
  // second case covers a file saved from tables full of zeros, which carries no values but must
  // still clear them. A file with units alone leaves them untouched.
  if (!c.coils.empty() || !c.discrete.empty() || !c.holding.empty() || !c.input.empty() || saved.units.empty()) {
    clearTables(dev);
    applyValues(saved.common, dev);
  }
  for (const auto& [id, values] : saved.units) {
    modbus::Tables& t = dev.AddUnit(id);
    // Needed because zeros are left out when saving: without it a value that had gone back to 0
    // would keep what the starting map gave it. Unlike in ApplyMap, the common part is not laid
    // under a unit.
    clearTables(t);
    applyValues(values, t);
  }
}

std::string SaveTablesLocked(modbus::Server& dev) {
  std::string out = "{\n  \"description\": \"tables saved by cvl-sim\",\n";
  // The caller must hold the device lock. Writes the units if there are any, otherwise the
  // device's own tables. Only table values are saved; identification, missing ranges, faults and
  // motions are not.
  if (dev.Units.empty()) {
    out += tablesText(dev, "");
  } else {
    out += "  \"units\": {\n";
    bool first = true;
    for (const auto& [id, t] : dev.Units) {
      if (!first) out += ",\n";
      first = false;
      out += fmt::format("    \"{}\": {{\n{}\n    }}", id, tablesText(*t, "    "));
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

base::Result<> SaveTables(modbus::Server& dev, const std::string& path) {
  dev.Lock();
  std::string text;
  // Building the text can run out of memory; the lock must be released then too, or the next one
  // to take it would wait forever.
  try {
    text = SaveTablesLocked(dev);
  } catch (...) {
    dev.Unlock();
    return base::Err("cannot save the tables: out of memory");
  }
  // Released before the file is written, so a slow disk does not hold up others that need the
  // lock.
  dev.Unlock();
  // On the disk before it replaces the old file: a crash or a power cut never leaves half.
  if (auto r = base::ReplaceWholeFile(path, text); !r) {
    const auto* fe = r.error().As<base::FileError>();
    return base::Err(fmt::format("cannot save the tables to {}: {}", path, fe ? fe->reason : r.error().message()));
  }
  return {};
}

base::Result<> CheckSavePath(const std::string& path, const std::string& mapPath) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return base::Err(fmt::format("cannot save the tables to {}: it is a folder, not a file", path));
  }
  // The plain comparison also works when the file does not exist yet; equivalent() finds the same
  // file under another spelling or a link, and counts as false when it fails.
  if (!mapPath.empty() && (path == mapPath || std::filesystem::equivalent(path, mapPath, ec))) {
    return base::Err(fmt::format(
        "-save {} would replace the map it starts from, losing its identification, faults and value objects: "
        "save to another file",
        path));
  }
  // Whether the file can be written where it goes, found now rather than at the stop.
  const std::string probe = path + ".tmp";
  // Remembered so that only a probe file made here is removed again.
  const bool existed = std::filesystem::exists(probe, ec);
  if (auto r = base::WriteWholeFile(probe, ""); !r) {
    const auto* fe = r.error().As<base::FileError>();
    return base::Err(fmt::format("cannot save the tables to {}: {}", path, fe ? fe->reason : r.error().message()));
  }
  if (!existed) std::filesystem::remove(probe, ec);
  return {};
}

}  // namespace sim

/*
 * Parses command-line arguments into variables that the caller owns. String, Int and Bool store
 * the default at once and record the variable's address under the flag's name; Parse looks names
 * up in those records, and set converts and stores the value. Flags must therefore be registered
 * before Parse, and their variables must still exist while it runs. When Parse returns Error the
 * reason is in error_, and flags handled before the bad one keep their new values.
 */
#include "base/flags.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace base {

// Reads an optional sign, an optional base prefix and digits; *out is written only on success.
// "0x1F" gives 31, "010" is octal and gives 8, and "08" fails because 8 is no octal digit.
bool ParseInt64(const std::string& text, int64_t* out) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases a letter and leaves a digit unchanged, so "0X" works like "0x".
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, s = s.substr(2);
    else if (c == 'o') base = 8, s = s.substr(2);
    else if (c == 'b') base = 2, s = s.substr(2);
    else base = 8, s = s.substr(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    // Tested before multiplying, because unsigned overflow would wrap around unnoticed.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // The negative side reaches one further: 2^63 is allowed after "-", but only 2^63 - 1 without
  // it.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

void FlagSet::String(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Flag::kString, p, def, def.empty(), help};
}

void FlagSet::Int(int64_t* p, const std::string& name, int64_t def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Flag::kInt, p, std::to_string(def), def == 0, help};
}

void FlagSet::Bool(bool* p, const std::string& name, bool def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Flag::kBool, p, def ? "true" : "false", !def, help};
}

bool FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Flag::kString:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Flag::kInt: {
      int64_t v;
      if (!ParseInt64(value, &v)) {
        error_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
        return false;
      }
      *static_cast<int64_t*>(f.target) = v;
      return true;
    }
    case Flag::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (const char* t : kTrue) {
        // The comma expression stores the value first and then returns true.
        if (value == t) return *static_cast<bool*>(f.target) = true, true;
      }
      for (const char* t : kFalse) {
        if (value == t) return *static_cast<bool*>(f.target) = false, true;
      }
      error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
      return false;
    }
  }
  return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first argument that is not a flag ends parsing; a lone "-" counts as such and stays in
    // rest_.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return ParseResult::Error;
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a registered "help" or "h" flag takes precedence.
      if (name == "help" || name == "h") return ParseResult::Help;
      error_ = "flag provided but not defined: -" + name;
      return ParseResult::Error;
    }
    Flag& f = it->second;
    if (f.kind == Flag::kBool) {
      // A bool never consumes the next argument: "-v false" sets v to true and leaves "false" in
      // rest_. Turning it off needs "-v=false".
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return ParseResult::Error;
      }
      // Taken whatever it looks like, so "-n -5" passes "-5" as the value.
      value = args[++i];
    }
    if (!set(f, name, value)) return ParseResult::Error;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult::Ok;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Flag::kString) out += " string";
    if (f.kind == Flag::kInt) out += " int";
    out += "\n    \t" + f.help;
    // Empty, 0 and false defaults are not printed.
    if (!f.def_is_zero) {
      if (f.kind == Flag::kString) {
        out += " (default " + Quote(f.def_text) + ")";
      } else {
        out += " (default " + f.def_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace base

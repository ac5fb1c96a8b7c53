// Command-line flags in the manner both programs use: "-name value", "-name=value", two dashes
// allowed, a boolean flag alone means true, parsing stops at the first argument that is not a
// flag or after "--". Usage lists the flags in alphabetical order:
//   "  -name type\n    \thelp text (default \"value\")\n"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  enum class ParseResult { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointed-to values receive the defaults now and the parsed values in Parse; they must
  // outlive the FlagSet.
  void String(std::string* p, const std::string& name, const std::string& def, const std::string& help);
  void Int(int64_t* p, const std::string& name, int64_t def, const std::string& help);
  void Bool(bool* p, const std::string& name, bool def, const std::string& help);

  // Parses `args` (without the program name). On Error, `error()` holds the one-line
  // complaint ("flag provided but not defined: -x"); on Help, -h or -help was given.
  ParseResult Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // The list of flags, as described at the top.
  std::string Defaults() const;

 private:
  struct Flag {
    enum Kind { kString, kInt, kBool } kind;
    void* target;
    std::string def_text;  // the default as text, for the usage list
    bool def_is_zero;
    std::string help;
  };
  bool set(Flag& f, const std::string& name, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name for the usage list
  std::vector<std::string> rest_;
  std::string error_;
};

// Parses an integer as the programs accept it: optional sign, decimal, or 0x/0o/0b/0 prefixed.
bool ParseInt64(const std::string& s, int64_t* out);

}  // namespace base

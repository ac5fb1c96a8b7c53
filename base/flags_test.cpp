#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Flags {
  std::string dir;
  int64_t port = 0;
  bool quiet = false;
  FlagSet fs{"prog"};
  Flags() {
    fs.String(&dir, "dir", "C:\\Users\\me", "folder");
    fs.Int(&port, "port", 0, "port number");
    fs.Bool(&quiet, "no-notify", false, "quiet");
  }
};

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int64_t port;
    bool quiet;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-port", "9000", "allow", "x"}, "C:\\Users\\me", 9000, false, {"allow", "x"}},
      {{"--port=9000"}, "C:\\Users\\me", 9000, false, {}},
      {{"-no-notify", "-dir", "/tmp/x"}, "/tmp/x", 0, true, {}},
      {{"-no-notify=false", "version"}, "C:\\Users\\me", 0, false, {"version"}},
      {{"allow", "10.0.0.1", "-port", "9000"}, "C:\\Users\\me", 0, false, {"allow", "10.0.0.1", "-port", "9000"}},
      {{"--", "-port"}, "C:\\Users\\me", 0, false, {"-port"}},
      {{"-port", "0x10"}, "C:\\Users\\me", 16, false, {}},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::ParseResult::Ok) << f.fs.error();
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.quiet, c.quiet);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSet, Refusals) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::ParseResult want;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::ParseResult::Error, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, FlagSet::ParseResult::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, FlagSet::ParseResult::Error, "flag needs an argument: -port"},
      {{"-no-notify=maybe"}, FlagSet::ParseResult::Error, "invalid boolean value \"maybe\" for -no-notify: parse error"},
      {{"---x"}, FlagSet::ParseResult::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::ParseResult::Help, ""},
      {{"-help"}, FlagSet::ParseResult::Help, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    EXPECT_EQ(f.fs.Parse(c.args), c.want);
    EXPECT_EQ(f.fs.error(), c.error);
  }
}

TEST(FlagSet, DefaultsListInNameOrder) {
  Flags f;
  EXPECT_EQ(f.fs.Defaults(),
            "  -dir string\n    \tfolder (default \"C:\\\\Users\\\\me\")\n"
            "  -no-notify\n    \tquiet\n"
            "  -port int\n    \tport number\n");
}

}  // namespace
}  // namespace base

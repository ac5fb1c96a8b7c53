// The hidden-field finders against a table of answer pages, and against large pages built to
// make a careless search slow.

#include "server/openplc/openplc_page.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace server {
namespace {

using std::nullopt;
using opt = std::optional<std::string>;

TEST(OpenPLCPage, FindsEachFieldInATableOfPages) {
  struct tc {
    std::string name, page;
    opt file, epoch, csrf;
  };
  const std::vector<tc> cases = {
      {"the runtime's own upload page",
       "<input type='hidden' value='802913.st' id='prog_file' name='prog_file'/>"
       "<input type='hidden' value='1700000123' id='epoch_time' name='epoch_time'/>"
       "<input type='hidden' value='IjNk.Zx-9_a' name='csrf_token'/>",
       "802913.st", "1700000123", "IjNk.Zx-9_a"},
      {"key before value, double quotes",
       R"(<input id="prog_file" type="hidden" value="a.st"><input name="epoch_time" value="42">)"
       R"(<input id="csrf_token" name="csrf_token" type="hidden" value="tok">)",
       "a.st", "42", "tok"},
      {"quotes of both kinds in one attribute",
       R"(<input value='b.st" name="prog_file'><input name='epoch_time" value="7'><input value="t' name='csrf_token">)",
       "b.st", "7", "t"},
      {"letter case of names, key words and the ending",
       R"(<INPUT VALUE="Main Prog.ST" ID='PROG_FILE'><input Value='9' NAME="Epoch_Time"><input VALUE='T' Name='CSRF_TOKEN'>)",
       "Main Prog.ST", "9", "T"},
      {"the first pair in the page wins",
       "<input value='1.st' id='prog_file'><input id='prog_file' value='2.st'>"
       "<input value='1' id='epoch_time'><input value='2' id='epoch_time'>"
       "<input value='one' name='csrf_token'><input value='two' name='csrf_token'>",
       "1.st", "1", "one"},
      {"an earlier key-first pair beats a later value-first one",
       "<input id='prog_file' value='k.st'><input value='v.st' id='prog_file'>",
       "k.st", nullopt, nullopt},
      {"after the key, the last value before the tag ends counts",
       "<input name='prog_file' value='a.st' value='b.st' value='c.txt'><input name='epoch_time' value='1' value='2'>",
       "b.st", "2", nullopt},
      {"a pair never spans two tags",
       "<input value='a.st'><input id='prog_file'><input name='epoch_time'><input value='5'>",
       nullopt, nullopt, nullopt},
      {"a value's text may hold \">\"", "<input id='prog_file' value='dir>x.st'>", "dir>x.st", nullopt, nullopt},
      {"values that do not fit",
       "<input value='notes.txt' id='prog_file'><input value='.st' id='prog_file'><input value='12ab' id='epoch_time'>"
       "<input value='' id='epoch_time'><input value='-1' name='epoch_time'>",
       nullopt, nullopt, nullopt},
      {"almost the syntax",
       "<input value= 'a.st' id='prog_file'><input value='a.st' id=prog_file><input value='a.st' id='prog_files'>"
       "<input value='a.st' class='prog_file'><input value='a.st' id='prog_file><input value='3' id= 'epoch_time'>"
       "<input value='t' id='csrf_token'>",
       nullopt, nullopt, nullopt},
      {"an empty token is still a match", "<input name='csrf_token' value=''>", nullopt, nullopt, ""},
      {"a page without any form", "<p>upload failed</p>", nullopt, nullopt, nullopt},
      {"an empty page", "", nullopt, nullopt, nullopt},
      {"a page cut inside the pair", "<input value='a.st' id='prog_fi", nullopt, nullopt, nullopt},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchProgFile(c.page), c.file);
    EXPECT_EQ(matchEpochTime(c.page), c.epoch);
    EXPECT_EQ(matchCsrfToken(c.page), c.csrf);
  }
}

TEST(OpenPLCPage, ReadsAMebibytePageQuickly) {
  const size_t mib = 1 << 20;
  auto fill = [&](std::string unit, std::string last = "") {
    std::string page;
    page.reserve(mib + unit.size() + last.size());
    while (page.size() + unit.size() + last.size() <= mib) page += unit;
    return page + last;
  };
  struct tc {
    std::string name, page;
    opt file;
  };
  const std::vector<tc> cases = {
      {"many values, no key, no tag end", fill("value='a.st' "), nullopt},
      {"many keys, no value, no tag end", fill("id='prog_file' value='x' "), nullopt},
      {"keys and values of the other field", fill("value='1' id='epoch_time' "), nullopt},
      {"the field after a mebibyte of filler",
       fill("<p value='a.st'>", "<input type='hidden' value='last.st' id='prog_file'>"), "last.st"},
      {"one tag of a mebibyte", "<input id='prog_file' " + fill("value='a.st' ", ">"), "a.st"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(matchProgFile(c.page), c.file);
    EXPECT_EQ(matchEpochTime(c.page), c.name.starts_with("keys and") ? opt("1") : nullopt);
    EXPECT_EQ(matchCsrfToken(c.page), nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace server

#include "base/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace base {
namespace {

TEST(Logger, PrefixAndLineEnd) {
  std::vector<std::string> a, b;
  Logger log({[&](std::string_view l) { a.emplace_back(l); }, [&](std::string_view l) { b.emplace_back(l); }});
  log.Log("hello");
  log.Log("already ended\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::regex_match(a[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n)"))) << a[0];
  EXPECT_TRUE(a[1].ends_with(" already ended\n"));
  EXPECT_EQ(a[1].find("\n\n"), std::string::npos);
}

TEST(Logger, EntriesFromManyThreadsStayWhole) {
  std::string all;
  Logger log({[&](std::string_view l) { all.append(l); }});
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Logf("thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  size_t lines = 0;
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+ x{50})");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(pos, nl - pos), line));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace base

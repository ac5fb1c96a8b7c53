#include "base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "base/files.h"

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

// A logger whose summing clock the test moves by hand; lines are kept without their prefix.
struct SummingFixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::string> lines;
  Logger log{{[this](std::string_view l) { lines.emplace_back(l.substr(Logger::Prefix().size())); }},
             [this] { return now; }};

  void pass(std::chrono::seconds d) { now += d; }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(LoggerSums, RepeatsOfAKindAreCountedAndWrittenOnceAMinute) {
  using std::chrono::seconds;
  SummingFixture f;
  f.log.LogSummed("origin:a", "refused a");
  for (int i = 0; i < 1000; ++i) f.log.LogSummed("origin:a", "refused a " + std::to_string(i));
  // Another kind is not hidden by the first one's flood, and plain lines go through.
  f.log.LogSummed("host", "refused host");
  f.log.Log("plain");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused a\n", "refused host\n", "plain\n"}));

  f.pass(seconds(59));
  f.log.LogSummed("origin:a", "refused a x");
  EXPECT_TRUE(f.take().empty());

  // The minute is over: the next line of any sort writes the counts first, with the latest text.
  f.pass(seconds(1));
  f.log.Log("later");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused a x (1001 more like this in the last minute)\n", "later\n"}));

  // The flood goes on: counted again for a minute, then summed without any other line, by the
  // periodic flush.
  f.pass(seconds(10));
  for (int i = 0; i < 5; ++i) f.log.LogSummed("origin:a", "refused a y");
  f.log.FlushSums();
  EXPECT_TRUE(f.take().empty());
  f.pass(seconds(50));
  f.log.FlushSums();
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused a y (5 more like this in the last minute)\n"}));

  // A kind that stayed quiet for a whole minute starts afresh: its next line is written at once.
  f.pass(seconds(61));
  f.log.FlushSums();
  EXPECT_TRUE(f.take().empty());
  f.log.LogSummed("origin:a", "refused a again");
  f.log.LogSummed("host", "refused host again");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused a again\n", "refused host again\n"}));

  // On the way out, the counts of the minute under way are written as well.
  f.log.LogSummed("host", "refused host last");
  f.log.FlushSums(true);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused host last (1 more like this in the last minute)\n"}));
}

TEST(LoggerSums, EverNewKindsShareOneCountPastTheLimit) {
  SummingFixture f;
  for (size_t i = 0; i < Logger::kMaxKinds + 500; ++i) {
    f.log.LogSummed("origin:" + std::to_string(i), "refused " + std::to_string(i));
  }
  std::vector<std::string> lines = f.take();
  ASSERT_EQ(lines.size(), Logger::kMaxKinds);
  EXPECT_EQ(lines.back(), "refused " + std::to_string(Logger::kMaxKinds - 1) + "\n");
  f.pass(Logger::kSumPeriod);
  f.log.FlushSums();
  EXPECT_EQ(f.take(), (std::vector<std::string>{"500 more lines of other kinds in the last minute; the latest: refused " +
                                                std::to_string(Logger::kMaxKinds + 499) + "\n"}));
  // All quiet for another minute: every kind is forgotten, and new ones are written again.
  f.pass(Logger::kSumPeriod);
  f.log.FlushSums();
  f.log.LogSummed("origin:new", "refused new");
  EXPECT_EQ(f.take(), (std::vector<std::string>{"refused new\n"}));
}

TEST(LoggerSums, NothingIsLostBetweenThreads) {
  std::mutex mu;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::string> lines;
  Logger log({[&](std::string_view l) { lines.emplace_back(l.substr(Logger::Prefix().size())); }}, [&] {
    std::scoped_lock lock(mu);
    return now;
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        log.LogSummed(t % 2 ? "odd" : "even", "refused");
        if (t == 0 && i % 100 == 0) {
          std::scoped_lock lock(mu);
          now += std::chrono::seconds(1);
        }
        if (t == 1) log.FlushSums();
      }
    });
  }
  for (auto& t : ts) t.join();
  {
    std::scoped_lock lock(mu);
    now += Logger::kSumPeriod;
  }
  log.FlushSums();
  // Each kind: the first line written, every other one in its count.
  uint64_t total = 0;
  std::regex summed(R"(refused \((\d+) more like this in the last minute\)\n)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (l == "refused\n") {
      ++total;
    } else {
      ASSERT_TRUE(std::regex_match(l, m, summed)) << l;
      total += std::stoull(m[1]);
    }
  }
  EXPECT_EQ(total, 8u * 500u);
  EXPECT_EQ(lines.size(), 4u);
}

// A folder of its own under the system's temporary folder, removed afterwards.
struct ScratchDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("cv-logger-" + std::to_string(std::random_device{}()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

std::string contentOf(const std::string& path) { return ReadWholeFile(path).value().value_or(""); }

TEST(LoggerFile, RotatesBySizeWhileRunning) {
  ScratchDir dir;
  const std::string log = dir.file("voza.log");
  // Begun from a file left by an earlier run: its size counts.
  ASSERT_TRUE(WriteWholeFile(log, std::string(900, 'z') + "\n").has_value());
  auto sink = Logger::RotatingFileSink(log, 1000);
  ASSERT_TRUE(sink);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    sink(line);
    all += line;
    EXPECT_LE(*FileSize(log), 1000u + line.size()) << i;
  }
  // The last lines are in the file and the one before it, whole and in order; older ones went.
  const std::string old = contentOf(log + ".old"), now = contentOf(log);
  EXPECT_FALSE(old.empty());
  EXPECT_TRUE(all.ends_with(old + now));
  EXPECT_GT(old.size(), 1000u);
  EXPECT_LE(old.size(), 1000u + 49u);
  EXPECT_EQ(old.find('z'), std::string::npos);
  // One old generation only.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(LoggerFile, AFileOfExactlyTheLimitTakesOneMoreLine) {
  ScratchDir dir;
  const std::string log = dir.file("voza.log");
  const std::string full(1000, 'z');
  ASSERT_TRUE(WriteWholeFile(log, full).has_value());
  auto sink = Logger::RotatingFileSink(log, 1000);
  ASSERT_TRUE(sink);
  sink("first\n");
  EXPECT_EQ(contentOf(log), full + "first\n");
  EXPECT_FALSE(FileSize(log + ".old"));
  sink("second\n");
  EXPECT_EQ(contentOf(log + ".old"), full + "first\n");
  EXPECT_EQ(contentOf(log), "second\n");
}

TEST(LoggerFile, NoSinkWhereTheFileCannotBeOpened) {
  ScratchDir dir;
  EXPECT_FALSE(Logger::RotatingFileSink(dir.file("missing/voza.log"), 1000));
}

}  // namespace
}  // namespace base

// The pairing-code display and the desktop notice, without a running bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvane-voza/code_display.h"
#include "cmd/corvane-voza/notify.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(CodeDisplayTest, BoxAndNoticeText) {
  const std::string box = voza::CodeBox("123456", "app.corvane.com");
  EXPECT_EQ(box,
            "\n"
            "  +------------------------------------------+\n"
            "  |  Corvane Voza pairing code:  123 456     |\n"
            "  +------------------------------------------+\n"
            "  Type it in Corvane (app.corvane.com). It expires in 5 minutes.\n"
            "\n");
  // The box is closed: its three lines are equally wide, the borders one above the other.
  std::vector<std::string> lines;
  for (size_t at = 1, nl; (nl = box.find('\n', at)) != std::string::npos && lines.size() < 3; at = nl + 1) {
    lines.push_back(box.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.size(), lines[0].size()) << line;
    EXPECT_EQ(line.find_first_of("+|"), 2u) << line;
    EXPECT_EQ(line.find_last_of("+|"), line.size() - 1) << line;
  }
  EXPECT_EQ(voza::CodeNotice("042917", "localhost:5173"),
            "Pairing code: 042 917\nType it in Corvane (localhost:5173). It expires in 5 minutes.");
}

TEST(CodeDisplayTest, HookPrintsBoxAndNotifiesUnlessSwitchedOff) {
  struct Case {
    std::string name;
    bool noNotify;
    std::string origin;
    std::string site;  // as shown
  };
  const std::vector<Case> cases = {
      {"https origin shortened", false, "https://app.corvane.com", "app.corvane.com"},
      {"http origin shortened", false, "http://localhost:5173", "localhost:5173"},
      {"other text kept", false, "HTTPS://Example.test", "HTTPS://Example.test"},
      {"no-notify prints only", true, "https://app.corvane.com", "app.corvane.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::vector<std::pair<std::string, std::string>> notices;
    auto hook = voza::CodeDisplay(c.noNotify, out, [&](std::string title, std::string text) {
      notices.emplace_back(std::move(title), std::move(text));
    });
    hook("654321", c.origin);
    EXPECT_EQ(readAll(out), voza::CodeBox("654321", c.site));
    if (c.noNotify) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].first, "Corvane Voza");
      EXPECT_EQ(notices[0].second, "Pairing code: 654 321\nType it in Corvane (" + c.site + "). It expires in 5 minutes.");
    }
    std::fclose(out);
  }
}

// A console whose clock the test moves; its output split into lines.
struct ConsoleFixture {
  std::FILE* out = std::tmpfile();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  voza::CodeConsole console{out, [this] { return now; }};
  ~ConsoleFixture() { std::fclose(out); }

  std::vector<std::string> lines() {
    std::string all = readAll(out);
    std::fseek(out, 0, SEEK_END);
    std::vector<std::string> got;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      got.push_back(all.substr(start, nl - start));
    }
    return got;
  }
  void flood(int n) {
    for (int i = 0; i < n; ++i) console.Line("refused a connection " + std::to_string(i) + "\n");
  }
};

// The greatest number of lines from any point of `lines` back to the code's box line.
size_t longestRunWithoutCode(const std::vector<std::string>& lines, const std::string& shown) {
  size_t run = 0, longest = 0;
  for (const std::string& l : lines) {
    run = l.find(shown) != std::string::npos ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(CodeConsoleTest, FloodNeverScrollsAnOpenCodeAway) {
  ConsoleFixture f;
  f.console.Line("before\n");
  f.console.ShowCode("123456", "app.corvane.com");
  f.flood(1000);
  std::vector<std::string> lines = f.lines();
  ASSERT_EQ(lines[0], "before");
  // Between two code lines: the rest of one box, at most kReshowAfter log lines, the top of the next.
  EXPECT_LE(longestRunWithoutCode(lines, "123 456"), 5u + voza::CodeConsole::kReshowAfter);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Type it in Corvane (app.corvane.com). It expires in 5 minutes."), 1);
  EXPECT_GE(std::count(lines.begin(), lines.end(),
                       "  Type it in Corvane (app.corvane.com). It expires in less than 5 minutes."),
            1000 / voza::CodeConsole::kReshowAfter);

  // A few lines do not repeat the box.
  ConsoleFixture quiet;
  quiet.console.ShowCode("123456", "app.corvane.com");
  quiet.flood(voza::CodeConsole::kReshowAfter - 1);
  std::vector<std::string> want = {"",
                                    "  +------------------------------------------+",
                                    "  |  Corvane Voza pairing code:  123 456     |",
                                    "  +------------------------------------------+",
                                    "  Type it in Corvane (app.corvane.com). It expires in 5 minutes.",
                                    ""};
  for (int i = 0; i < voza::CodeConsole::kReshowAfter - 1; ++i) want.push_back("refused a connection " + std::to_string(i));
  EXPECT_EQ(quiet.lines(), want);
}

TEST(CodeConsoleTest, BoxShownAgainOnlyWhileTheCodeIsOpen) {
  struct Case {
    std::string name;
    std::chrono::seconds after;  // time passed before the flood
    bool gone;                   // the code was used up
    std::string shownAgain;      // the expiry sentence of the box shown again, or "" for none
  };
  const std::vector<Case> cases = {
      {"fresh", std::chrono::seconds(0), false, "It expires in less than 5 minutes."},
      {"three minutes on", std::chrono::seconds(181), false, "It expires in less than 2 minutes."},
      {"last seconds", std::chrono::seconds(299), false, "It expires in less than a minute."},
      {"expired", std::chrono::seconds(300), false, ""},
      {"used up", std::chrono::seconds(0), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleFixture f;
    f.console.ShowCode("654321", "localhost:5173");
    f.now += c.after;
    if (c.gone) f.console.CodeGone();
    f.flood(100);
    std::vector<std::string> lines = f.lines();
    const auto boxes = std::count(lines.begin(), lines.end(), "  |  Corvane Voza pairing code:  654 321     |");
    if (c.shownAgain.empty()) {
      EXPECT_EQ(boxes, 1);
    } else {
      EXPECT_EQ(boxes, 1 + 100 / voza::CodeConsole::kReshowAfter);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "  Type it in Corvane (localhost:5173). " + c.shownAgain),
                lines.end());
    }
  }
  // A newer code takes the place of the older one.
  ConsoleFixture f;
  f.console.ShowCode("111111", "a.test");
  f.console.ShowCode("222222", "b.test");
  f.flood(100);
  std::vector<std::string> lines = f.lines();
  EXPECT_EQ(longestRunWithoutCode(lines, "222 222"), 5u + voza::CodeConsole::kReshowAfter);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  |  Corvane Voza pairing code:  111 111     |"), 1);
}

// Waits until the stand-in library has written `lines` lines; returns them.
std::vector<std::string> waitForNotices(const std::string& path, size_t lines) {
  std::vector<std::string> got;
  for (int i = 0; i < 2000; ++i) {
    got.clear();
    std::string all = testsupport::ReadFile(path);
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      got.push_back(all.substr(start, nl - start));
    }
    if (got.size() >= lines) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// The real loader and caller of the notification library, against a stand-in library that
// records each notice and can be made slow.
TEST(NotifyTest, ShowsThroughLibraryWithoutBlockingCaller) {
  testsupport::TempDir tmp;
  const std::string out = tmp.file("notices");
  const std::string hold = tmp.file("release");
  ::setenv("CV_FAKE_NOTIFY_OUT", out.c_str(), 1);
  ::setenv("CV_FAKE_NOTIFY_HOLD", hold.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);

  // A missing library is no error and does not disturb later notices.
  voza::notifyWith(tmp.file("missing/libnotify.so.4"), "Corvane Voza", "never shown");
  // The stand-in holds every notice until `hold` exists: the caller must be back long before.
  voza::notifyWith(CV_FAKE_LIBNOTIFY, "Corvane Voza", "Pairing code: 123 456\nType it in Corvane (a<b&c>).");
  testsupport::WriteFile(hold, "");

  std::vector<std::string> got = waitForNotices(out, 2);
  ASSERT_EQ(got.size(), 2u) << "a notice is a summary line and a body line";
  EXPECT_EQ(got[0], "Corvane Voza|Pairing code: 123 456");
  // The body is markup to the notification daemon: the text is passed escaped.
  EXPECT_EQ(got[1], "Type it in Corvane (a&lt;b&amp;c&gt;).|released");
}

}  // namespace

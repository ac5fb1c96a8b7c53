#include "server/access/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::string;

const string kWrong = "wrong code. Type the 6 digits Corvane Voza shows";
const string kVoided = "wrong code too many times. Ask for a new code";
const string kExpired = "the code has expired. Ask for a new code";
const string kBlocked = "too many wrong codes. Wait a minute and try again";
const string kWait = "wait a moment before asking for a new code";

string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool isLowerHex(const string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A temporary settings folder, a hand-moved monotonic clock, a fixed wall clock and a chosen
// time zone.
class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cv-pairing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "settings" / "pairings.json";
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    setTZ("UTC0");
    wall_ = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + 123400us;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  void setTZ(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  std::unique_ptr<pairing> load(const fs::path& p) {
    std::unique_ptr<pairing> s = loadPairing(p.string());
    s->now = [this] { return now_; };
    s->wallNow = [this] { return wall_; };
    return s;
  }
  std::unique_ptr<pairing> load() { return load(path_); }

  // Pairs `origin` from scratch and returns the token.
  string pair(pairing& s, const string& origin) {
    now_ += 10s;
    base::Result<string> code = s.begin(origin);
    EXPECT_TRUE(code.has_value()) << (code ? "" : code.error().message());
    if (!code) return "";
    base::Result<string> token = s.finish(origin, *code);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().message());
    return token.value_or("");
  }

  // A code that is certainly not `code`.
  static string other(const string& code) { return code == "111111" ? "222222" : "111111"; }

  fs::path dir_, path_;
  net::TimePoint now_ = net::TimePoint(std::chrono::hours(1000));
  std::chrono::system_clock::time_point wall_;
  std::optional<string> oldTZ_;
};

std::function<base::Result<>(std::span<uint8_t>)> scriptedRandom(std::deque<uint32_t>* draws) {
  return [draws](std::span<uint8_t> buf) -> base::Result<> {
    if (draws->empty()) return base::Err("no entropy");
    uint32_t v = draws->front();
    draws->pop_front();
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(v >> (8 * (3 - i % 4)));
    return {};
  };
}

TEST_F(PairingTest, CodesAreSixDigitsDrawnWithoutBias) {
  // 2^32 is not a multiple of 1,000,000: draws from 4,294,000,000 up are drawn again.
  struct Case {
    std::deque<uint32_t> draws;
    string code;
  } cases[] = {
      {{0}, "000000"},
      {{42}, "000042"},
      {{999999}, "999999"},
      {{1000000}, "000000"},
      {{4293999999u}, "999999"},
      {{4294000000u, 7}, "000007"},
      {{0xffffffffu, 0xfffffffeu, 123456}, "123456"},
  };
  for (auto& c : cases) {
    auto s = load();
    s->random = scriptedRandom(&c.draws);
    base::Result<string> code = s->begin("http://localhost:5173");
    ASSERT_TRUE(code.has_value()) << c.code;
    EXPECT_EQ(*code, c.code);
    EXPECT_TRUE(c.draws.empty()) << c.code;
  }

  // The real source: always six digits.
  auto s = load();
  for (int i = 0; i < 200; i++) {
    now_ += 2s;
    base::Result<string> code = s->begin("http://localhost:5173");
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    for (char c : *code) ASSERT_TRUE(c >= '0' && c <= '9') << *code;
  }
}

TEST_F(PairingTest, RandomSourceFailures) {
  const string origin = "http://localhost:5173";
  // begin: the source's error, and nothing changes (no code, no spacing started).
  {
    auto s = load();
    std::deque<uint32_t> none;
    s->random = scriptedRandom(&none);
    base::Result<string> code = s->begin(origin);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().message(), "no entropy");
    EXPECT_EQ(s->finish(origin, "000000").error().message(), kExpired);
    std::deque<uint32_t> one = {5};
    s->random = scriptedRandom(&one);
    EXPECT_EQ(s->begin(origin).value_or(""), "000005");  // not refused as too soon
  }
  // A source that never gives a usable number fails instead of spinning.
  {
    auto s = load();
    s->random = [](std::span<uint8_t> b) -> base::Result<> {
      std::fill(b.begin(), b.end(), uint8_t{0xff});
      return {};
    };
    EXPECT_FALSE(s->begin(origin).has_value());
  }
  // finish: after a match the code is used up even when no token can be made.
  {
    auto s = load();
    std::deque<uint32_t> draws = {314159};
    s->random = scriptedRandom(&draws);
    ASSERT_EQ(s->begin(origin).value_or(""), "314159");
    base::Result<string> token = s->finish(origin, "314159");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().message(), "no entropy");
    EXPECT_FALSE(s->paired(origin));
    EXPECT_EQ(s->finish(origin, "314159").error().message(), kExpired);
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(PairingTest, CodeSpacingAndLifetime) {
  const string a = "https://app.example", b = "http://localhost:5173";
  auto s = load();
  base::Result<string> first = s->begin(a);
  ASSERT_TRUE(first.has_value());

  now_ += 1999ms;
  base::Result<string> second = s->begin(a);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kWait);
  second = s->begin(b);  // spacing holds across origins too
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kWait);

  // The first code is still the one, and only for its own origin.
  EXPECT_EQ(s->finish(b, *first).error().message(), kExpired);
  EXPECT_TRUE(s->finish(a, *first).has_value());

  // Valid through 5:00, expired at 5:01; an expired entry is not a wrong entry.
  now_ += 2s;
  base::Result<string> code = s->begin(a);
  ASSERT_TRUE(code.has_value());
  now_ += 5min;
  EXPECT_TRUE(s->finish(a, *code).has_value());

  now_ += 2s;
  code = s->begin(a);
  ASSERT_TRUE(code.has_value());
  now_ += 5min + 1s;
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(s->finish(a, *code).error().message(), kExpired);
    EXPECT_EQ(s->finish(a, other(*code)).error().message(), kExpired);
  }
  // Had those counted as wrong entries, this one would be blocked.
  now_ += 2s;
  code = s->begin(a);
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(s->finish(a, *code).has_value());
}

TEST_F(PairingTest, WhatCountsAsTheCode) {
  const string origin = "http://localhost:5173";
  struct Case {
    string entered;  // "C" stands for the code
    bool match;
  } cases[] = {
      {"C", true},
      {"  C\t\n", true},
      {"\xc2\xa0" "C" "\xe3\x80\x80", true},  // Unicode white space
      {"C ", true},
      {"C C", false},
      // Blanks inside, as the console shows the code or as a person types it.
      {"123 456", true},
      {" 12 34 56 ", true},
      {"123\t456", true},
      {"123\xc2\xa0" "456", true},
      {"1 2 3 4 5", false},
      {"", false},
      {"C0", false},
      {"0C", false},
      {"\"C\"", false},
      {string("C\0", 2), false},
  };
  for (const auto& c : cases) {
    auto s = load();
    now_ += 10s;
    std::deque<uint32_t> draws = {123456};
    s->random = scriptedRandom(&draws);
    ASSERT_EQ(s->begin(origin).value_or(""), "123456");
    string entered;
    for (char ch : c.entered) {
      if (ch == 'C') {
        entered += "123456";
      } else {
        entered.push_back(ch);
      }
    }
    s->random = [](std::span<uint8_t> b) -> base::Result<> {
      std::fill(b.begin(), b.end(), uint8_t{0xab});
      return {};
    };
    base::Result<string> token = s->finish(origin, entered);
    ASSERT_EQ(token.has_value(), c.match) << base::Quote(entered);
    if (!c.match) {
      EXPECT_EQ(token.error().message(), kWrong) << base::Quote(entered);
    }
  }
  // A five-digit or seven-digit entry is a wrong code, blanks or not.
  for (const string& entered : {string("12345"), string("123 45"), string("1234567"), string("123 4567")}) {
    auto s = load();
    now_ += 10s;
    std::deque<uint32_t> draws = {123456};
    s->random = scriptedRandom(&draws);
    ASSERT_EQ(s->begin(origin).value_or(""), "123456");
    EXPECT_EQ(s->finish(origin, entered).error().message(), kWrong) << entered;
  }
}

// A page that asks again (a second press, a reload) gets a new code; the one it had is then
// expired, not wrong, and typing it costs no try of the new code nor of the minute.
TEST_F(PairingTest, ReplacedCodeIsExpiredNotWrong) {
  const string a = "https://app.example", b = "http://localhost:5173";
  struct Step {
    char op;  // 'b': begin (the code drawn is `text`), 'f': finish with `text`
    string origin, text;
    string want;  // finish: the error, "" for a token
    int times = 1;
  };
  struct Case {
    string name;
    std::vector<Step> steps;
  } cases[] = {
      {"the code a newer one replaced",
       {{'b', a, "111111"}, {'b', a, "222222"}, {'f', a, "111111", kExpired}, {'f', a, "222222", ""}}},
      {"every earlier code of the same site",
       {{'b', a, "111111"},
        {'b', a, "222222"},
        {'b', a, "333333"},
        {'f', a, "222222", kExpired},
        {'f', a, "111111", kExpired},
        {'f', a, "333333", ""}}},
      {"not a try of the new code",
       {{'b', a, "111111"},
        {'b', a, "222222"},
        {'f', a, "111111", kExpired, 6},
        {'f', a, "999999", kWrong, 4},
        {'f', a, "222222", ""}}},
      {"not a wrong entry of the minute",
       {{'b', a, "111111"},
        {'b', a, "222222"},
        {'f', a, "111111", kExpired, 12},
        {'f', a, "999999", kWrong},
        {'f', a, "222222", ""}}},
      {"a code replaced for another site is wrong there",
       {{'b', a, "111111"},
        {'b', b, "222222"},
        {'f', a, "111111", kExpired},
        {'f', b, "111111", kWrong},
        {'f', b, "222222", ""}}},
      {"a voided code stays void",
       {{'b', a, "111111"},
        {'b', a, "222222"},
        {'f', a, "999999", kWrong, 4},
        {'f', a, "999999", kVoided},
        {'f', a, "111111", kExpired},
        {'f', a, "222222", kExpired}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = load();
    std::deque<uint32_t> draws;
    s->random = scriptedRandom(&draws);
    for (const Step& st : c.steps) {
      SCOPED_TRACE(string(1, st.op) + " " + st.origin + " " + st.text);
      if (st.op == 'b') {
        now_ += 2s;
        draws = {static_cast<uint32_t>(std::stoul(st.text))};
        ASSERT_EQ(s->begin(st.origin).value_or("none"), st.text);
        continue;
      }
      for (int i = 0; i < st.times; i++) {
        draws = {0xabababab};  // the token's bytes
        base::Result<string> token = s->finish(st.origin, st.text);
        if (st.want.empty()) {
          EXPECT_TRUE(token.has_value()) << token.error().message();
        } else {
          ASSERT_FALSE(token.has_value());
          EXPECT_EQ(token.error().message(), st.want);
        }
      }
    }
  }
}

TEST_F(PairingTest, WrongEntriesPerCodeAndPerMinute) {
  const string a = "https://app.example", b = "http://localhost:5173";
  auto s = load();
  // Four wrong entries leave the code usable.
  base::Result<string> code = s->begin(a);
  ASSERT_TRUE(code.has_value());
  for (int i = 0; i < 4; i++) EXPECT_EQ(s->finish(a, other(*code)).error().message(), kWrong);
  EXPECT_TRUE(s->finish(a, *code).has_value());  // 4 wrong entries so far in the window

  // The fifth voids it.
  now_ += 2s;
  code = s->begin(a);
  ASSERT_TRUE(code.has_value());
  for (int i = 0; i < 4; i++) EXPECT_EQ(s->finish(a, other(*code)).error().message(), kWrong);
  EXPECT_EQ(s->finish(a, other(*code)).error().message(), kVoided);  // 9 in the window
  EXPECT_EQ(s->finish(a, *code).error().message(), kExpired);

  // A new code resets the per-code count but not the window: the 10th wrong entry, made
  // against the new code by another origin, blocks every entry, the right code included.
  now_ += 2s;
  code = s->begin(b);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(s->finish(b, other(*code)).error().message(), kWrong);
  EXPECT_EQ(s->finish(b, *code).error().message(), kBlocked);
  EXPECT_EQ(s->finish(a, *code).error().message(), kBlocked);
}

TEST_F(PairingTest, BlockLiftsWhenTheOldestWrongEntryIsAMinuteOld) {
  const string origin = "http://localhost:5173";
  auto s = load();
  const net::TimePoint start = now_;
  // Ten wrong entries one second apart, over two codes.
  base::Result<string> code = s->begin(origin);
  ASSERT_TRUE(code.has_value());
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(s->finish(origin, other(*code)).error().message().starts_with("wrong code"));
    now_ += 1s;
  }
  code = s->begin(origin);
  ASSERT_TRUE(code.has_value());
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(s->finish(origin, other(*code)).error().message().starts_with("wrong code"));
    now_ += 1s;
  }
  code = s->begin(origin);  // 10 s after the first wrong entry
  ASSERT_TRUE(code.has_value());
  // Blocked entries are not counted: many of them do not extend the block.
  for (; now_ < start + 60s; now_ += 500ms) EXPECT_EQ(s->finish(origin, *code).error().message(), kBlocked);
  now_ = start + 60s - 1ns;
  EXPECT_EQ(s->finish(origin, *code).error().message(), kBlocked);
  now_ = start + 60s;
  EXPECT_TRUE(s->finish(origin, *code).has_value());
}

TEST_F(PairingTest, TokensAndChecks) {
  const string origin = "https://app.example";
  auto s = load();
  EXPECT_FALSE(s->paired(origin));
  EXPECT_FALSE(s->check(origin, string(64, 'a')));

  base::Result<string> code = s->begin(origin);
  ASSERT_TRUE(code.has_value());
  base::Result<string> token = s->finish(origin, *code);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  EXPECT_TRUE(isLowerHex(*token)) << *token;
  EXPECT_EQ(s->finish(origin, *code).error().message(), kExpired);  // used up
  EXPECT_TRUE(s->paired(origin));

  string upper = *token;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  struct Case {
    string origin, token;
    bool ok;
  } cases[] = {
      {origin, *token, true},
      {origin, upper, upper == *token},
      {origin, token->substr(0, 31), false},
      {origin, token->substr(0, 32), false},
      {origin, *token + "0", false},
      {origin, " " + *token, false},
      {origin, "", false},
      {origin, hashToken(*token), false},  // the stored hash is not a token
      {origin + "/", *token, false},
      {"https://APP.example", *token, false},
      {"http://localhost:5173", *token, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s->check(c.origin, c.token), c.ok) << c.origin << " " << c.token;

  // Pairing again replaces the record: the first token stops working.
  string second = pair(*s, origin);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, *token);
  EXPECT_FALSE(s->check(origin, *token));
  EXPECT_TRUE(s->check(origin, second));

  // The file holds the hash only.
  string file = readFile(path_);
  EXPECT_NE(file.find(hashToken(second)), string::npos);
  EXPECT_EQ(file.find(second), string::npos);
  EXPECT_EQ(file.find(hashToken(*token)), string::npos);
}

TEST(HashToken, Sha256InLowerCaseHex) {
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PairingTest, StoreFileIsByteExactAndReloadsIdentically) {
  auto s = load();
  EXPECT_FALSE(fs::exists(path_.parent_path()));
  string t1 = pair(*s, "https://b.example");
  string t2 = pair(*s, "http://localhost:5173");
  string t3 = pair(*s, "https://B.example");
  string t4 = pair(*s, "http://x<y>&z");
  wall_ = std::chrono::sys_days(std::chrono::year(2024) / 12 / 31) + 23h + 59min + 59s;
  string t5 = pair(*s, "http://127.0.0.1:3000");

  const string want = "{\n"
                      "  \"http://127.0.0.1:3000\": {\n"
                      "    \"hash\": \"" + hashToken(t5) + "\",\n"
                      "    \"created\": \"2024-12-31T23:59:59Z\"\n"
                      "  },\n"
                      "  \"http://localhost:5173\": {\n"
                      "    \"hash\": \"" + hashToken(t2) + "\",\n"
                      "    \"created\": \"2024-05-06T07:08:09.1234Z\"\n"
                      "  },\n"
                      "  \"http://x\\u003cy\\u003e\\u0026z\": {\n"
                      "    \"hash\": \"" + hashToken(t4) + "\",\n"
                      "    \"created\": \"2024-05-06T07:08:09.1234Z\"\n"
                      "  },\n"
                      "  \"https://B.example\": {\n"
                      "    \"hash\": \"" + hashToken(t3) + "\",\n"
                      "    \"created\": \"2024-05-06T07:08:09.1234Z\"\n"
                      "  },\n"
                      "  \"https://b.example\": {\n"
                      "    \"hash\": \"" + hashToken(t1) + "\",\n"
                      "    \"created\": \"2024-05-06T07:08:09.1234Z\"\n"
                      "  }\n"
                      "}";
  EXPECT_EQ(readFile(path_), want);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(path_.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));

  // Loaded again, every record is there and a save writes the same bytes.
  auto again = load();
  EXPECT_TRUE(again->check("https://b.example", t1));
  EXPECT_TRUE(again->check("http://x<y>&z", t4));
  EXPECT_TRUE(again->check("https://B.example", t3));
  EXPECT_FALSE(again->check("https://B.example", t1));
  again->forget("https://not-paired.example");
  EXPECT_EQ(readFile(path_), want);

  // Forgetting everything leaves an empty object.
  again->forget("");
  EXPECT_EQ(readFile(path_), "{}");
  EXPECT_FALSE(again->paired("https://b.example"));
}

TEST_F(PairingTest, CreatedIsLocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    int64_t nanos;
    string want;
  } cases[] = {
      {"UTC0", 0, "2024-05-06T07:08:09Z"},
      {"UTC0", 500000000, "2024-05-06T07:08:09.5Z"},
      {"UTC0", 1, "2024-05-06T07:08:09.000000001Z"},
      {"UTC0", 123456780, "2024-05-06T07:08:09.12345678Z"},
      {"XST-05:30", 0, "2024-05-06T12:38:09+05:30"},
      {"YST+03", 250000000, "2024-05-06T04:08:09.25-03:00"},
      {"ZST-14", 0, "2024-05-06T21:08:09+14:00"},
  };
  for (const auto& c : cases) {
    setTZ(c.tz);
    wall_ = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + std::chrono::nanoseconds(c.nanos);
    fs::remove(path_);
    auto s = load();
    pair(*s, "https://app.example");
    string file = readFile(path_);
    EXPECT_NE(file.find("\"created\": \"" + c.want + "\"\n"), string::npos) << c.tz << "\n" << file;
    // Read back in the same zone, the instant is kept exactly.
    string before = file;
    auto again = load();
    again->forget("other");
    EXPECT_EQ(readFile(path_), before) << c.tz;
  }
}

TEST_F(PairingTest, MalformedFilesLoadAsAnEmptyStore) {
  fs::create_directories(path_.parent_path());
  const string rec = R"({"hash": "abc", "created": "2024-05-06T07:08:09Z"})";
  struct Case {
    string content;
    std::vector<string> origins;  // what survives
  } cases[] = {
      {"", {}},
      {"null", {}},
      {"[]", {}},
      {"[" + rec + "]", {}},
      {"\"text\"", {}},
      {"42", {}},
      {"{", {}},
      {"{\"a\": " + rec, {}},
      {"{\"a\": " + rec + "} trailing", {}},
      {"{\"a\xff\": " + rec + "}", {}},  // not UTF-8
      {"{}", {}},
      {"{\"a\": " + rec + "}", {"a"}},
      // Within a good object, a member that is not a record is skipped; a bad date is kept as zero.
      {"{\"a\": " + rec + ", \"b\": 5, \"c\": null, \"d\": {\"hash\": 7}, \"e\": {\"created\": \"x\"}}", {"a"}},
      {R"({"a": {"hash": "abc", "created": "yesterday"}, "b": {"hash": "def"}})", {"a", "b"}},
      // Dates the system clock cannot hold are unreadable dates, not an overflow.
      {R"({"a": {"hash": "abc", "created": "1013-01-01T00:00:00Z"}, "b": {"hash": "def", "created": "9999-12-31T23:59:59.999999999-23:59"}})",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.content);
    auto s = load();
    for (const char* o : {"a", "b", "c", "d", "e"}) {
      bool want = std::find(c.origins.begin(), c.origins.end(), o) != c.origins.end();
      EXPECT_EQ(s->paired(o), want) << base::Quote(c.content) << " " << o;
    }
  }

  // A missing file, or a folder where the file should be, gives an empty store too.
  EXPECT_FALSE(load(dir_ / "missing" / "pairings.json")->paired("a"));
  fs::create_directories(dir_ / "isdir" / "pairings.json");
  EXPECT_FALSE(load(dir_ / "isdir" / "pairings.json")->paired("a"));

  // An empty store saves as {}.
  writeFile(path_, "null");
  ASSERT_TRUE(load()->forget(""));
  EXPECT_EQ(readFile(path_), "{}");
}

TEST_F(PairingTest, FailedSaveChangesNothingInMemory) {
  struct Case {
    string name;
    bool pairedBefore;   // the origin holds a record (and token) before the failed pairing
    bool fileForFolder;  // else: a folder where the temporary file goes
    string reason;
  };
  const std::vector<Case> cases = {
      {"folder cannot be made, new origin", false, true, "not a directory"},
      {"temporary file cannot be written, new origin", false, false, "is a directory"},
      {"temporary file cannot be written, paired again", true, false, "is a directory"},
  };
  const string origin = "https://app.example";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "settings");
    auto s = load();
    string before;
    if (c.pairedBefore) before = pair(*s, origin);
    // Made unwritable in ways that hold for root too.
    if (c.fileForFolder) {
      writeFile(dir_ / "settings", "not a folder");
    } else {
      fs::create_directories(path_.string() + ".tmp");
    }
    now_ += 10s;
    base::Result<string> code = s->begin(origin);
    ASSERT_TRUE(code.has_value());
    base::Result<string> token = s->finish(origin, *code);
    ASSERT_FALSE(token.has_value());
    // The page is told the reason without the path; the path is in the detail for the log.
    EXPECT_EQ(token.error().message(), "Corvane Voza cannot save its pairings: " + c.reason);
    const pairingSaveFailure* f = token.error().As<pairingSaveFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->detail.find(dir_.string() + "/settings"), string::npos) << f->detail;
    EXPECT_TRUE(f->detail.ends_with(": " + c.reason)) << f->detail;
    // Nothing changed in memory: the previous token still works, a new origin is not paired.
    EXPECT_EQ(s->paired(origin), c.pairedBefore);
    if (c.pairedBefore) EXPECT_TRUE(s->check(origin, before));
    // The code is used up all the same.
    EXPECT_EQ(s->finish(origin, *code).error().message(), kExpired);
    fs::remove_all(dir_ / "settings");
  }
}

TEST_F(PairingTest, ForgetThatCannotSaveStillForgets) {
  auto s = load();
  pair(*s, "http://localhost:5173");
  pair(*s, "https://app.example");
  fs::create_directories(path_.string() + ".tmp");
  base::Result<> r = s->forget("http://localhost:5173");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Corvane Voza cannot save its pairings: is a directory");
  EXPECT_FALSE(s->paired("http://localhost:5173"));  // the change in memory stands

  // Once the file can be written, the next save writes what memory holds.
  fs::remove_all(path_.string() + ".tmp");
  s->forget("https://nothing.example");
  auto again = load();
  EXPECT_TRUE(again->paired("https://app.example"));
  EXPECT_FALSE(again->paired("http://localhost:5173"));
}

TEST_F(PairingTest, FailedSavesLeaveThePreviousFileIntact) {
  auto s = load();
  string token = pair(*s, "https://app.example");
  ASSERT_FALSE(token.empty());
  const string saved = readFile(path_);
  const fs::path tmp = path_.string() + ".tmp";

  // A save that stopped after writing the temporary file (a crash before the rename): the
  // store reads the previous file, and the next save replaces the stale temporary file.
  writeFile(tmp, "{\"https://evil.example\": {\"hash\": \"x\"");
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  auto again = load();
  EXPECT_TRUE(again->check("https://app.example", token));
  EXPECT_FALSE(again->paired("https://evil.example"));
  again->forget("https://nothing.example");
  EXPECT_EQ(readFile(path_), saved);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  // The temporary file cannot be written: the error is returned and the old file stays.
  fs::create_directories(tmp / "x");
  now_ += 10s;
  base::Result<string> code = again->begin("http://localhost:5173");
  ASSERT_TRUE(code.has_value());
  base::Result<string> failed = again->finish("http://localhost:5173", *code);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().As<pairingSaveFailure>(), nullptr);
  EXPECT_NE(failed.error().As<pairingSaveFailure>()->detail.find(".tmp"), string::npos);
  EXPECT_EQ(readFile(path_), saved);
  fs::remove_all(tmp);

  // The rename fails (the store's name is taken by a folder): the error is returned, what
  // holds the name is untouched and no temporary file is left behind.
  const fs::path other = dir_ / "other" / "pairings.json";
  fs::create_directories(other / "keep");
  writeFile(other / "keep" / "data", "mine");
  auto third = load(other);
  now_ += 10s;
  code = third->begin("https://app.example");
  ASSERT_TRUE(code.has_value());
  failed = third->finish("https://app.example", *code);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().As<pairingSaveFailure>(), nullptr);
  EXPECT_TRUE(failed.error().As<pairingSaveFailure>()->detail.starts_with("rename ")) << failed.error().message();
  EXPECT_EQ(readFile(other / "keep" / "data"), "mine");
  EXPECT_FALSE(fs::exists(other.string() + ".tmp"));
}

TEST_F(PairingTest, RecordMemberNamesIgnoreLetterCase) {
  fs::create_directories(path_.parent_path());
  const string token(64, 'b');
  const string h = hashToken(token);
  const string date = R"("2024-05-06T07:08:09Z")";
  struct Case {
    string record;
    bool paired;
  } cases[] = {
      {R"({"Hash": ")" + h + R"(", "Created": )" + date + "}", true},
      {R"({"HASH": ")" + h + R"(", "cReAtEd": )" + date + "}", true},
      {R"({"hash": "stale", "Hash": ")" + h + R"("})", true},  // the later member wins
      {R"({"hash": ")" + h + R"(", "HASH": null})", true},     // null leaves it as it was
      {R"({"hash": ")" + h + R"(", "Hash": 5})", false},       // not a text: no record
      {R"({"hashes": ")" + h + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    writeFile(path_, R"({"https://app.example": )" + c.record + "}");
    auto s = load();
    EXPECT_EQ(s->paired("https://app.example"), c.paired);
    EXPECT_EQ(s->check("https://app.example", token), c.paired);
    if (!c.paired) continue;
    // Written back in the file's own spelling.
    ASSERT_TRUE(s->forget("https://nothing.example"));
    const string saved = readFile(path_);
    EXPECT_NE(saved.find(R"("hash": ")" + h + "\""), string::npos) << saved;
    EXPECT_EQ(saved.find("Hash"), string::npos) << saved;
  }
}

TEST_F(PairingTest, ForgetSiteByOriginOrByHostAndPort) {
  const std::vector<string> origins = {"http://localhost:5173", "https://localhost:5173", "http://localhost:3000",
                                       "https://App.Example/", "http://localhost"};
  struct Case {
    string site;
    std::vector<string> gone;  // ascending byte order
  } cases[] = {
      {"http://localhost:5173", {"http://localhost:5173"}},      // an origin names itself only
      {"HTTP://localhost:5173", {}},                             // ... exactly as stored
      {"localhost:5173", {"http://localhost:5173", "https://localhost:5173"}},
      {"LOCALHOST:3000", {"http://localhost:3000"}},
      {"app.example", {"https://App.Example/"}},                 // trailing slash of the stored origin
      {"localhost", {"http://localhost"}},                       // no port: only origins without one
      {"localhost:8080", {}},
      {"", {"http://localhost", "http://localhost:3000", "http://localhost:5173", "https://App.Example/",
            "https://localhost:5173"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    fs::remove_all(dir_ / "settings");
    auto s = load();
    for (const string& o : origins) pair(*s, o);
    const string before = readFile(path_);
    base::Result<std::vector<string>> gone = s->ForgetSite(c.site);
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_EQ(*gone, c.gone);
    for (const string& o : origins) {
      const bool forgotten = std::find(c.gone.begin(), c.gone.end(), o) != c.gone.end();
      EXPECT_EQ(s->paired(o), !forgotten) << o;
      EXPECT_EQ(load()->paired(o), !forgotten) << o << " in the file";
    }
    if (c.gone.empty()) EXPECT_EQ(readFile(path_), before) << "nothing matched: nothing saved";
  }
}

TEST_F(PairingTest, ProofsEndWhenTheirOriginIsForgotten) {
  auto s = load();
  const string a = "http://localhost:5173", b = "https://app.example";
  const string tokenA = pair(*s, a), tokenB = pair(*s, b);
  uint64_t markA = 0, markB = 0;
  ASSERT_TRUE(s->check(a, tokenA, &markA));
  ASSERT_TRUE(s->check(b, tokenB, &markB));
  std::atomic<uint64_t> proofA{markA}, proofB{markB};
  EXPECT_TRUE(s->stillPaired(a, proofA));

  s->forget("https://nothing.example");  // another origin forgotten: both proofs hold
  EXPECT_TRUE(s->stillPaired(a, proofA));
  EXPECT_TRUE(s->stillPaired(b, proofB));
  s->forget(a);
  EXPECT_FALSE(s->stillPaired(a, proofA));
  EXPECT_TRUE(s->stillPaired(b, proofB));

  // Paired again: the new proof holds, the old one stays void.
  const string again = pair(*s, a);
  uint64_t fresh = 0;
  ASSERT_TRUE(s->check(a, again, &fresh));
  std::atomic<uint64_t> proofFresh{fresh};
  EXPECT_TRUE(s->stillPaired(a, proofFresh));
  EXPECT_FALSE(s->stillPaired(a, proofA));

  // A proof from finish itself, then every origin forgotten.
  now_ += 10s;
  base::Result<string> code = s->begin("http://127.0.0.1:8080");
  ASSERT_TRUE(code.has_value());
  uint64_t fromFinish = 0;
  ASSERT_TRUE(s->finish("http://127.0.0.1:8080", *code, &fromFinish).has_value());
  std::atomic<uint64_t> proofC{fromFinish};
  EXPECT_TRUE(s->stillPaired("http://127.0.0.1:8080", proofC));
  s->forget("");
  EXPECT_FALSE(s->stillPaired("http://127.0.0.1:8080", proofC));
  EXPECT_FALSE(s->stillPaired(a, proofFresh));
  EXPECT_FALSE(s->stillPaired(b, proofB));
}

TEST_F(PairingTest, ManyThreadsAtOnce) {
  auto s = load();
  string token = pair(*s, "https://app.example");
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) {
          if (s->check("https://app.example", token)) good++;
          s->paired("http://localhost:5173");
          if (t == 0 && i % 50 == 0) (void)s->begin("http://localhost:5173");
          if (t == 1) (void)s->finish("http://localhost:5173", "000000");
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 6 * 200);
}

}  // namespace
}  // namespace server

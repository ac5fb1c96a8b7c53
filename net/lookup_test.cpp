#include "net/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

// A resolver that hangs until released, like a name server that never answers. Shared so that
// workers still inside it when a test ends never touch freed memory.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void Open() {
    {
      std::scoped_lock lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  static Resolver Hanging(std::shared_ptr<Gate> g) {
    return [g](const std::string&) -> base::Result<std::vector<IP>> {
      std::unique_lock lock(g->mu);
      g->cv.wait(lock, [&] { return g->open; });
      return std::vector<IP>{IP::V4(10, 0, 0, 1)};
    };
  }
};

TEST(LookupIP, LocalhostGivesLoopbackAddresses) {
  auto r = LookupIP("localhost", 3s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const IP& ip : *r) EXPECT_TRUE(ip.IsLoopback()) << ip.String();
  auto sorted = *r;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
  EXPECT_NE(std::find(r->begin(), r->end(), IP::V4(127, 0, 0, 1)), r->end());
}

TEST(LookupIP, HangingResolverIsCutOffAtTheLimit) {
  auto gate = std::make_shared<Gate>();
  auto start = Clock::now();
  auto r = LookupIP("plc.lan", 300ms, Gate::Hanging(gate));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message(), "lookup plc.lan: i/o timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);

  // Many hanging lookups at once, more than there are workers: every caller still returns at
  // its limit, including those whose lookup never got a worker.
  std::vector<std::thread> callers;
  std::atomic<int> timed_out{0};
  start = Clock::now();
  for (int i = 0; i < 40; ++i) {
    callers.emplace_back([&] {
      auto x = LookupIP("plc.lan", 300ms, Gate::Hanging(gate));
      if (!x && x.error().Is(ErrTimeout)) timed_out.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(timed_out.load(), 40);
  EXPECT_LT(Clock::now() - start, 5s);

  // Once the resolver answers again, the stuck workers come free and lookups work.
  gate->Open();
  auto ok = LookupIP("plc.lan", 3s, Gate::Hanging(gate));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, std::vector<IP>{IP::V4(10, 0, 0, 1)});
}

TEST(LookupIP, AnswersAreCleanedAndFailuresReported) {
  auto fixed = [](base::Result<std::vector<IP>> answer) {
    return [answer](const std::string&) { return answer; };
  };
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  const IP a = IP::V4(192, 168, 1, 10), b = IP::V6(v6), zoned = IP::V6(v6, "eth0");

  // Repeats are dropped, the first occurrence keeps its place; zones count.
  auto r = LookupIP("plc", 1s, fixed(std::vector<IP>{b, a, b, IP(), zoned, a}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<IP>{b, a, zoned}));

  auto empty = LookupIP("plc", 1s, fixed(std::vector<IP>{}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "lookup plc: no such host");

  const base::Error failure("lookup plc: no such host");
  auto failed = LookupIP("plc", 1s, fixed(base::Err(failure)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(failure));

  auto thrown = LookupIP("plc", 1s, [](const std::string&) -> base::Result<std::vector<IP>> {
    throw std::runtime_error("resolver broke");
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "lookup plc: resolver broke");

  // The resolver sees the name as given.
  std::string asked;
  std::mutex mu;
  (void)LookupIP("Plc-01.local", 1s, [&](const std::string& h) -> base::Result<std::vector<IP>> {
    std::scoped_lock lock(mu);
    asked = h;
    return std::vector<IP>{a};
  });
  std::scoped_lock lock(mu);
  EXPECT_EQ(asked, "Plc-01.local");
}

TEST(SystemLookup, RefusesNamesItCannotPass) {
  // Neither reaches a name server.
  EXPECT_FALSE(SystemLookup("").has_value());
  EXPECT_FALSE(SystemLookup(std::string("local\0host", 10)).has_value());
  auto r = SystemLookup("localhost");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->empty());
}

}  // namespace
}  // namespace net

#include "server/access/bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace server {
namespace {

using namespace std::chrono_literals;

// A monotonic clock the test moves by hand; safe to read from many threads.
struct FakeClock {
  std::atomic<int64_t> ns{int64_t{1000} * 3600 * 1000000000};  // far from the clock's epoch
  ClockFunc func() {
    return [this] { return net::TimePoint(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(net::Duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

int takeAll(bucket& b, int max) {
  int n = 0;
  while (n < max && b.take()) n++;
  return n;
}

TEST(Bucket, StartsFullAndGrantsExactlyBurst) {
  struct Case {
    double rate, burst;
  } cases[] = {{0.5, 5}, {200, 400}, {1, 1}};
  for (const auto& c : cases) {
    FakeClock clock;
    bucket b(c.rate, c.burst, clock.func());
    EXPECT_EQ(takeAll(b, 10000), static_cast<int>(c.burst)) << c.rate << "/" << c.burst;
    EXPECT_FALSE(b.take());
  }
}

TEST(Bucket, PairingLimiterRefillsOneTokenEveryTwoSeconds) {
  FakeClock clock;
  bucket b(0.5, 5, clock.func());
  ASSERT_EQ(takeAll(b, 100), 5);

  clock.advance(1999ms);
  EXPECT_FALSE(b.take());  // not earlier than 2 s
  clock.advance(1ms);
  EXPECT_TRUE(b.take());
  EXPECT_FALSE(b.take());

  // Refused calls in between neither cost tokens nor delay the recovery.
  for (int i = 0; i < 1999; i++) {
    clock.advance(1ms);
    EXPECT_FALSE(b.take()) << i;
  }
  double before = b.tokensForTest();
  EXPECT_FALSE(b.take());  // same instant: nothing added, nothing taken
  EXPECT_EQ(b.tokensForTest(), before);
  EXPECT_LT(before, 1.0);
  EXPECT_GT(before, 0.99);
  clock.advance(1ms);
  EXPECT_TRUE(b.take());
}

TEST(Bucket, NeverHoldsMoreThanBurst) {
  FakeClock clock;
  bucket b(200, 400, clock.func());
  ASSERT_EQ(takeAll(b, 1000), 400);
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(b.take(), true);
  EXPECT_DOUBLE_EQ(b.tokensForTest(), 399);
  EXPECT_EQ(takeAll(b, 1000), 399);

  // A quarter second at 200 a second: 50 more; fractions are kept across calls.
  clock.advance(250ms);
  EXPECT_EQ(takeAll(b, 1000), 50);
  clock.advance(2500us);
  EXPECT_FALSE(b.take());  // 0.5 token
  clock.advance(2500us);
  EXPECT_TRUE(b.take());   // the two halves make one
}

TEST(Bucket, ClockGoingBackwardsAddsNothing) {
  FakeClock clock;
  bucket b(1, 2, clock.func());
  ASSERT_EQ(takeAll(b, 10), 2);
  clock.advance(-10s);
  EXPECT_FALSE(b.take());
  EXPECT_GE(b.tokensForTest(), 0.0);
  clock.advance(1s);
  EXPECT_TRUE(b.take());
}

TEST(Bucket, ConcurrentTakersShareExactlyTheBurst) {
  FakeClock clock;
  bucket b(200, 400, clock.func());
  std::atomic<int> granted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; i++)
          if (b.take()) granted++;
      });
  }
  EXPECT_EQ(granted.load(), 400);
}

TEST(Bucket, RealClockStartsFull) {
  bucket b(0.5, 5);
  EXPECT_EQ(takeAll(b, 100), 5);
}

}  // namespace
}  // namespace server

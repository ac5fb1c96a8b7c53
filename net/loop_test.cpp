#include "net/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>

namespace net {
namespace {

TEST(Loop, RunsHandlersOnItsThreadAndBlockingJobsOnWorkers) {
  Loop loop;
  EXPECT_FALSE(loop.InLoop());
  std::promise<bool> onLoop;
  asio::post(loop.Executor(), [&] { onLoop.set_value(loop.InLoop()); });
  EXPECT_TRUE(onLoop.get_future().get());

  // A worker is not a loop thread, and its outcome can be posted back to a strand.
  auto strand = asio::make_strand(loop.Executor());
  std::promise<std::pair<bool, bool>> back;
  loop.Block([&] {
    bool workerInLoop = loop.InLoop();
    asio::post(strand, [&, workerInLoop] { back.set_value({workerInLoop, strand.running_in_this_thread()}); });
  });
  auto [workerInLoop, onStrand] = back.get_future().get();
  EXPECT_FALSE(workerInLoop);
  EXPECT_TRUE(onStrand);
}

TEST(Loop, StopsWithWorkStillQueued) {
  auto loop = std::make_unique<Loop>(2, 2);
  for (int i = 0; i < 100; i++) asio::post(loop->Executor(), [] {});
  loop->Stop();
  loop.reset();  // joins without hanging
  SUCCEED();
}

// Whether a loop thread sleeps at once or first looks for work a while, it runs what is posted
// (also from its own handlers), fires timers long after the spin has ended, and stops while it
// spins or sleeps.
TEST(Loop, SpinningOrNotRunsHandlersAndTimersAndStops) {
  using std::chrono::microseconds;
  for (microseconds spin : {microseconds(0), microseconds(50), Loop::kMaxSpin, microseconds(1'000'000)}) {
    SCOPED_TRACE(spin.count());
    for (int threads : {1, 2}) {
      auto loop = std::make_unique<Loop>(threads, 1, spin);
      std::promise<int> chain;
      std::function<void(int)> step = [&](int n) {
        if (n == 1000) return chain.set_value(n);
        asio::post(loop->Executor(), [&, n] { step(n + 1); });
      };
      asio::post(loop->Executor(), [&] { step(0); });
      EXPECT_EQ(chain.get_future().get(), 1000);

      {
        // A timer well after the spin: the thread has gone to sleep and wakes for it.
        asio::steady_timer t(loop->Executor(), std::chrono::milliseconds(20));
        std::promise<void> fired;
        const auto start = std::chrono::steady_clock::now();
        t.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
        ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
      }

      // Stopping right after a handler, that is while the thread spins.
      std::promise<void> ran;
      asio::post(loop->Executor(), [&] { ran.set_value(); });
      ran.get_future().wait();
      const auto stopAt = std::chrono::steady_clock::now();
      loop.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(1));
    }
  }
}

}  // namespace
}  // namespace net

#include "net/loop.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

}  // namespace
}  // namespace net

// The push limit of a session: at most so many a second, only while the page's queue has room,
// the latest message of a watch replacing the one that waits.
#include "server/watch/pushes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <vector>

namespace server::watch {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Fixture {
  asio::io_context io;
  bool room = true;
  bool gone = false;
  std::vector<std::string> written;
  std::shared_ptr<Pushes> pushes;

  explicit Fixture(int perSecond) {
    pushes = std::make_shared<Pushes>(
        asio::make_strand(io), perSecond, [this] { return room; },
        [this](std::string m) {
          if (gone) return false;
          written.push_back(std::move(m));
          return true;
        });
  }
  void runFor(net::Duration d) {
    io.restart();
    io.run_for(d);
  }
};

TEST(Pushes, AtMostTheLimitInAnySecond) {
  Fixture f(3);
  for (int i = 1; i <= 5; i++) f.pushes->Put(static_cast<uint64_t>(i), "m" + std::to_string(i));
  EXPECT_EQ(f.written, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(f.pushes->Waiting(), 2u);
  f.runFor(700ms);
  EXPECT_EQ(f.written.size(), 3u);
  f.runFor(600ms);  // a second after the first three: the rest, oldest first
  EXPECT_EQ(f.written, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(f.pushes->Waiting(), 0u);
}

TEST(Pushes, TheLatestOfAWatchWinsWhileItWaits) {
  Fixture f(100);
  f.room = false;  // the page's queue is full
  f.pushes->Put(1, "a1");
  f.pushes->Put(2, "b1");
  f.pushes->Put(1, "a2");
  f.pushes->Put(1, "a3");
  f.runFor(100ms);
  EXPECT_TRUE(f.written.empty());
  EXPECT_EQ(f.pushes->Waiting(), 2u);  // one per watch, whatever came meanwhile
  f.room = true;
  f.runFor(100ms);
  EXPECT_EQ(f.written, (std::vector<std::string>{"a3", "b1"}));  // in the order they first waited
}

TEST(Pushes, DropStopAndAGonePage) {
  Fixture f(100);
  f.room = false;
  f.pushes->Put(1, "a");
  f.pushes->Put(2, "b");
  f.pushes->Drop(1);  // unwatched: its message never goes
  f.room = true;
  f.runFor(100ms);
  EXPECT_EQ(f.written, (std::vector<std::string>{"b"}));

  f.gone = true;  // the first write that finds the page gone stops everything
  f.pushes->Put(3, "c");
  f.gone = false;
  f.pushes->Put(4, "d");
  EXPECT_EQ(f.written, (std::vector<std::string>{"b"}));
  EXPECT_EQ(f.pushes->Waiting(), 0u);

  Fixture g(100);
  g.pushes->Stop();
  g.pushes->Put(1, "x");
  g.runFor(50ms);
  EXPECT_TRUE(g.written.empty());
}

}  // namespace
}  // namespace server::watch

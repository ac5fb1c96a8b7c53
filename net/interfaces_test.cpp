#include "net/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace net {
namespace {

// The tests run with at least the loopback interface up (a private network namespace with
// only lo, or under Wine): it must be listed as up and loopback, with its mask.
TEST(Interfaces, ListsTheLoopbackAddress) {
  const std::vector<InterfaceAddr> all = InterfaceAddrs();
  auto lo = std::find_if(all.begin(), all.end(), [](const InterfaceAddr& a) { return a.ip == IP::V4(127, 0, 0, 1); });
  ASSERT_NE(lo, all.end()) << "no 127.0.0.1 among " << all.size() << " addresses";
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->hasMask);
  EXPECT_FALSE(lo->name.empty());
  for (const InterfaceAddr& a : all) EXPECT_TRUE(a.ip.valid()) << a.name;
}

}  // namespace
}  // namespace net

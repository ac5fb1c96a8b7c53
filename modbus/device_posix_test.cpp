// The device's hold on descriptors, seen from /proc/self/fd: POSIX only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "modbus/device.h"
#include "net/conn.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(DeviceDescriptors, GivenBackWhenTheClientLeaves) {
  auto dev = NewServer(0);
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  const size_t before = openDescriptors();
  {
    std::vector<std::unique_ptr<net::Conn>> clients;
    for (int i = 0; i < 20; i++) {
      auto c = net::Dial(*addr, 5s);
      ASSERT_TRUE(c.has_value());
      (*c)->SetDeadline(net::Clock::now() + 5s);
      // One answered request: the device has taken the connection.
      const Bytes req = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
      ASSERT_TRUE((*c)->Write(req));
      Bytes ans(11);
      ASSERT_TRUE((*c)->ReadFull(ans));
      clients.push_back(std::move(*c));
    }
  }
  // No further connection comes to make the device look at the ones that ended.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (openDescriptors() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace modbus

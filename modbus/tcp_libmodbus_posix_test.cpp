// The Modbus TCP client against a real libmodbus server (a peer nobody here wrote).
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "modbus/tcp.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

// ---- a real libmodbus server as the device ----

class LibmodbusDevice {
 public:
  LibmodbusDevice() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(2000, 2000, 200, 200);
    listen_ = modbus_tcp_listen(ctx_, 4);
    EXPECT_GE(listen_, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] { loop(); });
  }
  ~LibmodbusDevice() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
    modbus_mapping_free(map_);
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  std::string addr;
  modbus_mapping_t* map_ = nullptr;  // touched only while no request is in flight

 private:
  void loop() {
    int conn = -1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      int fd = conn >= 0 ? conn : listen_;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(fd, &rd);
      timeval tv{0, 50'000};
      if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      if (conn < 0) {
        conn = modbus_tcp_accept(ctx_, &listen_);
        continue;
      }
      int rc = modbus_receive(ctx_, q);
      if (rc > 0) {
        modbus_reply(ctx_, q, rc, map_);
      } else if (rc < 0) {
        close(conn);
        conn = -1;
      }
    }
    if (conn >= 0) close(conn);
  }
  modbus_t* ctx_;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

TEST(TCPClientLibmodbus, EveryFunctionCode) {
  LibmodbusDevice dev;
  dev.map_->tab_input_bits[7] = 1;
  dev.map_->tab_input_registers[199] = 0xBEEF;
  std::atomic<int> dials{0};
  TCPClient client(dev.addr, [&](std::string_view, std::string_view addr, Duration timeout) {
    dials++;
    return net::Dial(addr, timeout);
  });

  struct Step {
    const char* name;
    Request req;
    std::optional<std::vector<uint8_t>> bits;
    std::optional<std::vector<uint16_t>> regs;
  };
  std::vector<uint16_t> many(123);
  for (size_t i = 0; i < many.size(); i++) many[i] = static_cast<uint16_t>(i * 3);
  std::vector<uint16_t> coils(1968, 0);
  coils[0] = coils[1967] = coils[9] = 1;
  const Step steps[] = {
      {"write single coil", {5, 4, 0, {1}}, std::nullopt, std::nullopt},
      {"read it", {1, 0, 6, {}}, std::vector<uint8_t>{0, 0, 0, 0, 1, 0}, std::nullopt},
      {"write the most coils", {15, 10, 0, coils}, std::nullopt, std::nullopt},
      {"read some back", {1, 18, 3, {}}, std::vector<uint8_t>{0, 1, 0}, std::nullopt},
      {"read discrete inputs", {2, 6, 3, {}}, std::vector<uint8_t>{0, 1, 0}, std::nullopt},
      {"write single register", {6, 5, 0, {0xABCD}}, std::nullopt, std::nullopt},
      {"write the most registers", {16, 50, 0, many}, std::nullopt, std::nullopt},
      {"read registers", {3, 4, 3, {}}, std::nullopt, std::vector<uint16_t>{0, 0xABCD, 0}},
      {"read input registers", {4, 198, 2, {}}, std::nullopt, std::vector<uint16_t>{0, 0xBEEF}},
  };
  for (const auto& s : steps) {
    auto got = client.Do(1, s.req, 2s, 0);
    ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().message();
    EXPECT_EQ(got->Bits, s.bits) << s.name;
    EXPECT_EQ(got->Regs, s.regs) << s.name;
  }
  auto most = client.Do(1, Request{3, 50, 123, {}}, 2s, 0);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(*most->Regs, many);
  auto allBits = client.Do(1, Request{1, 0, 2000, {}}, 2s, 0);
  ASSERT_TRUE(allBits.has_value());
  EXPECT_EQ((*allBits->Bits)[1977], 1);
  EXPECT_EQ(dev.map_->tab_bits[1977], 1);

  // Past the end of libmodbus's tables: an exception, on the same connection.
  auto refused = client.Do(1, Request{3, 199, 2, {}}, 2s, 2);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<Exception>(), nullptr);
  EXPECT_EQ(refused.error().message(), "the PLC refused the request: address not available");
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace
}  // namespace modbus

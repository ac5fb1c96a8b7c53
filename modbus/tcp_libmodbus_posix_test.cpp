// The Modbus TCP client against a real libmodbus server (a peer nobody here wrote), and
// against a listener that never answers a connect.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include "modbus/tcp.h"
#include "net/loop.h"
#include "tests/support/libmodbus_tcp_server.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

// ---- a real libmodbus server as the device ----

// A device that is libmodbus's own server, with 2000 coils and inputs and 200 registers of
// each kind.
struct LibmodbusDevice : testsupport::LibmodbusTCPServer {
  LibmodbusDevice() : LibmodbusTCPServer(2000, 2000, 200, 200) { EXPECT_NE(port, 0); }
};

TEST(TCPClientLibmodbus, EveryFunctionCode) {
  LibmodbusDevice dev;
  dev.map->tab_input_bits[7] = 1;
  dev.map->tab_input_registers[199] = 0xBEEF;
  std::atomic<int> dials{0};
  net::Loop loop;
  auto client = std::make_shared<TCPClient>(loop.Executor(), dev.addr, nullptr,
                                            [&](std::string_view addr, Duration) -> base::Result<std::string> {
                                              dials++;
                                              return std::string(addr);
                                            });

  struct Step {
    const char* name;
    Request req;
    std::optional<std::vector<uint8_t>> bits;
    std::optional<std::vector<uint16_t>> regs;
  };
  std::vector<uint16_t> many(123);
  for (size_t i = 0; i < many.size(); i++) many[i] = static_cast<uint16_t>(i * 3);
  const std::vector<uint16_t> mostWritten(many.begin(), many.begin() + 121);
  std::vector<uint16_t> mostRead = many;
  mostRead.resize(125, 0);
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
      {"mask write: bit 0 cleared, bit 4 set", {.Fn = 22, .Addr = 5, .And = 0xFFEE, .Or = 0x0010}, std::nullopt,
       std::nullopt},
      {"read it", {3, 5, 1, {}}, std::nullopt, std::vector<uint16_t>{0xABDC}},
      {"read/write: written first", {.Fn = 23, .Addr = 4, .Count = 3, .Values = {7, 8}, .WriteAddr = 6}, std::nullopt,
       std::vector<uint16_t>{0, 0xABDC, 7}},
      // The most both ways: the same values written again over 50..170, 50..174 read.
      {"read/write of the most", {.Fn = 23, .Addr = 50, .Count = 125, .Values = mostWritten, .WriteAddr = 50},
       std::nullopt, mostRead},
  };
  for (const auto& s : steps) {
    auto got = client->Do(1, s.req, 2s, 0);
    ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().message();
    EXPECT_EQ(got->Bits, s.bits) << s.name;
    EXPECT_EQ(got->Regs, s.regs) << s.name;
  }
  auto most = client->Do(1, Request{3, 50, 123, {}}, 2s, 0);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(*most->Regs, many);
  auto allBits = client->Do(1, Request{1, 0, 2000, {}}, 2s, 0);
  ASSERT_TRUE(allBits.has_value());
  EXPECT_EQ((*allBits->Bits)[1977], 1);
  EXPECT_EQ(dev.map->tab_bits[1977], 1);

  // Past the end of libmodbus's tables: an exception, on the same connection.
  auto refused = client->Do(1, Request{3, 199, 2, {}}, 2s, 2);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<Exception>(), nullptr);
  EXPECT_EQ(refused.error().message(), "the PLC refused the request: address not available");
  EXPECT_EQ(dials.load(), 1);
}

// libmodbus's server reads one request at a time; requests sent together wait in its socket
// and are answered in turn, each matched to its caller by its transaction id.
TEST(TCPClientLibmodbus, RequestsInFlight) {
  LibmodbusDevice dev;
  for (int k = 0; k < 40; k++) dev.map->tab_registers[k] = static_cast<uint16_t>(1000 + k);
  net::Loop loop;
  std::mutex mu;
  std::vector<std::string> logs;
  auto client = std::make_shared<TCPClient>(loop.Executor(), dev.addr, nullptr, nullptr, Framing::TCP,
                                            [&](std::string_view l) {
                                              std::scoped_lock lock(mu);
                                              logs.emplace_back(l);
                                            });
  client->AskInflight(8);
  std::condition_variable cv;
  std::vector<std::pair<int, base::Result<Response>>> got;
  for (int k = 0; k < 40; k++) {
    client->Submit(1, Request{3, static_cast<uint16_t>(k), 1, {}}, 2s, 0, [&, k](base::Result<Response> r) {
      std::scoped_lock lock(mu);
      got.emplace_back(k, std::move(r));
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 40; }));
  for (const auto& [k, r] : got) {
    ASSERT_TRUE(r.has_value()) << k << ": " << r.error().message();
    EXPECT_EQ((*r->Regs)[0], 1000 + k);
  }
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(client->Inflight(), 8);
}

// A listener whose accept queue is full has the system drop every further SYN: only the
// client's own timer can end such a connect. Each attempt ends at its time limit, also with a
// submitted request behind it.
TEST(TCPClientConnect, ConnectThatGetsNoAnswerEndsAtItsTimeLimit) {
  const int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeLn{ln};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ln, 0), 0);  // room for one connection nobody accepts
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Connects fill the queue; from then on each is left without an answer.
  std::vector<std::unique_ptr<net::Conn>> queued;
  bool full = false;
  for (int i = 0; i < 8 && !full; i++) {
    auto c = net::Dial(addr, 300ms);
    if (c) {
      queued.push_back(std::move(*c));
    } else {
      full = true;
    }
  }
  ASSERT_TRUE(full) << "the listener's queue never filled";

  net::Loop loop;
  std::atomic<int> connects{0};
  auto client = std::make_shared<TCPClient>(loop.Executor(), addr, nullptr,
                                            [&](std::string_view a, Duration) -> base::Result<std::string> {
                                              connects++;
                                              return std::string(a);
                                            });
  struct Case {
    Duration limit;
    int retries;
  };
  for (const Case c : {Case{200ms, 0}, Case{150ms, 2}}) {
    connects = 0;
    const auto t0 = net::Clock::now();
    auto r = client->Do(1, Request{3, 0, 1, {}}, c.limit, c.retries);
    const auto took = net::Clock::now() - t0;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(net::ErrTimeout)) << r.error().message();
    EXPECT_EQ(r.error().message(), "the PLC did not answer in time");
    EXPECT_EQ(connects.load(), c.retries + 1);
    EXPECT_GE(took, (c.retries + 1) * c.limit - 10ms);
    EXPECT_LT(took, (c.retries + 1) * c.limit + 500ms);
  }
}

}  // namespace
}  // namespace modbus

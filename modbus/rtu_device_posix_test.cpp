// The device side of Modbus RTU on a pty pair: the device opens the slave side as its serial
// line; on the master side sits either a libmodbus RTU client or raw frames written by the test.
#include "modbus/rtu_device.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <thread>

#include "modbus/serial_line.h"
#include "tests/support/serial_pty.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;
using testsupport::Pty;
using testsupport::withCRC;

// A device serving `dev` on the slave side of a pty until destroyed.
class LineDevice {
 public:
  LineDevice(Pty& pty, Server& dev, int baud = 19200) {
    auto l = OpenSerialLine(pty.path(), baud, Parity::None);
    if (!l) throw std::runtime_error(l.error().message());
    line_ = std::move(*l);
    th_ = std::jthread([this, &dev, baud](std::stop_token st) {
      auto r = ServeRTU(dev, *line_, baud, st);
      if (!r) error_ = r.error().message();
    });
  }
  ~LineDevice() {
    th_.request_stop();
    th_.join();
  }
  std::string error() const { return error_; }

 private:
  std::unique_ptr<SerialLine> line_;
  std::string error_;
  std::jthread th_;
};

std::unique_ptr<Server> demoDevice() {
  auto dev = NewServer(0);
  for (int i = 0; i < 10; i++) dev->Holding[i] = static_cast<uint16_t>(100 + i);
  dev->Coils[1] = 1;
  return dev;
}

TEST(RTUDevice, LibmodbusClientReadsAndWrites) {
  Pty pty;
  auto dev = demoDevice();
  LineDevice line(pty, *dev);
  modbus_t* ctx = modbus_new_rtu("/dev/null", 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_socket(ctx, pty.master());
  modbus_set_slave(ctx, 7);
  modbus_set_response_timeout(ctx, 1, 0);

  uint16_t regs[8] = {};  // the reads below take up to 5
  ASSERT_EQ(modbus_read_registers(ctx, 0, 4, regs), 4) << modbus_strerror(errno);
  EXPECT_EQ(regs[3], 103);
  ASSERT_EQ(modbus_write_register(ctx, 3, 999), 1) << modbus_strerror(errno);
  const uint16_t many[3] = {1, 2, 3};
  ASSERT_EQ(modbus_write_registers(ctx, 20, 3, many), 3) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_registers(ctx, 19, 5, regs), 5) << modbus_strerror(errno);
  EXPECT_EQ(regs[0], 0);
  EXPECT_EQ(regs[1], 1);
  EXPECT_EQ(regs[3], 3);
  uint8_t bits[3] = {};
  const uint8_t set[3] = {1, 0, 1};
  ASSERT_EQ(modbus_write_bits(ctx, 10, 3, set), 3) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_bits(ctx, 10, 3, bits), 3) << modbus_strerror(errno);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[2], 1);
  // Mask write and read/write: their requests' lengths are told from their first bytes.
  ASSERT_EQ(modbus_write_register(ctx, 30, 999), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_mask_write_register(ctx, 30, 0x00FF, 0x0100), 1) << modbus_strerror(errno);
  const uint16_t two[2] = {7, 8};
  ASSERT_EQ(modbus_write_and_read_registers(ctx, 31, 2, two, 29, 4, regs), 4) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>(regs, regs + 4)), (std::vector<uint16_t>{0, (999 & 0xFF) | 0x100, 7, 8}));
  uint8_t id[64];
  errno = 0;
  EXPECT_EQ(modbus_report_slave_id(ctx, sizeof id, id), -1);
  EXPECT_EQ(errno, EMBXILFUN) << modbus_strerror(errno);
  EXPECT_EQ(modbus_read_registers(ctx, 65535, 2, regs), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
  dev->Lock();
  EXPECT_EQ(dev->Holding[3], 999);
  dev->Unlock();
  modbus_free(ctx);
  EXPECT_EQ(line.error(), "");
}

TEST(RTUDevice, FramesOnTheLine) {
  Pty pty;
  auto dev = demoDevice();
  dev->Unit = 0;
  dev->AddUnit(1).Holding[0] = 11;
  dev->AddUnit(2).Holding[0] = 22;
  // At 1200 baud the line must stay quiet for 32 ms to end a frame, so the short pause inside
  // a split request stays well inside it even on a busy machine.
  LineDevice line(pty, *dev, 1200);

  struct Case {
    const char* name;
    std::vector<Bytes> parts;  // written with a short pause between them
    Bytes want;                // empty: no answer
  };
  Bytes badCRC = withCRC({1, 3, 0, 0, 0, 1});
  badCRC.back() ^= 0xFF;
  const Bytes read1 = withCRC({1, 3, 0, 0, 0, 1});
  const Case cases[] = {
      {"unit 1 has its own tables", {read1}, withCRC({1, 3, 2, 0, 11})},
      {"unit 2 too", {withCRC({2, 3, 0, 0, 0, 1})}, withCRC({2, 3, 2, 0, 22})},
      {"another unit is not there", {withCRC({3, 3, 0, 0, 0, 1})}, {}},
      {"a wrong checksum is ignored", {badCRC}, {}},
      {"a request split across writes", {Bytes(read1.begin(), read1.begin() + 3), Bytes(read1.begin() + 3, read1.end())},
       withCRC({1, 3, 2, 0, 11})},
      {"a function we do not know ends at the quiet line", {withCRC({2, 0x41, 1, 2, 3})}, withCRC({2, 0xC1, 1})},
      {"report server id", {withCRC({1, 17})}, withCRC({1, 0x91, 1})},
      {"a broadcast write is not answered", {withCRC({0, 6, 0, 5, 0, 42})}, {}},
      {"but reached every unit", {withCRC({2, 3, 0, 5, 0, 1})}, withCRC({2, 3, 2, 0, 42})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.parts.size(); i++) {
      if (i > 0) std::this_thread::sleep_for(1ms);
      pty.write(c.parts[i]);
    }
    EXPECT_EQ(pty.read(c.want.empty() ? 150ms : 1000ms), c.want);
  }
  dev->Lock();
  EXPECT_EQ(dev->Units[1]->Holding[5], 42);  // the broadcast reached unit 1 too
  dev->Unlock();
}

// A mask write is a write, and a broadcast carries it; a read/write answers with data, which a
// broadcast cannot, so the device leaves it alone.
TEST(RTUDevice, BroadcastCarriesMaskWritesButNotReadWrites) {
  Pty pty;
  auto dev = NewServer(0);
  dev->Holding[10] = 0x00F0;
  LineDevice line(pty, *dev);
  pty.write(withCRC({0, 22, 0, 10, 0xFF, 0xFE, 0x00, 0x01}));
  EXPECT_EQ(pty.read(150ms), Bytes{});
  pty.write(withCRC({0, 23, 0, 10, 0, 1, 0, 11, 0, 1, 2, 0x12, 0x34}));
  EXPECT_EQ(pty.read(150ms), Bytes{});
  pty.write(withCRC({1, 3, 0, 10, 0, 2}));
  EXPECT_EQ(pty.read(1000ms), withCRC({1, 3, 4, 0x00, 0xF1, 0x00, 0x00}));
}

TEST(RTUDevice, BroadcastReachesEveryDeviceThatAnswers) {
  struct Case {
    const char* name;
    uint8_t filter;
    std::vector<uint8_t> units;  // empty: the server's own tables
    std::vector<uint8_t> reached, untouched;
  };
  const Case cases[] = {
      {"one device, any unit", 0, {}, {0}, {}},
      {"one device answering unit 5", 5, {}, {5}, {}},
      {"units 1 and 5", 0, {1, 5}, {1, 5}, {}},
      {"units 1 and 5, only 5 answers", 5, {1, 5}, {5}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto dev = NewServer(c.filter);
    for (uint8_t u : c.units) dev->AddUnit(u);
    LineDevice line(pty, *dev);
    pty.write(withCRC({0, 6, 0, 10, 0, 99}));
    EXPECT_EQ(pty.read(150ms), Bytes{});
    for (uint8_t u : c.reached) {
      const uint8_t asked = u == 0 ? 1 : u;
      pty.write(withCRC({asked, 3, 0, 10, 0, 1}));
      EXPECT_EQ(pty.read(1000ms), withCRC({asked, 3, 2, 0, 99})) << int(u);
    }
    dev->Lock();
    for (uint8_t u : c.untouched) EXPECT_EQ(dev->Units[u]->Holding[10], 0) << int(u);
    dev->Unlock();
  }
}

TEST(RTUDevice, Faults) {
  struct Case {
    const char* name;
    FaultSettings faults;
    Bytes want;  // the answer to a read of holding register 0 of unit 1
    std::string logged;
  };
  Bytes garbled = withCRC({1, 3, 2, 0, 100});
  garbled[garbled.size() - 2] ^= 0xFF;
  garbled[garbled.size() - 1] ^= 0xFF;
  const Case cases[] = {
      {"none", {}, withCRC({1, 3, 2, 0, 100}), ""},
      {"garbled", {.garblePercent = 100}, garbled, "fault: answer to unit 1 function 3 at 0 garbled (wrong checksum)"},
      {"dropped", {.dropPercent = 100}, {}, "fault: no answer to unit 1 function 3 at 0 (drop 100%)"},
      {"exception in the range", {.exceptions = {{3, 0, 4}}}, withCRC({1, 0x83, 4}), "fault: exception 4 for unit 1 function 3 at 0"},
      {"exception for another function", {.exceptions = {{4, 0, 4}}}, withCRC({1, 3, 2, 0, 100}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto dev = demoDevice();
    std::vector<std::string> logged;
    std::mutex mu;
    dev->Faults = std::make_shared<FaultInjector>(c.faults, [&](std::string_view l) {
      std::scoped_lock lock(mu);
      logged.emplace_back(l);
    }, "wrong checksum");
    LineDevice line(pty, *dev);
    pty.write(withCRC({1, 3, 0, 0, 0, 1}));
    EXPECT_EQ(pty.read(c.want.empty() ? 200ms : 1000ms), c.want);
    std::scoped_lock lock(mu);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    }
  }
}

TEST(RTUDevice, StopsWhenAskedAndReportsAFailedLine) {
  Pty pty;
  auto dev = demoDevice();
  auto l = OpenSerialLine(pty.path(), 9600, Parity::Even);
  ASSERT_TRUE(l) << l.error().message();
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  std::thread th([&] { EXPECT_TRUE(ServeRTU(*dev, **l, 9600, stop.get_token())); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  // A closed line ends the loop with the line's error.
  (void)(*l)->Close();
  auto r = ServeRTU(*dev, **l, 9600, std::stop_source().get_token());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("read " + pty.path()), std::string::npos) << r.error().message();
}

TEST(RTUDevice, FrameGap) {
  EXPECT_EQ(FrameGap(9600), std::chrono::microseconds(4010));
  EXPECT_EQ(FrameGap(19200), std::chrono::microseconds(2005));
  EXPECT_EQ(FrameGap(38400), std::chrono::microseconds(1750));
}

}  // namespace
}  // namespace modbus

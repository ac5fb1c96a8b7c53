// RTUClient against a scripted port: each write loads what the following reads return, so the
// framing, checking, retry and raw-answer rules can be watched read by read. The same client
// over real ptys and libmodbus is exercised by the serial pool's tests.
#include "modbus/rtu.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rtu_frames.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;
using net::Clock;

using testsupport::registersAnswer;
using testsupport::withCRC;

// What one read of the scripted port gives: bytes or the port's error. Once the script is
// used up, reads are quiet: they wait out the read time-out and return nothing.
struct Item {
  enum Kind { Data, Fail } kind = Data;
  Bytes bytes;
  std::string error;
};
Item data(Bytes b) { return {Item::Data, std::move(b), {}}; }
Item fail(std::string e) { return {Item::Fail, {}, std::move(e)}; }

class ScriptPort : public SerialPort {
 public:
  // Called for each write with the frame and its number (0, 1, ...); returns the reads that
  // follow it. When a script runs out, reads are quiet.
  std::function<std::vector<Item>(const Bytes& frame, int n)> onWrite;
  std::string writeError;  // when set, every write fails with this text

  std::vector<std::string> events;  // "reset", "write", and whatever tests add
  std::vector<Bytes> writes;
  std::vector<Clock::time_point> writeTimes;
  std::vector<net::Duration> timeouts;  // every read time-out set, in order

  base::Result<> Close() override { return {}; }
  base::Result<> ResetInputBuffer() override {
    events.push_back("reset");
    return {};
  }
  base::Result<> SetReadTimeout(net::Duration d) override {
    timeouts.push_back(d);
    timeout_ = d;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    events.push_back("write");
    if (!writeError.empty()) return base::Err(writeError);
    writes.emplace_back(b.begin(), b.end());
    writeTimes.push_back(Clock::now());
    reads_.clear();
    if (onWrite) {
      for (auto& it : onWrite(writes.back(), static_cast<int>(writes.size()) - 1)) reads_.push_back(std::move(it));
    }
    return b.size();
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (reads_.empty()) {
      std::this_thread::sleep_for(timeout_);
      return size_t{0};
    }
    Item& it = reads_.front();
    if (it.kind == Item::Fail) return base::Err(it.error);
    size_t n = std::min(buf.size(), it.bytes.size());
    std::copy_n(it.bytes.begin(), n, buf.begin());
    it.bytes.erase(it.bytes.begin(), it.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (it.bytes.empty()) reads_.pop_front();
    return n;
  }

 private:
  std::deque<Item> reads_;
  net::Duration timeout_{};
};

Request readHolding(uint16_t addr, uint16_t count) { return Request{3, addr, count, {}}; }

TEST(CRC16, KnownFrames) {
  struct Case {
    Bytes data;
    uint16_t crc;
  };
  const Case cases[] = {
      {{}, 0xFFFF},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},  // sent as C5 CD
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},  // sent as 76 87
      {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x0B98},  // sent as 98 0B
  };
  for (const auto& c : cases) EXPECT_EQ(CRC16(c.data), c.crc) << ::testing::PrintToString(c.data);
  // A frame followed by its own CRC, low byte first, leaves no remainder.
  EXPECT_EQ(CRC16(withCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A})), 0);
}

TEST(RTUClientDo, ReadsTenRegistersFromOneFrame) {
  ScriptPort port;
  port.onWrite = [](const Bytes&, int) { return std::vector<Item>{data(registersAnswer(1, 10))}; };
  RTUClient c(&port);
  auto r = c.Do(1, readHolding(0, 10), 1s, 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Regs);
  EXPECT_EQ(r->Regs->size(), 10u);
  EXPECT_EQ((*r->Regs)[9], 10);
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0], (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(port.events, (std::vector<std::string>{"reset", "write"}));
}

// Everything Do does with the answers a device gives, one attempt after another.
TEST(RTUClientDo, AnswersAndRetries) {
  const Bytes good = registersAnswer(1, 10);
  Bytes badCRC = good;
  badCRC.back() ^= 0xFF;
  const Bytes exception = withCRC({0x01, 0x83, 0x02});
  const Bytes otherUnit = registersAnswer(2, 10);
  Bytes split1(good.begin(), good.begin() + 1), split2(good.begin() + 1, good.begin() + 12),
      split3(good.begin() + 12, good.end());
  Bytes longer = good;
  longer.insert(longer.end(), {0xDE, 0xAD});  // bytes beyond the answer are ignored
  const Bytes wrongLength = withCRC({0x01, 0x03, 0x02, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

  struct Case {
    std::string name;
    int retries;
    std::vector<std::vector<Item>> attempts;  // reads after each write
    std::string wantError;                    // empty: success
    size_t wantWrites;
  };
  const Case cases[] = {
      {"answer split across reads", 0, {{data(split1), data(split2), data(split3)}}, "", 1},
      {"extra bytes after the answer", 0, {{data(longer)}}, "", 1},
      {"exception after five bytes, never repeated", 5, {{data(exception)}}, "the PLC refused the request: address not available", 1},
      {"bad checksum, then good", 1, {{data(badCRC)}, {data(good)}}, "", 2},
      {"bad checksum every time", 2, {{data(badCRC)}, {data(badCRC)}, {data(badCRC)}}, "garbled answer from the PLC (checksum)", 3},
      {"other unit, retried", 1, {{data(otherUnit)}, {data(otherUnit)}}, "answer from a different PLC address", 2},
      {"other unit, then good", 1, {{data(otherUnit)}, {data(good)}}, "", 2},
      {"read error, retried", 1, {{fail("read /dev/ttyUSB0: input/output error")}, {data(good)}}, "", 2},
      {"read error is the port's own", 0, {{fail("read /dev/ttyUSB0: input/output error")}}, "read /dev/ttyUSB0: input/output error", 1},
      {"answer that does not decode is not repeated", 3, {{data(wrongLength)}}, "answer has the wrong length", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    port.onWrite = [&](const Bytes&, int n) {
      return n < static_cast<int>(c.attempts.size()) ? c.attempts[n] : std::vector<Item>{};
    };
    RTUClient client(&port);
    auto r = client.Do(1, readHolding(0, 10), 200ms, c.retries);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->Regs);
      EXPECT_EQ(r->Regs->at(0), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    }
    EXPECT_EQ(port.writes.size(), c.wantWrites);
    for (size_t i = 1; i < port.writeTimes.size(); ++i) {
      EXPECT_GE(port.writeTimes[i] - port.writeTimes[i - 1], 20ms) << "attempts must be 20 ms apart";
    }
  }
}

TEST(RTUClientDo, ExceptionIsTypedAndTakenAfterFiveBytes) {
  ScriptPort port;
  // Five bytes, then silence: waiting for the 25 bytes of a normal answer would time out.
  port.onWrite = [](const Bytes&, int) { return std::vector<Item>{data(withCRC({0x01, 0x83, 0x02}))}; };
  RTUClient c(&port);
  auto start = Clock::now();
  auto r = c.Do(1, readHolding(0, 10), 2s, 5);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 1s);
  const auto* ex = r.error().As<Exception>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Fn, 3);
  EXPECT_EQ(ex->Code, 2);
}

TEST(RTUClientDo, SilentDeviceTimesOutOnEveryAttempt) {
  ScriptPort port;
  RTUClient c(&port);
  auto start = Clock::now();
  auto r = c.Do(1, readHolding(0, 2), 100ms, 2);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the PLC did not answer in time");
  EXPECT_EQ(port.writes.size(), 3u);
  EXPECT_GE(took, 340ms);  // three time-outs and two pauses
  EXPECT_LT(took, 2s);
}

TEST(RTUClientDo, RefusedRequestTouchesNothing) {
  ScriptPort port;
  RTUClient c(&port);
  auto r = c.Do(1, Request{3, 0, 0, {}}, 1s, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBadRequest));
  EXPECT_TRUE(port.events.empty());
}

TEST(RTUClientDo, WriteErrorIsReturnedUnchanged) {
  ScriptPort port;
  port.writeError = "write /dev/ttyUSB0: input/output error";
  RTUClient c(&port);
  auto r = c.Do(1, Request{6, 1, 0, {7}}, 100ms, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), port.writeError);
}

TEST(RTUClientRaw, FrameLengthIsCheckedBeforeAnything) {
  for (size_t len : {size_t{0}, size_t{3}, size_t{257}}) {
    ScriptPort port;
    RTUClient c(&port);
    bool ran = false;
    auto r = c.Raw(Bytes(len, 1), 1s, [&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame must be 4 to 256 bytes") << len;
    EXPECT_FALSE(ran);
    EXPECT_TRUE(port.events.empty());
  }
}

// The answer assembly of Raw, read by read.
TEST(RTUClientRaw, Answers) {
  const Bytes request = withCRC({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
  const Bytes echo = request;
  const Bytes exception = withCRC({0x01, 0x86, 0x02});
  // A frame with a valid CRC followed by more bytes that end in a valid CRC again: the
  // first part alone already looks complete.
  Bytes extended = echo;
  extended.insert(extended.end(), {0x01, 0x02});
  extended = withCRC(extended);
  const Bytes tail(extended.begin() + static_cast<std::ptrdiff_t>(echo.size()), extended.end());

  struct Case {
    std::string name;
    std::vector<Item> reads;
    Bytes want;  // empty: wantError
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"whole answer", {data(echo)}, echo, ""},
      {"exception answers are frames like any other", {data(exception)}, exception, ""},
      {"noise before the address is dropped", {data({0x00, 0xFF, 0x55}), data(Bytes{0x07, 0x01}), data(Bytes(echo.begin() + 1, echo.end()))}, echo, ""},
      {"noise bytes after the address are kept", {data({0xFF, 0x01, 0xFF})}, {}, "the PLC did not answer in time"},
      {"answer split across reads", {data(Bytes(echo.begin(), echo.begin() + 3)), data(Bytes(echo.begin() + 3, echo.end()))}, echo, ""},
      {"bytes right after a complete frame extend it", {data(echo), data(tail)}, extended, ""},
      {"bad CRC never completes", {data(Bytes(echo.begin(), echo.end() - 1)), data({0x00})}, {}, "the PLC did not answer in time"},
      {"silence", {}, {}, "the PLC did not answer in time"},
      {"more than 256 bytes", {data(Bytes(200, 0x01)), data(Bytes(57, 0x01))}, {}, "garbled answer from the PLC"},
      {"read error", {fail("read /dev/ttyUSB0: input/output error")}, {}, "read /dev/ttyUSB0: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPort port;
    port.onWrite = [&](const Bytes&, int) { return c.reads; };
    RTUClient client(&port);
    auto r = client.Raw(request, 150ms);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    }
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.writes[0], request);  // sent unchanged
  }
}

TEST(RTUClientRaw, QuietSpellAfterAFrameIsShort) {
  const Bytes request = withCRC({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
  ScriptPort port;
  port.onWrite = [&](const Bytes& f, int) { return std::vector<Item>{data(f)}; };
  RTUClient c(&port);
  auto start = Clock::now();
  auto r = c.Raw(request, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1s);  // not the 5 s time-out
  ASSERT_GE(port.timeouts.size(), 2u);
  EXPECT_GT(port.timeouts.front(), 4s);
  EXPECT_LE(port.timeouts.back(), 8ms);
}

TEST(RTUClientRaw, ActionRunsUnderTheLockBeforeThePortIsTouched) {
  const Bytes request = withCRC({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
  ScriptPort port;
  port.onWrite = [&](const Bytes& f, int) { return std::vector<Item>{data(f)}; };
  RTUClient c(&port);
  std::thread other;
  auto r = c.Raw(request, 1s, [&] {
    port.events.push_back("action");
    // Another exchange started now must wait until this one is over.
    other = std::thread([&] { (void)c.Raw(request, 1s, [&] { port.events.push_back("second action"); }); });
    std::this_thread::sleep_for(50ms);
  });
  other.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(port.events, (std::vector<std::string>{"action", "reset", "write", "second action", "reset", "write"}));
}

}  // namespace
}  // namespace modbus

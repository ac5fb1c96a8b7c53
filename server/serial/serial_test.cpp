// The serial line for real: the production port provider opens the slave side of pty pairs,
// and on the master side sits either a libmodbus RTU server or a scripted device. The pool
// runs over the production provider, wrapped only to record what it is asked to do.
#include "server/serial/serial.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "tests/support/serial_pty.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using modbus::Bytes;
using modbus::Request;
using modbus::RTUClient;
using net::Clock;
using testsupport::LibmodbusRTUServer;
using testsupport::Pty;
using testsupport::ScriptedDevice;
using testsupport::registersAnswer;
using testsupport::withCRC;

const char* const kNotConnected = "this serial port is not connected. Check the cable and choose the port again";
const char* const kCannotOpen = "cannot open the serial port (is another program using it?)";

// Sets the list of virtual ports for a scope, and puts the previous one back after it.
class EnvPorts {
 public:
  explicit EnvPorts(const std::string& value) {
    if (const char* old = std::getenv(kSerialPortsEnv)) old_ = old;
    ::setenv(kSerialPortsEnv, value.c_str(), 1);
  }
  ~EnvPorts() {
    if (old_) {
      ::setenv(kSerialPortsEnv, old_->c_str(), 1);
    } else {
      ::unsetenv(kSerialPortsEnv);
    }
  }

 private:
  std::optional<std::string> old_;
};

std::unique_ptr<OpenPort> openOrDie(const std::string& path, int baud = 115200, Parity p = Parity::None) {
  auto port = SystemPortProvider()->Open(path, baud, p);
  if (!port) ADD_FAILURE() << port.error().message();
  return port ? std::move(*port) : nullptr;
}

Bytes readHoldingFrame(uint8_t unit, uint16_t addr, uint16_t count) {
  return withCRC({unit, 3, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), static_cast<uint8_t>(count >> 8),
                  static_cast<uint8_t>(count)});
}

// ---------------------------------------------------------------------------------------
// The production provider.

TEST(SystemPorts, ListsTheUsersVirtualPortsThatExist) {
  Pty a, b;
  EnvPorts env(":" + a.path() + "::/nonexistent/ttyV0:" + b.path() + ":" + a.path() + ":");
  auto names = SystemPortProvider()->List();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(std::count(names->begin(), names->end(), a.path()), 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), b.path()), 1);
  for (const auto& n : *names) {
    EXPECT_FALSE(n.empty());
    EXPECT_NE(n, "/nonexistent/ttyV0");
  }
  // The order of the variable is kept after the system's own ports.
  EXPECT_LT(std::find(names->begin(), names->end(), a.path()), std::find(names->begin(), names->end(), b.path()));
}

TEST(SystemPorts, VirtualPortNamesSplitAtThePlatformsSeparator) {
  struct Case {
    const char* value;
    char sep;
    std::vector<std::string> want;
    bool trim = false;
  };
  const Case cases[] = {
      {" COM5 ; COM7\t;  ;COM5", ';', {"COM5", "COM7"}, true},
      {" COM5 ;COM7", ';', {" COM5 ", "COM7"}},  // blanks count unless asked otherwise (POSIX paths)
      {nullptr, ':', {}},
      {"", ':', {}},
      {"/dev/pts/5:/dev/pts/6", ':', {"/dev/pts/5", "/dev/pts/6"}},
      {"::/dev/pts/5::/dev/pts/5:", ':', {"/dev/pts/5"}},
      {"COM5;COM12", ';', {"COM5", "COM12"}},
      {"COM5;;COM5;", ';', {"COM5"}},
      {"COM5:COM6", ';', {"COM5:COM6"}},  // one name: the other platform's separator is not ours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualPortNames(c.value, c.sep, c.trim), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(SystemPorts, ComPortNames) {
  for (const char* yes : {"COM1", "com7", "Com12", "COM256"}) EXPECT_TRUE(IsComPortName(yes)) << yes;
  for (const char* no : {"", "COM", "COM0", "COM05", "COM1a", "COM12345", "CNCA0", "\\\\.\\COM5", "/dev/ttyS0", "LPT1"}) {
    EXPECT_FALSE(IsComPortName(no)) << no;
  }
}

TEST(SystemPorts, NoVirtualPortsWithoutTheVariable) {
  Pty a;
  ::unsetenv(kSerialPortsEnv);
  auto names = SystemPortProvider()->List();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(std::count(names->begin(), names->end(), a.path()), 0);
}

TEST(SystemPorts, OpensWithTheLineSettings) {
  struct Case {
    int baud;
    Parity parity;
    speed_t speed;
  };
  const Case cases[] = {
      {1200, Parity::None, B1200},     {9600, Parity::Even, B9600},     {19200, Parity::Odd, B19200},
      {115200, Parity::None, B115200}, {230400, Parity::Even, B230400}, {230400, Parity::Even, B230400},
  };
  Pty pty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    auto port = openOrDie(pty.path(), c.baud, c.parity);
    ASSERT_TRUE(port);
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.spare(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    // A pty keeps every setting but parity, which always reads back as none.
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw: bytes pass unchanged
    EXPECT_TRUE(port->Close());
  }
}

TEST(SystemPorts, RefusesWhatItCannotOpen) {
  Pty pty;
  auto provider = SystemPortProvider();
  EXPECT_FALSE(provider->Open("/nonexistent/ttyV0", 9600, Parity::None));
  EXPECT_FALSE(provider->Open("/dev/null", 9600, Parity::None));  // not a terminal
  EXPECT_FALSE(provider->Open(pty.path(), 14400, Parity::None));
  // Another program holding the port keeps us out until it lets go.
  int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto busy = provider->Open(pty.path(), 9600, Parity::None);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "open " + pty.path() + ": device or resource busy");
  EXPECT_TRUE(modbus::IsPortBusy(busy.error()));
  ::close(holder);
  auto port = provider->Open(pty.path(), 9600, Parity::None);
  ASSERT_TRUE(port) << port.error().message();
  // And we keep the others out while we hold it.
  auto second = provider->Open(pty.path(), 9600, Parity::None);
  ASSERT_FALSE(second);
  EXPECT_TRUE(modbus::IsPortBusy(second.error()));
  // Only a held port is "busy"; one that is not there is "gone".
  auto missing = provider->Open("/nonexistent/ttyV0", 9600, Parity::None);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(modbus::IsPortBusy(missing.error()));
  EXPECT_TRUE(modbus::IsPortGone(missing.error()));
  EXPECT_FALSE(modbus::IsPortGone(busy.error()));
  EXPECT_TRUE((*port)->Close());
  EXPECT_FALSE((*port)->Close());  // closed exactly once
  EXPECT_TRUE(provider->Open(pty.path(), 9600, Parity::None));
}

TEST(SystemPorts, ReadsWritesAndTimesOut) {
  Pty pty;
  auto port = openOrDie(pty.path());
  ASSERT_TRUE(port);
  uint8_t buf[64];

  ASSERT_TRUE(port->SetReadTimeout(100ms));
  auto start = Clock::now();
  auto n = port->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);  // a quiet line is no error
  EXPECT_GE(Clock::now() - start, 95ms);

  const Bytes out = {0x01, 0x0A, 0x0D, 0x11, 0x13, 0x00, 0xFF, 0x7F};  // no byte is special
  auto w = port->Write(out);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, out.size());
  EXPECT_EQ(pty.read(1000ms), out);

  pty.write(out);
  ASSERT_TRUE(port->SetReadTimeout(1s));
  Bytes got;
  while (got.size() < out.size()) {
    auto r = port->Read(buf);
    ASSERT_TRUE(r && *r > 0);
    got.insert(got.end(), buf, buf + *r);
  }
  EXPECT_EQ(got, out);

  // Pending input is discarded.
  pty.write({1, 2, 3});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(port->ResetInputBuffer());
  ASSERT_TRUE(port->SetReadTimeout(50ms));
  auto after = port->Read(buf);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);

  // A pty has no modem control lines; asking is harmless.
  (void)port->SetDTR(false);
  (void)port->SetRTS(false);
  EXPECT_TRUE(port->Close());
}

// A closed port and a port whose cable is gone both fail at once, and never hang.
TEST(SystemPorts, FailsAfterCloseAndWhenUnplugged) {
  uint8_t buf[16];
  const Bytes frame = {1, 2, 3, 4};
  {
    Pty pty;
    auto port = openOrDie(pty.path());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->Close());
    auto r = port->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_FALSE(modbus::IsPortGone(r.error()));  // closed by us: the device may well be there
    auto w = port->Write(frame);
    ASSERT_FALSE(w);
    EXPECT_FALSE(modbus::IsPortGone(w.error()));
    EXPECT_FALSE(port->ResetInputBuffer());
  }
  {
    Pty pty;
    auto port = openOrDie(pty.path());
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->SetReadTimeout(20ms));
    auto quiet = port->Read(buf);  // a time-out is no error at all
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, 0u);
    pty.unplug();
    ASSERT_TRUE(port->SetReadTimeout(5s));
    auto start = Clock::now();
    auto r = port->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read " + pty.path() + ": input/output error");
    EXPECT_TRUE(modbus::IsPortGone(r.error()));
    auto w = port->Write(frame);
    ASSERT_FALSE(w);
    EXPECT_TRUE(modbus::IsPortGone(w.error())) << w.error().message();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(port->Close());
  }
}

TEST(SystemPorts, CloseWakesAWaitingRead) {
  Pty pty;
  auto port = openOrDie(pty.path());
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->SetReadTimeout(10s));
  auto start = Clock::now();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return port->Read(buf);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(port->Close());
  auto r = reader.get();
  EXPECT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
}

// ---------------------------------------------------------------------------------------
// RTUClient on the production port, against real peers.

TEST(RTULine, LibmodbusDevice) {
  Pty pty;
  LibmodbusRTUServer device(pty, 1);
  auto port = openOrDie(pty.path());
  ASSERT_TRUE(port);
  RTUClient c(port.get());

  auto regs = c.Do(1, Request{3, 0, 10, {}}, 1s, 0);  // 25-byte answer
  ASSERT_TRUE(regs) << regs.error().message();
  ASSERT_TRUE(regs->Regs);
  ASSERT_EQ(regs->Regs->size(), 10u);
  EXPECT_EQ(regs->Regs->front(), 100);
  EXPECT_EQ(regs->Regs->back(), 109);

  auto inputs = c.Do(1, Request{4, 5, 2, {}}, 1s, 0);
  ASSERT_TRUE(inputs) << inputs.error().message();
  EXPECT_EQ(*inputs->Regs, (std::vector<uint16_t>{205, 206}));

  auto coils = c.Do(1, Request{1, 0, 3, {}}, 1s, 0);
  ASSERT_TRUE(coils) << coils.error().message();
  EXPECT_EQ(*coils->Bits, (std::vector<uint8_t>{0, 1, 0}));

  ASSERT_TRUE(c.Do(1, Request{6, 7, 0, {4242}}, 1s, 0));
  ASSERT_TRUE(c.Do(1, Request{16, 20, 0, {1, 2, 65535}}, 1s, 0));
  ASSERT_TRUE(c.Do(1, Request{5, 0, 0, {1}}, 1s, 0));
  auto back = c.Do(1, Request{3, 7, 1, {}}, 1s, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Regs, (std::vector<uint16_t>{4242}));
  back = c.Do(1, Request{3, 20, 3, {}}, 1s, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Regs, (std::vector<uint16_t>{1, 2, 65535}));
  coils = c.Do(1, Request{1, 0, 1, {}}, 1s, 0);
  ASSERT_TRUE(coils);
  EXPECT_EQ(*coils->Bits, (std::vector<uint8_t>{1}));

  // Its exception answer to an address it does not have.
  auto refused = c.Do(1, Request{3, 99, 5, {}}, 1s, 3);
  ASSERT_FALSE(refused);
  const auto* ex = refused.error().As<modbus::Exception>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Code, 2);

  // A whole frame through Raw comes back whole, address and CRC included.
  auto raw = c.Raw(readHoldingFrame(1, 0, 2), 1s);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, withCRC({1, 3, 4, 0, 100, 0, 101}));
  EXPECT_TRUE(port->Close());
}

TEST(RTULine, ExceptionAfterFiveBytesIsNotRepeated) {
  Pty pty;
  ScriptedDevice dev(pty, [](ScriptedDevice& d, const Bytes&, int) { d.send(withCRC({0x01, 0x83, 0x02})); });
  auto port = openOrDie(pty.path());
  RTUClient c(port.get());
  auto start = Clock::now();
  auto r = c.Do(1, Request{3, 0, 10, {}}, 3s, 5);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_NE(r.error().As<modbus::Exception>(), nullptr);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(dev.requests().size(), 1u);
  EXPECT_EQ(dev.requests()[0], (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(RTULine, BadChecksumIsAskedAgain) {
  Pty pty;
  ScriptedDevice dev(pty, [](ScriptedDevice& d, const Bytes&, int i) {
    Bytes a = registersAnswer(1, 10);
    if (i == 0) a[5] ^= 0x40;
    d.send(a);
  });
  auto port = openOrDie(pty.path());
  RTUClient c(port.get());
  auto r = c.Do(1, Request{3, 0, 10, {}}, 1s, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Regs->at(9), 10);
  auto times = dev.times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 20ms);
}

TEST(RTULine, LateSplitAndWrongAnswers) {
  struct Case {
    std::string name;
    ScriptedDevice::Handler handler;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"answer in pieces with pauses",
       [](ScriptedDevice& d, const Bytes&, int) {
         Bytes a = registersAnswer(1, 10);
         for (size_t i = 0; i < a.size(); i += 7) {
           d.send(Bytes(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(std::min(i + 7, a.size()))));
           std::this_thread::sleep_for(30ms);
         }
       },
       ""},
      {"late but in time",
       [](ScriptedDevice& d, const Bytes&, int) {
         std::this_thread::sleep_for(300ms);
         d.send(registersAnswer(1, 10));
       },
       ""},
      {"other unit", [](ScriptedDevice& d, const Bytes&, int) { d.send(registersAnswer(2, 10)); },
       "answer from a different PLC address"},
      {"noise before the answer is taken for the address",
       [](ScriptedDevice& d, const Bytes&, int) {
         Bytes a = registersAnswer(1, 10);
         a.insert(a.begin(), 0x00);
         d.send(a);
       },
       "garbled answer from the PLC (checksum)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ScriptedDevice dev(pty, c.handler);
    auto port = openOrDie(pty.path());
    RTUClient client(port.get());
    auto r = client.Do(1, Request{3, 0, 10, {}}, 1500ms, 0);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Regs->at(0), 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    }
  }
}

TEST(RTULine, SilentDeviceWithRetries) {
  Pty pty;
  ScriptedDevice dev(pty, nullptr);
  auto port = openOrDie(pty.path());
  RTUClient c(port.get());
  auto start = Clock::now();
  auto r = c.Do(1, Request{3, 0, 10, {}}, 1s, 2);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the PLC did not answer in time");
  EXPECT_GE(took, 3030ms);
  EXPECT_LT(took, 4500ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dev.requests().size(), 3u);
}

TEST(RTULine, UnpluggedMidExchange) {
  Pty pty;
  ScriptedDevice dev(pty, [](ScriptedDevice& d, const Bytes&, int) {
    d.send({0x01, 0x03});  // begins to answer, then the cable is gone
    std::this_thread::sleep_for(50ms);
    d.pty().unplug();
  });
  auto port = openOrDie(pty.path());
  RTUClient c(port.get());
  auto start = Clock::now();
  auto r = c.Do(1, Request{3, 0, 10, {}}, 5s, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("read " + pty.path() + ": ", 0), 0u) << r.error().message();
  auto raw = c.Raw(readHoldingFrame(1, 0, 1), 5s);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message().rfind("write " + pty.path() + ": ", 0), 0u) << raw.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(RTULine, RawAnswers) {
  const Bytes request = readHoldingFrame(1, 0, 2);
  const Bytes answer = withCRC({1, 3, 4, 0, 7, 0, 8});
  // The answer frame and more bytes that again end in a valid CRC.
  Bytes extended = answer;
  extended.insert(extended.end(), {0xAA, 0x55});
  extended = withCRC(extended);

  struct Case {
    std::string name;
    ScriptedDevice::Handler handler;
    Bytes want;
    std::string wantError;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"noise before the address is dropped",
       [&](ScriptedDevice& d, const Bytes&, int) {
         d.send({0x00, 0xFF, 0x13});
         std::this_thread::sleep_for(20ms);
         d.send(answer);
       },
       answer, "", 1000ms},
      {"the answer ends at the first quiet spell",
       [&](ScriptedDevice& d, const Bytes&, int) {
         d.send(answer);
         std::this_thread::sleep_for(400ms);
         d.send(answer);
       },
       answer, "", 300ms},
      {"bytes right behind a complete frame extend it",
       [&](ScriptedDevice& d, const Bytes&, int) {
         d.send(answer);
         d.send(Bytes(extended.begin() + static_cast<std::ptrdiff_t>(answer.size()), extended.end()));
       },
       extended, "", 1000ms},
      {"a device that streams forever",
       [](ScriptedDevice& d, const Bytes&, int) {
         d.send({0x01});
         for (int i = 0; i < 100 && !d.stopping(); ++i) {
           d.send(Bytes(32, 0x5A));
           std::this_thread::sleep_for(1ms);
         }
       },
       {}, "garbled answer from the PLC", 1000ms},
      {"silence", nullptr, {}, "the PLC did not answer in time", 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ScriptedDevice dev(pty, c.handler);
    auto port = openOrDie(pty.path());
    RTUClient client(port.get());
    auto start = Clock::now();
    auto r = client.Raw(request, 500ms);
    auto took = Clock::now() - start;
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
    }
    EXPECT_LT(took, c.within);
    std::this_thread::sleep_for(20ms);
    ASSERT_GE(dev.requests().size(), 1u);
    EXPECT_EQ(dev.requests()[0], request);
  }
}

// ---------------------------------------------------------------------------------------
// The pool, over the production provider.

// What the pool asked of its ports, shared by the recording provider and its ports.
struct Record {
  std::mutex mu;
  std::vector<std::string> events;  // "open NAME BAUD PARITY", "close NAME", "dtr off", "rts off"
  int live = 0;                     // ports opened and not yet closed

  void add(std::string e) {
    std::scoped_lock lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::scoped_lock lock(mu);
    return std::exchange(events, {});
  }
  int open() {
    std::scoped_lock lock(mu);
    return live;
  }
};

class RecordingPort : public OpenPort {
 public:
  RecordingPort(std::unique_ptr<OpenPort> inner, std::shared_ptr<Record> rec, std::string name)
      : inner_(std::move(inner)), rec_(std::move(rec)), name_(std::move(name)) {}
  base::Result<> Close() override {
    rec_->add("close " + name_);
    {
      std::scoped_lock lock(rec_->mu);
      --rec_->live;
    }
    return inner_->Close();
  }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  base::Result<> ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  base::Result<> SetReadTimeout(net::Duration d) override { return inner_->SetReadTimeout(d); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return inner_->Write(d); }
  base::Result<> SetDTR(bool on) override {
    rec_->add(on ? "dtr on" : "dtr off");
    return inner_->SetDTR(on);
  }
  base::Result<> SetRTS(bool on) override {
    rec_->add(on ? "rts on" : "rts off");
    return inner_->SetRTS(on);
  }

 private:
  std::unique_ptr<OpenPort> inner_;
  std::shared_ptr<Record> rec_;
  std::string name_;
};

class RecordingProvider : public PortProvider {
 public:
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::atomic<bool> listFails{false};
  std::string alsoListed;  // a name listed besides the system's (set before use)

  base::Result<std::vector<std::string>> List() override {
    if (listFails.load()) return base::Err("the port list is not available");
    auto names = inner_->List();
    if (names && !alsoListed.empty()) names->push_back(alsoListed);
    return names;
  }
  base::Result<std::unique_ptr<OpenPort>> Open(const std::string& name, int baud, Parity parity) override {
    const char* p = parity == Parity::None ? "none" : parity == Parity::Even ? "even" : "odd";
    rec->add("open " + name + " " + std::to_string(baud) + " " + p);
    auto port = inner_->Open(name, baud, parity);
    if (!port) return std::unexpected(port.error());
    {
      std::scoped_lock lock(rec->mu);
      ++rec->live;
    }
    return std::make_unique<RecordingPort>(std::move(*port), rec, name);
  }

 private:
  std::shared_ptr<PortProvider> inner_ = SystemPortProvider();
};

// Two ptys named in the environment, a recording provider, and a pool with a hand-moved clock
// and a short boot wait.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : env_(a.path() + ":" + b.path()) {}
  void SetUp() override {
    opts.now = [this] { return now.load(); };
    opts.bootWait = 150ms;
    pool = std::make_unique<serialPool>(provider, opts);
  }
  void TearDown() override {
    // No port is ever open without its entry.
    EXPECT_EQ(static_cast<size_t>(rec().open()), pool->openPorts().size());
    pool.reset();
    EXPECT_EQ(rec().open(), 0);
  }
  Record& rec() { return *provider->rec; }
  void advance(net::Duration d) { now.store(now.load() + d); }

  Pty a, b;
  EnvPorts env_;
  std::atomic<net::TimePoint> now{Clock::now()};
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  serialPool::Options opts;
  std::unique_ptr<serialPool> pool;
};

TEST_F(PoolTest, ListsThePorts) {
  auto names = pool->listSerial();
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(std::count(names->begin(), names->end(), a.path()), 1);
  EXPECT_EQ(std::count(names->begin(), names->end(), b.path()), 1);
  provider->listFails = true;
  auto failed = pool->listSerial();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the port list is not available");
}

TEST_F(PoolTest, RefusesBadSettingsAndUnknownNamesWithoutOpening) {
  std::string upper = a.path();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  struct Case {
    std::string name;
    int64_t baud;
    std::string parity;
    std::string want;
  };
  const Case cases[] = {
      {a.path(), 14400, "", "unsupported speed"},
      {a.path(), -9600, "", "unsupported speed"},
      {a.path(), 1'000'000'000'000, "", "unsupported speed"},
      {a.path(), 9600, "NONE", "parity must be none, even or odd"},
      {a.path(), 9600, "Even", "parity must be none, even or odd"},
      {a.path(), 9600, "mark", "parity must be none, even or odd"},
      {a.path(), 14400, "bad", "unsupported speed"},
      {upper, 9600, "", kNotConnected},
      {a.path() + "/", 9600, "", kNotConnected},
      {"/dev/null", 9600, "", kNotConnected},
      {"", 9600, "", kNotConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.baud) + " " + c.parity);
    auto r = pool->get(c.name, c.baud, c.parity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(rec().take().empty());

  // A refused request leaves an open port as it is.
  ASSERT_TRUE(pool->get(a.path(), 9600, "even"));
  rec().take();
  EXPECT_FALSE(pool->get(a.path(), 14400, "even"));
  EXPECT_FALSE(pool->get(a.path(), 9600, "EVEN"));
  EXPECT_TRUE(rec().take().empty());
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{a.path()});

  // Without a port list nothing opens.
  provider->listFails = true;
  auto r = pool->get(b.path(), 9600, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotConnected);
}

TEST_F(PoolTest, OpensOnceAndReopensForOtherSettings) {
  const std::string p = a.path();
  struct Step {
    int64_t baud;
    std::string parity;
    std::vector<std::string> events;  // what the pool does to the ports
  };
  const Step steps[] = {
      {0, "", {"open " + p + " 115200 none"}},
      {115200, "none", {}},
      {0, "none", {}},
      {115200, "", {}},
      {230400, "", {"close " + p, "open " + p + " 230400 none"}},
      {230400, "even", {"close " + p, "open " + p + " 230400 even"}},
      {230400, "even", {}},
      {1200, "odd", {"close " + p, "open " + p + " 1200 odd"}},
  };
  std::shared_ptr<RTUClient> last;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.baud) + " " + s.parity);
    auto c = pool->get(p, s.baud, s.parity);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(rec().take(), s.events);
    if (s.events.empty()) {
      EXPECT_EQ(c->get(), last.get());  // the same client
    }
    last = *c;
  }
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{p});
}

TEST_F(PoolTest, ModbusThroughThePool) {
  LibmodbusRTUServer device(a, 7);
  auto c = pool->get(a.path(), 19200, "even");
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->Do(7, Request{3, 0, 10, {}}, 1s, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Regs->at(3), 103);
  ASSERT_TRUE((*c)->Do(7, Request{6, 3, 0, {9}}, 1s, 0));
  r = (*c)->Do(7, Request{3, 3, 1, {}}, 1s, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Regs->at(0), 9);
  // A raw frame on this port reopens it without parity; the next request reopens it again.
  rec().take();
  auto raw = pool->raw(a.path(), 19200, readHoldingFrame(7, 3, 1), 1s, false);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, withCRC({7, 3, 2, 0, 9}));
  auto ev = rec().take();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "close " + a.path());
  EXPECT_EQ(ev[1], "open " + a.path() + " 19200 none");
  ASSERT_TRUE(pool->get(a.path(), 19200, "even"));
  EXPECT_EQ(rec().take(), (std::vector<std::string>{"close " + a.path(), "open " + a.path() + " 19200 even"}));
}

TEST_F(PoolTest, HeldPortCannotBeOpened) {
  int holder = ::open(a.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto r = pool->get(a.path(), 9600, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCannotOpen);
  EXPECT_TRUE(pool->openPorts().empty());
  ::close(holder);
  EXPECT_TRUE(pool->get(a.path(), 9600, ""));
}

TEST_F(PoolTest, ReopenAfterUnplugFailsAndLeavesThePortClosed) {
  auto c = pool->get(a.path(), 9600, "");
  ASSERT_TRUE(c);
  {
    // The cable is pulled and the device node goes away.
    EnvPorts gone(b.path());
    auto r = pool->get(a.path(), 19200, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotConnected);
  }
  EXPECT_EQ(rec().take(), (std::vector<std::string>{"open " + a.path() + " 9600 none", "close " + a.path()}));
  EXPECT_TRUE(pool->openPorts().empty());
  // The client handed out before still exists, and fails with its port's error.
  auto r = (*c)->Do(1, Request{3, 0, 1, {}}, 100ms, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(a.path()), std::string::npos) << r.error().message();
}

TEST_F(PoolTest, BootWaitOncePerOpening) {
  const Bytes frame = readHoldingFrame(1, 0, 1);
  ScriptedDevice dev(a, [](ScriptedDevice& d, const Bytes& req, int) { d.send(req); });  // echoes
  const std::vector<std::string> boot = {"dtr off", "rts off"};
  struct Step {
    std::string what;
    std::function<void()> before;
    bool bootFlag;
    bool wantBoot;
  };
  const Step steps[] = {
      {"first frame on a fresh opening", nullptr, false, true},
      {"second frame", nullptr, false, false},
      {"boot asked for", nullptr, true, true},
      {"then no more", nullptr, false, false},
      {"after a drop", [&] { pool->drop(a.path()); }, false, true},
      {"a Modbus request in between changes nothing", [&] { ASSERT_TRUE(pool->get(a.path(), 0, "")); }, false, false},
      {"after closeAll, opened by a Modbus request", [&] {
         pool->closeAll();
         ASSERT_TRUE(pool->get(a.path(), 0, ""));
       }, false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before) s.before();
    rec().take();
    auto start = Clock::now();
    auto r = pool->raw(a.path(), 0, frame, 1s, s.bootFlag);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, frame);
    std::vector<std::string> ev;
    for (auto& e : rec().take()) {
      if (e.rfind("open", 0) != 0 && e.rfind("close", 0) != 0) ev.push_back(e);
    }
    if (s.wantBoot) {
      EXPECT_EQ(ev, boot);
      EXPECT_GE(took, 150ms);
    } else {
      EXPECT_TRUE(ev.empty());
      EXPECT_LT(took, 140ms);
    }
  }
}

TEST_F(PoolTest, BootWaitIsNotRunForARefusedFrame) {
  auto r = pool->raw(a.path(), 0, Bytes{1, 2, 3}, 1s, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame must be 4 to 256 bytes");
  auto ev = rec().take();
  EXPECT_EQ(ev, (std::vector<std::string>{"open " + a.path() + " 115200 none"}));
}

TEST_F(PoolTest, BootWaitHoldsBackOtherRequestsToThePort) {
  LibmodbusRTUServer device(a, 1);
  ASSERT_TRUE(pool->get(a.path(), 0, ""));
  auto rawDone = std::async(std::launch::async, [&] { return pool->raw(a.path(), 0, readHoldingFrame(1, 0, 1), 1s, true); });
  std::this_thread::sleep_for(30ms);
  auto start = Clock::now();
  auto c = pool->get(a.path(), 0, "");  // the pool itself is not held up
  ASSERT_TRUE(c);
  EXPECT_LT(Clock::now() - start, 100ms);
  auto r = (*c)->Do(1, Request{3, 0, 1, {}}, 1s, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(Clock::now() - start, 100ms);  // the exchange waited for the boot wait
  ASSERT_TRUE(rawDone.get());
}

TEST_F(PoolTest, ReaperClosesIdlePorts) {
  ASSERT_TRUE(pool->get(a.path(), 0, ""));
  ASSERT_TRUE(pool->get(b.path(), 0, ""));
  advance(100s);
  ASSERT_TRUE(pool->get(b.path(), 0, ""));  // handing out counts as use
  advance(20s);
  pool->reapIdle();  // a is idle for exactly 120 s: not yet
  EXPECT_EQ(pool->openPorts().size(), 2u);
  advance(1s);
  pool->reapIdle();
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{b.path()});
  // Still listed, and the next request opens it again.
  auto names = pool->listSerial();
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), a.path()), 1);
  rec().take();
  ASSERT_TRUE(pool->get(a.path(), 0, ""));
  EXPECT_EQ(rec().take(), std::vector<std::string>{"open " + a.path() + " 115200 none"});
}

TEST_F(PoolTest, ReaperRunsOnItsOwn) {
  auto fast = opts;
  fast.reapEvery = 20ms;
  auto p = std::make_unique<serialPool>(provider, fast);
  ASSERT_TRUE(p->get(b.path(), 0, ""));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p->openPorts().size(), 1u);
  advance(121s);
  auto until = Clock::now() + 5s;
  while (!p->openPorts().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(p->openPorts().empty());
  p.reset();
}

TEST_F(PoolTest, DropAndCloseAll) {
  pool->drop(a.path());  // not open: nothing happens
  EXPECT_TRUE(rec().take().empty());
  ASSERT_TRUE(pool->get(a.path(), 0, ""));
  ASSERT_TRUE(pool->get(b.path(), 0, ""));
  pool->drop(a.path());
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{b.path()});
  pool->closeAll();
  EXPECT_TRUE(pool->openPorts().empty());
  EXPECT_EQ(rec().open(), 0);
  // Closed ports can be opened again at once (nothing keeps them busy).
  EXPECT_TRUE(pool->get(a.path(), 0, ""));
  EXPECT_TRUE(pool->get(b.path(), 0, ""));
}

TEST_F(PoolTest, DropDuringAnExchangeFailsItPromptly) {
  ScriptedDevice dev(a, nullptr);  // never answers
  auto c = pool->get(a.path(), 0, "");
  ASSERT_TRUE(c);
  auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return (*c)->Do(1, Request{3, 0, 1, {}}, 5s, 0); });
  std::this_thread::sleep_for(100ms);
  pool->drop(a.path());
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(r.error().message().find(a.path()), std::string::npos) << r.error().message();
  // The next request opens the port again.
  LibmodbusRTUServer device(b, 1);
  auto again = pool->get(b.path(), 0, "");
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Do(1, Request{3, 0, 1, {}}, 1s, 0));
}

// A port whose device goes away (socat and the device behind it stopped, as a USB adapter is
// pulled out) is closed by the request that finds it gone, which says the port is not
// connected; so do the requests while it is away. Once it is back under the same name (socat
// started again), the next request opens it afresh, with no drop asked for. A device that
// merely stays silent leaves the port open.
TEST_F(PoolTest, PortThatGoesAwayIsOpenedAgainWhenItIsBack) {
  struct Case {
    const char* name;
    std::function<base::Result<Bytes>(serialPool&, const std::string&)> call;
    Bytes want;
  };
  const Case cases[] = {
      {"a Modbus read, as the bridge makes it",
       [](serialPool& p, const std::string& name) -> base::Result<Bytes> {
         auto c = p.get(name, 0, "");
         if (!c) return std::unexpected(c.error());
         auto r = (*c)->Do(1, Request{3, 0, 2, {}}, 400ms, 2);
         if (!r) {
           p.dropGone(name, c->get());
           return std::unexpected(r.error());
         }
         Bytes regs;
         for (uint16_t v : *r->Regs) regs.insert(regs.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
         return regs;
       },
       {0, 100, 0, 101}},
      {"a raw frame", [](serialPool& p, const std::string& name) { return p.raw(name, 0, readHoldingFrame(1, 0, 2), 400ms, false); },
       withCRC({1, 3, 4, 0, 100, 0, 101})},
  };
  auto opens = [](const std::vector<std::string>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("open ", 0) == 0; });
  };
  auto closes = [](const std::vector<std::string>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("close ", 0) == 0; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SocatPair line;
    ASSERT_TRUE(line.ok()) << "socat did not make the pty pair";
    EnvPorts env(line.a());
    auto device = std::make_unique<LibmodbusRTUServer>(line.b(), 1);
    auto r = c.call(*pool, line.a());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(opens(rec().take()), 1);

    device.reset();
    line.stop();
    auto start = Clock::now();
    r = c.call(*pool, line.a());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotConnected);
    EXPECT_LT(Clock::now() - start, 300ms);  // no time-out waited for, retries or not
    EXPECT_TRUE(pool->openPorts().empty());
    EXPECT_EQ(closes(rec().take()), 1);
    r = c.call(*pool, line.a());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotConnected);
    EXPECT_TRUE(rec().take().empty());

    line.start();
    ASSERT_TRUE(line.ok()) << "socat did not start again";
    device = std::make_unique<LibmodbusRTUServer>(line.b(), 1);
    r = c.call(*pool, line.a());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(opens(rec().take()), 1);

    // Silence is not a port gone: the port stays open and is used again as it is.
    device.reset();
    r = c.call(*pool, line.a());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the PLC did not answer in time");
    r = c.call(*pool, line.a());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the PLC did not answer in time");
    EXPECT_EQ(pool->openPorts(), std::vector<std::string>{line.a()});
    EXPECT_TRUE(rec().take().empty());
    pool->closeAll();
    rec().take();
  }
}

// A client handed out before its port's device went away fails with the "not connected"
// error, and so does every request queued behind it, without waiting out their time limits.
TEST_F(PoolTest, RequestsOnAPortThatHasGoneAllSayItIsNotConnected) {
  // Answers the first request; the cable is pulled while the next one waits for its answer.
  ScriptedDevice dev(a, [](ScriptedDevice& d, const Bytes&, int i) {
    if (i == 0) {
      d.send(registersAnswer(1, 1));
    } else {
      d.pty().unplug();
    }
  });
  auto c = pool->get(a.path(), 0, "");
  ASSERT_TRUE(c);
  auto first = (*c)->Do(1, Request{3, 0, 1, {}}, 1s, 0);
  ASSERT_TRUE(first) << first.error().message();
  auto start = Clock::now();
  std::vector<std::future<base::Result<modbus::Response>>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return (*c)->Do(1, Request{3, 0, 1, {}}, 2s, 1); }));
  }
  for (auto& f : pending) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNotConnected);
  }
  EXPECT_LT(Clock::now() - start, 1s);
  // Until the pool is told, the opening stays; the next request closes it and looks again.
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{a.path()});
  rec().take();
  EnvPorts gone(b.path());
  auto again = pool->get(a.path(), 0, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kNotConnected);
  EXPECT_EQ(rec().take(), std::vector<std::string>{"close " + a.path()});
  EXPECT_TRUE(pool->openPorts().empty());
}

// A port listed a moment ago but gone by the time it is opened (pulled out in between) is not
// connected, rather than held by another program.
TEST_F(PoolTest, ListedButGoneWhenOpenedIsNotConnected) {
  const std::string gone = "/nonexistent/ttyUSB0";
  provider->alsoListed = gone;
  auto r = pool->get(gone, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNotConnected);
  EXPECT_TRUE(pool->openPorts().empty());
  EXPECT_EQ(rec().take(), std::vector<std::string>{"open " + gone + " 115200 none"});
}

// Telling the pool of a failure closes only an opening whose device has gone, and only the
// one that failed: not a port that merely timed out, nor a newer opening of the same name.
TEST_F(PoolTest, DropGoneClosesOnlyTheOpeningThatWentAway) {
  ScriptedDevice silent(b, nullptr);
  auto quiet = pool->get(b.path(), 0, "");
  ASSERT_TRUE(quiet);
  auto r = (*quiet)->Do(1, Request{3, 0, 1, {}}, 50ms, 0);
  ASSERT_FALSE(r);
  pool->dropGone(b.path(), quiet->get());
  EXPECT_EQ(pool->openPorts(), std::vector<std::string>{b.path()});

  auto old = pool->get(a.path(), 9600, "");
  ASSERT_TRUE(old);
  auto newer = pool->get(a.path(), 19200, "");  // reopened for other settings
  ASSERT_TRUE(newer);
  pool->dropGone(a.path(), old->get());
  pool->dropGone(a.path(), newer->get());
  pool->dropGone("/dev/ttyNOTOPEN", newer->get());
  std::vector<std::string> both = {a.path(), b.path()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(pool->openPorts(), both);
}

// Stopping the bridge closes every port under the exchanges running on them: closeAll returns
// at once, and each exchange ends promptly with an error, retries and all.
TEST_F(PoolTest, CloseAllDuringExchangesFailsThemPromptly) {
  struct Case {
    const char* name;
    std::function<base::Result<modbus::Bytes>(serialPool&, const std::string&)> call;
  };
  const Case cases[] = {
      {"a read with five retries",
       [](serialPool& p, const std::string& name) -> base::Result<modbus::Bytes> {
         auto c = p.get(name, 0, "");
         if (!c) return std::unexpected(c.error());
         auto r = (*c)->Do(1, Request{3, 0, 1, {}}, 10s, 5);
         if (!r) return std::unexpected(r.error());
         return modbus::Bytes{};
       }},
      {"a raw frame", [](serialPool& p, const std::string& name) {
         return p.raw(name, 0, withCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 10s, false);
       }},
  };
  for (const auto& tc : cases) {
    ScriptedDevice silentA(a, nullptr), silentB(b, nullptr);
    auto first = std::async(std::launch::async, [&] { return tc.call(*pool, a.path()); });
    auto second = std::async(std::launch::async, [&] { return tc.call(*pool, b.path()); });
    for (auto until = Clock::now() + 5s; silentA.requests().empty() || silentB.requests().empty();) {
      ASSERT_LT(Clock::now(), until) << tc.name << ": the requests did not go out";
      std::this_thread::sleep_for(5ms);
    }
    auto start = Clock::now();
    pool->closeAll();
    EXPECT_LT(Clock::now() - start, 300ms) << tc.name;
    EXPECT_FALSE(first.get()) << tc.name;
    EXPECT_FALSE(second.get()) << tc.name;
    EXPECT_LT(Clock::now() - start, 1s) << tc.name;
    EXPECT_TRUE(pool->openPorts().empty()) << tc.name;
  }
}

TEST(SerialPool, DestroyingThePoolStopsTheReaperAndClosesThePorts) {
  Pty a;
  EnvPorts env(a.path());
  auto provider = std::make_shared<RecordingProvider>();
  auto pool = std::make_unique<serialPool>(provider);  // default timing: a 30 s reaper
  ASSERT_TRUE(pool->get(a.path(), 0, ""));
  auto start = Clock::now();
  pool.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(provider->rec->open(), 0);
}

TEST(SerialPool, NewSerialPoolListsWithTheSystem) {
  ::unsetenv(kSerialPortsEnv);
  auto pool = newSerialPool();
  auto names = pool->listSerial();
  ASSERT_TRUE(names) << names.error().message();
  for (const auto& n : *names) EXPECT_FALSE(n.empty());
}

}  // namespace
}  // namespace server

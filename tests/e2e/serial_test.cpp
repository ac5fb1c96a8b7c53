// The bridge on a serial line, started as a user starts it: a pty named in
// CORVANE_VOZA_SERIAL_PORTS stands in for the cable, a libmodbus RTU server or cvl-sim -rtu
// (through a socat pty pair) sits on its other end, and a paired browser session drives
// serial_list, mb, rtu_raw and mb_close.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tests/support/serial_pty.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::LibmodbusRTUServer;
using testsupport::Pty;
using testsupport::SocatPair;
using testsupport::withCRC;
using testsupport::Process;
using testsupport::TempDir;

const std::string kOrigin = "http://localhost:5173";
const std::string kToken = "5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0";  // tokens are long
const char* const kNotConnected = "this serial port is not connected. Check the cable and choose the port again";

// One bridge with a settings folder in which kOrigin is already paired with kToken.
struct Bridge {
  explicit Bridge(const std::string& serialPorts) : port(testsupport::FreePort()) {
    testsupport::SeedPairing(dir.path(), kOrigin, kToken);
    Process::Options opts;
    opts.env["CORVANE_VOZA_SERIAL_PORTS"] = serialPorts;
    proc = std::make_unique<Process>(std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir", dir.path(),
                                                              "-port", std::to_string(port), "-no-notify"},
                                     opts);
    running = proc->WaitStdout("is running on 127.0.0.1:" + std::to_string(port), 60s);
  }
  TempDir dir;
  int port;
  std::unique_ptr<Process> proc;
  bool running = false;
};

// A browser session that has proved its pairing.
class Session {
 public:
  explicit Session(int port) {
    auto c = testsupport::WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", kOrigin}});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    ws_ = std::move(*c);
    Json r = call({{"op", "auth"}, {"token", kToken}});
    EXPECT_EQ(r.value("result", Json()), (Json{{"authed", true}})) << r.dump();
  }
  bool ok() const { return ws_ != nullptr; }

  // Sends one request and returns its reply (the whole envelope).
  Json call(Json req, net::Duration wait = 15s) {
    if (!ws_) return Json();
    const int id = ++id_;
    req["id"] = id;
    if (auto s = ws_->SendText(req.dump()); !s) {
      ADD_FAILURE() << s.error().message();
      return Json();
    }
    for (;;) {
      auto text = ws_->ReadText(wait);
      if (!text) {
        ADD_FAILURE() << "no reply to " << req.dump() << ": " << text.error().message();
        return Json();
      }
      Json r = Json::parse(*text, nullptr, false);
      if (r.is_object() && r.value("id", -1) == id) return r;
    }
  }

 private:
  std::unique_ptr<testsupport::WsClient> ws_;
  int id_ = 0;
};

// Whether another program could take the port right now (the bridge holds an open port
// exclusively).
bool portFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

Json ok(const Json& result) { return {{"ok", true}, {"result", result}}; }
Json fail(const std::string& code, const std::string& error) { return {{"ok", false}, {"error", error}, {"code", code}}; }
Json withoutId(Json r) {
  r.erase("id");
  return r;
}

TEST(SerialBridge, ModbusAndRawFramesOverAPty) {
  Pty pty;
  LibmodbusRTUServer device(pty, 1);
  // The name the bridge opens: the pty itself, or under Wine a COM port linked to it. Wine
  // does not lock the device it opens, so whether the bridge holds the port shows only here.
  const std::string dev = testsupport::SerialPortName(pty.path());
  const bool lockVisible = !testsupport::UnderWine();
  Bridge bridge(dev);
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());

  // The pty is listed, by its name.
  Json list = s.call({{"op", "serial_list"}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  Json ports = list["result"]["ports"];
  ASSERT_TRUE(ports.is_array()) << list.dump();
  EXPECT_NE(std::find(ports.begin(), ports.end(), dev), ports.end()) << list.dump();
  if (lockVisible) EXPECT_TRUE(portFree(pty.path()));

  // Registers read and written through the bridge.
  const Json target = {{"serial", dev}, {"baud", 19200}, {"unit", 1}};
  Json read = target;
  read.update({{"op", "mb"}, {"fn", 3}, {"addr", 0}, {"count", 10}});
  EXPECT_EQ(withoutId(s.call(read)), ok({{"regs", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}}}));
  if (lockVisible) EXPECT_FALSE(portFree(pty.path()));  // the bridge keeps the port open between requests

  Json write = target;
  write.update({{"op", "mb"}, {"fn", 16}, {"addr", 2}, {"values", {7, 65535}}});
  EXPECT_EQ(withoutId(s.call(write)), ok(Json::object()));
  Json coils = target;
  coils.update({{"op", "mb"}, {"fn", 1}, {"addr", 0}, {"count", 3}});
  EXPECT_EQ(withoutId(s.call(coils)), ok({{"bits", {0, 1, 0}}}));
  Json back = target;
  back.update({{"op", "mb"}, {"fn", 3}, {"addr", 1}, {"count", 3}});
  EXPECT_EQ(withoutId(s.call(back)), ok({{"regs", {101, 7, 65535}}}));
  Json refused = target;
  refused.update({{"op", "mb"}, {"fn", 3}, {"addr", 99}, {"count", 5}, {"retries", 5}});
  Json ex = s.call(refused);
  EXPECT_EQ(ex.value("code", ""), "exception") << ex.dump();

  // A raw frame gets the whole answer frame back. The first one on this opening waits for
  // the device to boot; the next one goes at once.
  const std::string frame = base::HexEncode(withCRC({1, 3, 0, 2, 0, 2}));
  const std::string answer = base::HexEncode(withCRC({1, 3, 4, 0, 7, 0xFF, 0xFF}));
  Json raw = {{"op", "rtu_raw"}, {"serial", dev}, {"baud", 19200}, {"frame", frame}, {"timeout", 1000}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(withoutId(s.call(raw)), ok({{"frame", answer}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  start = std::chrono::steady_clock::now();
  Json upper = raw;  // hex digits of either case
  std::string upperFrame = frame;
  for (auto& ch : upperFrame) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper["frame"] = upperFrame;
  EXPECT_EQ(withoutId(s.call(upper)), ok({{"frame", answer}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

  // mb_close lets the port go; the next request opens it again.
  EXPECT_EQ(withoutId(s.call({{"op", "mb_close"}, {"serial", dev}})), ok(Json::object()));
  if (lockVisible) EXPECT_TRUE(portFree(pty.path()));
  EXPECT_EQ(withoutId(s.call({{"op", "mb_close"}, {"serial", dev}})), ok(Json::object()));
  EXPECT_EQ(withoutId(s.call(read)), ok({{"regs", {100, 101, 7, 65535, 104, 105, 106, 107, 108, 109}}}));

  // Names that are not listed are refused, even where the system would open them.
  std::string shouted = dev;
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (testsupport::UnderWine()) shouted = pty.path();  // COM5 is its own capital form
  for (const std::string& name : {shouted, std::string("/dev/null"), std::string("/dev/tty"), dev + "x"}) {
    SCOPED_TRACE(name);
    Json other = read;
    other["serial"] = name;
    EXPECT_EQ(withoutId(s.call(other)), fail("io", kNotConnected));
    Json otherRaw = raw;
    otherRaw["serial"] = name;
    EXPECT_EQ(withoutId(s.call(otherRaw)), fail("io", kNotConnected));
  }
  Json badSpeed = read;
  badSpeed["baud"] = 14400;
  EXPECT_EQ(withoutId(s.call(badSpeed)), fail("io", "unsupported speed"));
  Json badParity = read;
  badParity["parity"] = "Even";
  EXPECT_EQ(withoutId(s.call(badParity)), fail("io", "parity must be none, even or odd"));

  // A unit that does not answer: the raw frame times out with its own code. (Last, since
  // libmodbus takes the frame to another unit as the start of an exchange.)
  Json silent = raw;
  silent["frame"] = base::HexEncode(withCRC({9, 3, 0, 0, 0, 1}));
  silent["timeout"] = 200;
  EXPECT_EQ(withoutId(s.call(silent)), fail("timeout", "the PLC did not answer in time"));
}

TEST(SerialBridge, NoVirtualPortsWithoutTheVariable) {
  Pty pty;
  const std::string dev = testsupport::SerialPortName(pty.path());
  Bridge bridge("");
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());
  Json list = s.call({{"op", "serial_list"}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_TRUE(list["result"]["ports"].is_array()) << list.dump();  // [] rather than null when empty
  EXPECT_EQ(std::find(list["result"]["ports"].begin(), list["result"]["ports"].end(), dev),
            list["result"]["ports"].end());
  Json read = {{"op", "mb"}, {"serial", dev}, {"unit", 1}, {"fn", 3}, {"addr", 0}, {"count", 1}};
  EXPECT_EQ(withoutId(s.call(read)), fail("io", kNotConnected));
}

// cvl-sim serving Modbus RTU on one end of a socat pair; its start line is awaited.
std::unique_ptr<Process> StartRTUSim(const std::string& path, std::vector<std::string> extra) {
  std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim"), "-rtu", path, "-baud", "19200", "-demo=false"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>(argv);
  EXPECT_TRUE(p->WaitStderr("Modbus RTU on " + path, 10s)) << p->Stderr();
  return p;
}

TEST(SerialBridge, SimulatorOnASocatPair) {
  SocatPair line;
  ASSERT_TRUE(line.ok()) << "socat did not make the pty pair";
  // The names the programs open: the ptys themselves, or under Wine COM ports linked to them.
  const std::string portA = testsupport::SerialPortName(line.a());
  const std::string portB = testsupport::SerialPortName(line.b());
  TempDir maps;
  testsupport::WriteFile(maps.file("map.json"),
                         R"({"units": {"1": {"holding": {"0": [10, 11, 12]}}, "2": {"holding": {"0": {"float": 21.5}}}}})");
  auto sim = StartRTUSim(portB, {"-map", maps.file("map.json")});
  Bridge bridge(portA);
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());

  auto mb = [&](int unit, Json op, int timeout = 1000) {
    Json r = {{"op", "mb"}, {"serial", portA}, {"baud", 19200}, {"unit", unit}, {"timeout", timeout}, {"retries", 0}};
    r.update(op);
    return withoutId(s.call(r));
  };
  EXPECT_EQ(mb(1, {{"fn", 3}, {"addr", 0}, {"count", 3}}), ok({{"regs", {10, 11, 12}}}));
  EXPECT_EQ(mb(2, {{"fn", 3}, {"addr", 0}, {"count", 2}}), ok({{"regs", {0x41AC, 0}}}));  // 21.5, high word first
  EXPECT_EQ(mb(2, {{"fn", 16}, {"addr", 5}, {"values", {7, 8}}}), ok(Json::object()));
  EXPECT_EQ(mb(2, {{"fn", 3}, {"addr", 5}, {"count", 2}}), ok({{"regs", {7, 8}}}));
  EXPECT_EQ(mb(1, {{"fn", 3}, {"addr", 5}, {"count", 2}}), ok({{"regs", {0, 0}}}));  // units have their own tables
  EXPECT_EQ(mb(3, {{"fn", 3}, {"addr", 0}, {"count", 1}}, 300), fail("io", "the PLC did not answer in time"));
  // A raw frame gets the simulator's whole answer frame (after the boot wait).
  Json raw = {{"op", "rtu_raw"}, {"serial", portA}, {"baud", 19200}, {"timeout", 1000},
              {"frame", base::HexEncode(withCRC({1, 3, 0, 1, 0, 1}))}};
  EXPECT_EQ(withoutId(s.call(raw)), ok({{"frame", base::HexEncode(withCRC({1, 3, 2, 0, 11}))}}));
  EXPECT_EQ(sim->Stderr().find("fault"), std::string::npos);
}

TEST(SerialBridge, FaultsOnTheLineAndRecoveryAfterThem) {
  SocatPair line;
  ASSERT_TRUE(line.ok()) << "socat did not make the pty pair";
  // The names the programs open: the ptys themselves, or under Wine COM ports linked to them.
  const std::string portA = testsupport::SerialPortName(line.a());
  const std::string portB = testsupport::SerialPortName(line.b());
  Bridge bridge(portA);
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());
  const Json read = {{"op", "mb"}, {"serial", portA}, {"baud", 19200}, {"unit", 1}, {"fn", 3},
                     {"addr", 4}, {"count", 2}, {"timeout", 400}, {"retries", 0}};

  struct Case {
    std::vector<std::string> flags;
    Json reply;
    std::string logged;
  };
  const Case cases[] = {
      {{"-garble", "100"}, fail("io", "garbled answer from the PLC (checksum)"), "garbled (wrong checksum)"},
      {{"-drop", "100"}, fail("io", "the PLC did not answer in time"), "fault: no answer to unit 1 function 3 at 4"},
      {{"-delay", "700"}, fail("io", "the PLC did not answer in time"), "delayed 700 ms"},
      {{"-exception", "3:5:2"}, fail("exception", "the PLC refused the request: address not available"),
       "fault: exception 2 for unit 1 function 3 at 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    {
      auto faulty = StartRTUSim(portB, c.flags);
      EXPECT_EQ(withoutId(s.call(read)), c.reply);
      EXPECT_TRUE(faulty->WaitStderr(c.logged, 2s)) << faulty->Stderr();
    }
    // The same line without the fault: the bridge's next request is answered.
    std::this_thread::sleep_for(800ms);  // a delayed answer may still be on its way
    auto good = StartRTUSim(portB, {});
    EXPECT_EQ(withoutId(s.call(read)), ok({{"regs", {0, 0}}}));
  }
}

// A line that goes away and comes back, as a USB adapter is pulled out and plugged back in:
// socat and the device behind it stopped, then started again under the same names. While it
// is away, requests say the port is not connected (the request that finds it gone included);
// once it is back, the next request is answered, with no mb_close sent.
TEST(SerialBridge, PortThatGoesAwayIsOpenedAgainWhenItIsBack) {
  SocatPair line;
  ASSERT_TRUE(line.ok()) << "socat did not make the pty pair";
  const std::string portA = testsupport::SerialPortName(line.a());
  const std::string portB = testsupport::SerialPortName(line.b());
  TempDir maps;
  testsupport::WriteFile(maps.file("map.json"), R"({"units": {"1": {"holding": {"0": [10, 11, 12]}}}})");
  const std::vector<std::string> simFlags = {"-map", maps.file("map.json")};
  Bridge bridge(portA);
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());

  struct Case {
    const char* name;
    Json request;
    Json answer;
  };
  const Case cases[] = {
      {"mb",
       {{"op", "mb"}, {"serial", portA}, {"baud", 19200}, {"unit", 1}, {"fn", 3}, {"addr", 0}, {"count", 3},
        {"timeout", 500}, {"retries", 1}},
       ok({{"regs", {10, 11, 12}}})},
      {"rtu_raw",
       {{"op", "rtu_raw"}, {"serial", portA}, {"baud", 19200}, {"timeout", 500},
        {"frame", base::HexEncode(withCRC({1, 3, 0, 1, 0, 1}))}},
       ok({{"frame", base::HexEncode(withCRC({1, 3, 2, 0, 11}))}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartRTUSim(portB, simFlags);
    EXPECT_EQ(withoutId(s.call(c.request)), c.answer);

    sim.reset();
    line.stop();
    EXPECT_EQ(withoutId(s.call(c.request)), fail("io", kNotConnected));
    EXPECT_EQ(withoutId(s.call(c.request)), fail("io", kNotConnected));

    line.start();
    ASSERT_TRUE(line.ok()) << "socat did not start again";
    sim = StartRTUSim(portB, simFlags);
    EXPECT_EQ(withoutId(s.call(c.request)), c.answer);
    EXPECT_EQ(withoutId(s.call(c.request)), c.answer);
  }
}

}  // namespace

// Mask write (function 22) and read/write (function 23) through the bridge, started as a user
// starts it, against three devices that each read the protocol their own way: cvl-sim over
// Modbus TCP, libmodbus's own TCP server, and libmodbus's RTU server on the other end of a
// pty that the bridge opens as a serial port.
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/libmodbus_tcp_server.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/serial_pty.h"
#include "tests/support/sim_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Process;

const std::string kOrigin = "http://localhost:5173";
const std::string kToken = "f22f23f22f23f22f23f22f23f22f23f22f23f22f23f22f23f22f23f22f23f22f";

// The bridge with kOrigin paired already, and one signed-in session to it.
class Bridge {
 public:
  explicit Bridge(const std::string& serialPorts = "") : port_(testsupport::FreePort()) {
    testsupport::SeedPairing(dir_.path(), kOrigin, kToken);
    Process::Options opts;
    if (!serialPorts.empty()) opts.env["CORVANE_VOZA_SERIAL_PORTS"] = serialPorts;
    proc_ = std::make_unique<Process>(std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir",
                                                               dir_.path(), "-port", std::to_string(port_), "-no-notify"},
                                      opts);
    if (!proc_->WaitStdout("is running on 127.0.0.1:" + std::to_string(port_), 60s)) {
      ADD_FAILURE() << proc_->Stdout() << proc_->Stderr();
      return;
    }
    auto c = testsupport::WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    ws_ = std::move(*c);
    EXPECT_EQ(call({{"op", "auth"}, {"token", kToken}}), ok({{"authed", true}}));
  }
  bool ok() const { return ws_ != nullptr; }

  // One request; its reply without the id.
  Json call(Json req) {
    if (!ws_) return Json();
    const int id = ++id_;
    req["id"] = id;
    if (auto s = ws_->SendText(req.dump()); !s) return Json("send failed: " + s.error().message());
    for (;;) {
      auto text = ws_->ReadText(15s);
      if (!text) return Json("no reply: " + text.error().message());
      Json r = Json::parse(*text, nullptr, false);
      if (r.is_object() && r.value("id", -1) == id) {
        r.erase("id");
        return r;
      }
    }
  }
  static Json ok(const Json& result) { return {{"ok", true}, {"result", result}}; }
  static Json fail(const std::string& code, const std::string& error) {
    return {{"ok", false}, {"error", error}, {"code", code}};
  }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<testsupport::WsClient> ws_;
  int id_ = 0;
};

// The same exchanges with one device: registers 20..22 are written, masked and read back, a
// read/write overlaps what it writes, and what the bridge or the device refuses is refused in
// the same words whatever the device. `base` holds 20..23 as they were before.
void exercise(Bridge& b, const Json& target, const std::vector<int>& base) {
  auto mb = [&](Json members) {
    Json m = target;
    m.update(members);
    m["op"] = "mb";
    return b.call(m);
  };
  EXPECT_EQ(mb({{"fn", 16}, {"addr", 20}, {"values", {0x0012, 0xFFFF, 0x00F0}}}), Bridge::ok(Json::object()));
  EXPECT_EQ(mb({{"fn", 22}, {"addr", 20}, {"and", 0x00F2}, {"or", 0x0025}}), Bridge::ok(Json::object()));
  EXPECT_EQ(mb({{"fn", 22}, {"addr", 21}, {"and", 0xFFF7}, {"or", 0}}), Bridge::ok(Json::object()));
  EXPECT_EQ(mb({{"fn", 22}, {"addr", 22}, {"and", 0xFFFE}, {"or", 1}}), Bridge::ok(Json::object()));
  EXPECT_EQ(mb({{"fn", 3}, {"addr", 20}, {"count", 3}}), Bridge::ok({{"regs", {0x17, 0xFFF7, 0x00F1}}}));
  // Written first: the read over 22 and 23 sees 7 and 8.
  EXPECT_EQ(mb({{"fn", 23}, {"addr", 19}, {"count", 5}, {"writeAddr", 22}, {"values", {7, 8}}}),
            Bridge::ok({{"regs", {base[0], 0x17, 0xFFF7, 7, 8}}}));
  EXPECT_EQ(mb({{"fn", 22}, {"addr", 20}, {"or", 1}}), Bridge::fail("io", "bad request: function 22 needs both and and or"));
  EXPECT_EQ(mb({{"fn", 23}, {"addr", 0}, {"count", 1}, {"values", {1}}}),
            Bridge::fail("io", "bad request: function 23 needs writeAddr"));
  EXPECT_EQ(mb({{"fn", 23}, {"addr", 0}, {"count", 126}, {"writeAddr", 0}, {"values", {1}}}),
            Bridge::fail("io", "bad request: count must be 1..125"));
  // Past the end of either device's table: refused by the device, and nothing written.
  EXPECT_EQ(mb({{"fn", 23}, {"addr", 65535}, {"count", 2}, {"writeAddr", 30}, {"values", {4321}}}),
            Bridge::fail("exception", "the PLC refused the request: address not available"));
  EXPECT_EQ(mb({{"fn", 3}, {"addr", 30}, {"count", 1}}), Bridge::ok({{"regs", {base[1]}}}));
}

TEST(Functions22And23, ThroughTheBridgeToTheSimulator) {
  testsupport::SimProcess sim("127.0.0.1:0");
  Bridge b;
  ASSERT_TRUE(b.ok());
  exercise(b, {{"host", "127.0.0.1"}, {"port", sim.portNumber()}, {"unit", 1}}, {0, 0});
}

TEST(Functions22And23, ThroughTheBridgeToLibmodbusOverTCP) {
  testsupport::LibmodbusTCPServer dev;
  ASSERT_NE(dev.port, 0);
  Bridge b;
  ASSERT_TRUE(b.ok());
  exercise(b, {{"host", "127.0.0.1"}, {"port", dev.port}, {"unit", 1}}, {0, 0});
}

TEST(Functions22And23, ThroughTheBridgeToLibmodbusOnASerialPort) {
  testsupport::Pty pty;
  testsupport::LibmodbusRTUServer dev(pty, 1);  // holding register i starts as 100 + i
  const std::string port = testsupport::SerialPortName(pty.path());
  Bridge b(port);
  ASSERT_TRUE(b.ok());
  exercise(b, {{"serial", port}, {"baud", 19200}, {"unit", 1}}, {119, 130});
}

}  // namespace

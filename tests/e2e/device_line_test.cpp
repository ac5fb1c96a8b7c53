// The bridge's device line started as a user starts it: a paired browser session reaches a
// serial device behind an "RTU over TCP" gateway (the simulator serving RTU over TCP itself,
// and a real gateway stand-in: socat listening on TCP in front of a pty with the simulator on
// RTU), scans for it, and keeps several requests in flight to a slow Modbus TCP device.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/conn.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/serial_pty.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;

const std::string kOrigin = "http://localhost:5173";
const std::string kToken = "5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0de5e7a11ce0";

// One bridge with a settings folder in which kOrigin is already paired with kToken.
struct Bridge {
  Bridge() : port(testsupport::FreePort()) {
    testsupport::SeedPairing(dir.path(), kOrigin, kToken);
    proc = std::make_unique<Process>(std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir",
                                                              dir.path(), "-port", std::to_string(port), "-no-notify"});
    running = proc->WaitStdout("is running on 127.0.0.1:" + std::to_string(port), 60s);
  }
  TempDir dir;
  int port;
  std::unique_ptr<Process> proc;
  bool running = false;
};

// A browser session that has proved its pairing. Requests may be sent ahead of their replies.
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

  int send(Json req) {
    const int id = ++id_;
    req["id"] = id;
    if (auto s = ws_->SendText(req.dump()); !s) ADD_FAILURE() << s.error().message();
    return id;
  }
  // The next reply, whichever request it answers.
  Json reply(net::Duration wait = 15s) {
    auto text = ws_->ReadText(wait);
    if (!text) {
      ADD_FAILURE() << "no reply: " << text.error().message();
      return Json();
    }
    return Json::parse(*text, nullptr, false);
  }
  // Sends one request and returns its reply without the id.
  Json call(Json req, net::Duration wait = 15s) {
    if (!ws_) return Json();
    const int id = send(std::move(req));
    for (;;) {
      Json r = reply(wait);
      if (!r.is_object()) return r;
      if (r.value("id", -1) == id) {
        r.erase("id");
        return r;
      }
    }
  }

 private:
  std::unique_ptr<testsupport::WsClient> ws_;
  int id_ = 0;
};

Json ok(const Json& result) { return {{"ok", true}, {"result", result}}; }
Json fail(const std::string& code, const std::string& error) { return {{"ok", false}, {"error", error}, {"code", code}}; }

// cvl-sim serving RTU over TCP on a port of its own; the address comes from its start line.
struct RTUOverTCPSim {
  explicit RTUOverTCPSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim"), "-rtu-over-tcp", "127.0.0.1:0", "-demo=false"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv);
    const std::string marker = "Modbus RTU over TCP on ";
    if (!proc->WaitStderr(" (unit", 10s)) {
      ADD_FAILURE() << "the simulator did not start: " << proc->Stderr();
      return;
    }
    const std::string err = proc->Stderr();
    const size_t at = err.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << err;
      return;
    }
    addr = err.substr(at + marker.size(), err.find(' ', at + marker.size()) - at - marker.size());
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::unique_ptr<Process> proc;
  std::string addr;
  int port = 0;
};

TEST(DeviceLine, RTUOverTCPThroughTheBridge) {
  TempDir maps;
  testsupport::WriteFile(maps.file("map.json"), R"({"units": {"1": {"holding": {"0": [10, 11, 12]}}, "2": {}}})");
  RTUOverTCPSim sim({"-map", maps.file("map.json")});
  ASSERT_NE(sim.port, 0);
  Bridge bridge;
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());

  Json hello = s.call({{"op", "hello"}});
  const Json features = hello["result"]["features"];
  EXPECT_NE(std::find(features.begin(), features.end(), "rtu-over-tcp"), features.end()) << hello.dump();
  EXPECT_NE(std::find(features.begin(), features.end(), "inflight"), features.end()) << hello.dump();

  auto mb = [&](Json op, const char* framing = "rtu") {
    Json r = {{"op", "mb"}, {"host", "127.0.0.1"}, {"port", sim.port}, {"framing", framing}, {"timeout", 500}};
    r.update(op);
    return s.call(r);
  };
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 0}, {"count", 3}}), ok({{"regs", {10, 11, 12}}}));
  EXPECT_EQ(mb({{"unit", 2}, {"fn", 16}, {"addr", 5}, {"values", {7, 8}}}), ok(Json::object()));
  EXPECT_EQ(mb({{"unit", 2}, {"fn", 3}, {"addr", 5}, {"count", 2}}, "RTU"), ok({{"regs", {7, 8}}}));
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 65535}, {"count", 2}}),
            fail("exception", "the PLC refused the request: address not available"));
  EXPECT_EQ(mb({{"unit", 3}, {"fn", 3}, {"addr", 0}, {"count", 1}}), fail("io", "the PLC did not answer in time"));
  // The same port spoken to as Modbus TCP: the gateway hears no frame it knows.
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 0}, {"count", 1}}, "tcp"), fail("io", "the PLC did not answer in time"));
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 0}, {"count", 1}}, "ascii"),
            fail("io", "bad request: framing must be \"tcp\" or \"rtu\", not \"ascii\""));
  // Still answered after the failures.
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 1}, {"count", 1}}), ok({{"regs", {11}}}));
  EXPECT_EQ(s.call({{"op", "mb_close"}, {"host", "127.0.0.1"}, {"port", sim.port}}), ok(Json::object()));
  EXPECT_EQ(mb({{"unit", 1}, {"fn", 3}, {"addr", 2}, {"count", 1}}), ok({{"regs", {12}}}));

  // The scan finds the gateway only when it asks with RTU frames.
  Json scan = {{"op", "scan"}, {"cidr", "127.0.0.1"}, {"port", sim.port}, {"unit", 1}, {"framing", "rtu"}};
  Json found = s.call(scan);
  ASSERT_TRUE(found.value("ok", false)) << found.dump();
  ASSERT_EQ(found["result"]["devices"].size(), 1u) << found.dump();
  EXPECT_EQ(found["result"]["devices"][0].value("modbus", false), true);
  EXPECT_EQ(found["result"]["devices"][0].value("vendor", ""), "Corvane");
  std::this_thread::sleep_for(5100ms);  // the scan's cool-down
  scan["framing"] = "tcp";
  Json plain = s.call(scan, 30s);
  ASSERT_TRUE(plain.value("ok", false)) << plain.dump();
  EXPECT_EQ(plain["result"]["devices"][0].value("modbus", true), false) << plain.dump();
  scan["framing"] = "mbap";
  EXPECT_EQ(s.call(scan), fail("scan", "bad request: framing must be \"tcp\" or \"rtu\", not \"mbap\""));
}

// A serial-to-Ethernet device server as engineers have one: socat listens on TCP and passes
// the bytes to a pty, on whose other end a device answers Modbus RTU: the simulator, and
// libmodbus's RTU server as a peer of its own.
TEST(DeviceLine, RTUOverTCPThroughASocatGateway) {
  for (const bool libmodbus : {false, true}) {
    SCOPED_TRACE(libmodbus ? "libmodbus RTU server" : "cvl-sim -rtu");
    testsupport::SocatPair line;
    ASSERT_TRUE(line.ok()) << "socat did not make the pty pair";
    std::unique_ptr<Process> sim;
    std::unique_ptr<testsupport::LibmodbusRTUServer> peer;
    if (libmodbus) {
      peer = std::make_unique<testsupport::LibmodbusRTUServer>(line.b(), 1);
    } else {
      const std::string simPort = testsupport::SerialPortName(line.b());
      sim = std::make_unique<Process>(
          std::vector<std::string>{testsupport::BinaryPath("cvl-sim"), "-rtu", simPort, "-baud", "19200", "-demo=false"});
      ASSERT_TRUE(sim->WaitStderr("Modbus RTU on " + simPort, 10s)) << sim->Stderr();
    }
    const int gwPort = testsupport::FreePort();
    // Each connection gets a copy of socat of its own, which lets the pty go soon after its
    // connection ends (-t): two copies reading the pty at once would take each other's answers.
    Process gateway({"socat", "-d", "-d", "-t", "0.05",
                     "TCP-LISTEN:" + std::to_string(gwPort) + ",bind=127.0.0.1,fork,reuseaddr",
                     "FILE:" + line.a() + ",raw,echo=0"});
    ASSERT_TRUE(gateway.WaitStderr("listening on", 10s)) << gateway.Stderr();

    Bridge bridge;
    ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
    Session s(bridge.port);
    ASSERT_TRUE(s.ok());
    auto mb = [&](Json op) {
      Json r = {{"op", "mb"}, {"host", "127.0.0.1"}, {"port", gwPort}, {"framing", "rtu"}, {"unit", 1}, {"timeout", 1000}};
      r.update(op);
      return s.call(r);
    };
    EXPECT_EQ(mb({{"fn", 16}, {"addr", 40}, {"values", {1, 2, 3}}}), ok(Json::object()));
    EXPECT_EQ(mb({{"fn", 3}, {"addr", 40}, {"count", 3}}), ok({{"regs", {1, 2, 3}}}));
    EXPECT_EQ(mb({{"fn", 5}, {"addr", 7}, {"values", {1}}}), ok(Json::object()));
    EXPECT_EQ(mb({{"fn", 1}, {"addr", 6}, {"count", 3}}), ok({{"bits", {0, 1, 0}}}));
    // Requests sent together still go one at a time on the line, each answered.
    std::vector<int> ids;
    for (int k = 0; k < 6; k++) {
      ids.push_back(s.send({{"op", "mb"}, {"host", "127.0.0.1"}, {"port", gwPort}, {"framing", "rtu"}, {"unit", 1},
                            {"inflight", 8}, {"fn", 3}, {"addr", 40 + k % 3}, {"count", 1}, {"timeout", 1000}}));
    }
    for (size_t k = 0; k < ids.size(); k++) {
      Json r = s.reply();
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      const int key = r.value("id", 0) - ids[0];
      EXPECT_EQ(r["result"]["regs"], Json({1 + key % 3})) << r.dump();
    }
  }
}

// Eight requests sent together to a device that takes 100 ms an answer: one at a time they
// take 0.8 s; with inflight 8 about one delay.
TEST(DeviceLine, RequestsInFlightToASlowDevice) {
  int simPort = testsupport::FreePort();
  Process sim({testsupport::BinaryPath("cvl-sim"), "-addr", "127.0.0.1:" + std::to_string(simPort), "-demo=false",
               "-delay", "100"});
  ASSERT_TRUE(sim.WaitStderr("Modbus TCP on 127.0.0.1:" + std::to_string(simPort), 15s)) << sim.Stderr();
  Bridge bridge;
  ASSERT_TRUE(bridge.running) << bridge.proc->Stdout() << bridge.proc->Stderr();
  Session s(bridge.port);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.call({{"op", "mb"}, {"host", "127.0.0.1"}, {"port", simPort}, {"unit", 1}, {"fn", 16}, {"addr", 0},
                    {"values", {100, 101, 102, 103, 104, 105, 106, 107}}}),
            ok(Json::object()));

  auto burst = [&](int inflight) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> ids;
    for (int k = 0; k < 8; k++) {
      ids.push_back(s.send({{"op", "mb"}, {"host", "127.0.0.1"}, {"port", simPort}, {"unit", 1}, {"fn", 3},
                            {"addr", k}, {"count", 1}, {"inflight", inflight}}));
    }
    for (int k = 0; k < 8; k++) {
      Json r = s.reply();
      EXPECT_TRUE(r.value("ok", false)) << r.dump();
      EXPECT_EQ(r["result"]["regs"], Json({100 + r.value("id", 0) - ids[0]})) << r.dump();
    }
    return std::chrono::steady_clock::now() - start;
  };
  const auto one = burst(1);
  const auto eight = burst(8);
  EXPECT_GE(one, 750ms);
  EXPECT_LT(eight, one / 2) << "one at a time " << one.count() << " ns, eight " << eight.count() << " ns";
  EXPECT_EQ(bridge.proc->Stdout().find("one request at a time"), std::string::npos) << bridge.proc->Stdout();
}

}  // namespace

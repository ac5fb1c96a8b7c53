// A local network on which nothing answers a connect: `mb` and `scan` end by their own time
// limits, and the session that asked stays responsive meanwhile.
//
// The network is a veth pair made in the private network namespace the suites run in: a
// fixed neighbour entry sends every SYN for 192.168.77.50 to a hardware address nobody has,
// and 192.168.77.60 gets no answer even to ARP. Nothing of it leaves the machine, and the case
// refuses to run anywhere it could: where any interface but loopback (and its own pair) is
// present. CTest runs this program alone (RUN_SERIAL), so no other case sees the pair. Under
// Wine the programs' sockets live in the Wine server, which runs in the same namespace.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Process;
using testsupport::WsClient;
using Clock = std::chrono::steady_clock;

const std::string kOrigin = "http://localhost:5173";
const std::string kToken = "73696c656e74206e6574776f726b2074657374732c206e6f7420612073656372";
const std::vector<std::string> kOwnInterfaces = {"lo", "veth-c0", "veth-c1"};

constexpr const char* kSilent = "192.168.77.50";  // SYNs go out, nothing answers
constexpr const char* kNoArp = "192.168.77.60";   // not even ARP answers

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Why the pair must not be made here, or "" in a private namespace with only loopback (and
// this case's own pair, left by an earlier case of this program) in it.
std::string NotPrivate() {
  // This process's own view of its namespace (/sys/class/net shows the namespace that mounted
  // /sys instead).
  std::ifstream dev("/proc/self/net/dev");
  if (!dev) return "cannot list the network interfaces (/proc/self/net/dev)";
  std::string line;
  for (int n = 0; std::getline(dev, line); n++) {
    const size_t colon = line.find(':');
    if (n < 2 || colon == std::string::npos) continue;  // the two heading lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (std::find(kOwnInterfaces.begin(), kOwnInterfaces.end(), name) == kOwnInterfaces.end()) {
      return "not in a private network namespace (interface " + name +
             " is here): run it through ./dev test or under unshare -n";
    }
  }
  // The first process's namespace is the machine's (or the container's) own network.
  char self[64] = {}, first[64] = {};
  if (readlink("/proc/self/ns/net", self, sizeof self - 1) > 0 && readlink("/proc/1/ns/net", first, sizeof first - 1) > 0 &&
      std::string(self) == first) {
    return "this is the machine's own network namespace: run it through ./dev test or under unshare -n";
  }
  return "";
}

class SilentNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NotPrivate();
    if (!why.empty()) GTEST_SKIP() << why;
    Sh("ip link del veth-c0");  // left by a case that was killed
    if (!Sh("ip link add veth-c0 type veth peer name veth-c1")) {
      GTEST_SKIP() << "cannot add a veth pair in this namespace (needs root, or a user namespace)";
    }
    made_ = true;
    ASSERT_TRUE(Sh("ip link set veth-c1 up && ip link set veth-c0 up && ip addr add 192.168.77.1/24 dev veth-c0 && "
                   "ip neigh add 192.168.77.50 lladdr 02:00:00:00:00:50 dev veth-c0 nud permanent"));
    testsupport::SeedPairing(dir_.path(), kOrigin, kToken);
    port_ = testsupport::FreePort();
    bridge_ = std::make_unique<Process>(std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir",
                                                                 dir_.path(), "-port", std::to_string(port_),
                                                                 "-no-notify"});
    ASSERT_TRUE(bridge_->WaitStdout("is running on", 15s)) << bridge_->Stdout() << bridge_->Stderr();
  }
  void TearDown() override {
    bridge_.reset();
    if (made_) Sh("ip link del veth-c0");
  }

  std::unique_ptr<WsClient> Authed() {
    auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}}, 10s);
    if (!c) {
      ADD_FAILURE() << "cannot open a session: " << c.error().message();
      return nullptr;
    }
    json r = Call(**c, json{{"id", "auth"}, {"op", "auth"}, {"token", kToken}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return std::move(*c);
  }
  static json Read(WsClient& c, net::Duration timeout) {
    auto r = c.ReadText(timeout);
    if (!r) return json{{"read_error", r.error().message()}};
    return json::parse(*r, nullptr, false);
  }
  static json Call(WsClient& c, const json& req, net::Duration timeout = 10s) {
    EXPECT_TRUE(c.SendText(req.dump()));
    return Read(c, timeout);
  }
  static json ReadRegs(const std::string& host, int id, int timeoutMs, int port = 502) {
    return json{{"id", id},   {"op", "mb"},  {"host", host},  {"port", port},
                {"unit", 1},  {"fn", 3},     {"addr", 0},     {"count", 1},   {"timeout", timeoutMs}};
  }

  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> bridge_;
  bool made_ = false;
};

TEST_F(SilentNetwork, ConnectEndsAtItsTimeLimit) {
  auto c = Authed();
  ASSERT_TRUE(c);
  int id = 0;
  for (const char* host : {kSilent, kNoArp}) {
    for (int limit : {500, 1200}) {
      SCOPED_TRACE(std::string(host) + " " + std::to_string(limit) + " ms");
      const auto t0 = Clock::now();
      json r = Call(*c, ReadRegs(host, ++id, limit), 15s);
      const double took = Ms(Clock::now() - t0);
      EXPECT_EQ(r.value("ok", true), false) << r.dump();
      EXPECT_EQ(r.value("code", ""), "io") << r.dump();
      EXPECT_EQ(r.value("error", ""), "the PLC did not answer in time") << r.dump();
      EXPECT_GE(took, limit * 0.9);
      EXPECT_LT(took, limit + 1000.0);
    }
  }
}

// Nine requests to the silent address fill the session's eight slots and wait in the device's
// line, one connect time limit each; a request to a live device and a hello sent behind them
// are answered as soon as the first slot frees, and every request has its answer in time.
TEST_F(SilentNetwork, SessionStaysResponsiveWhileConnectsTimeOut) {
  const int simPort = testsupport::FreePort();
  Process sim({testsupport::BinaryPath("cvl-sim"), "-addr", "127.0.0.1:" + std::to_string(simPort), "-demo=false"});
  ASSERT_TRUE(sim.WaitStderr("Modbus TCP on 127.0.0.1:" + std::to_string(simPort), 15s)) << sim.Stderr();
  auto c = Authed();
  ASSERT_TRUE(c);
  const int kSilentCount = 9, kLimit = 500;
  const auto t0 = Clock::now();
  for (int i = 0; i < kSilentCount; i++) ASSERT_TRUE(c->SendText(ReadRegs(kSilent, i, kLimit).dump()));
  ASSERT_TRUE(c->SendText(ReadRegs("127.0.0.1", 100, 1000, simPort).dump()));
  ASSERT_TRUE(c->SendText(json{{"id", "hello"}, {"op", "hello"}}.dump()));
  int silentDone = 0;
  double lastSilent = 0, live = -1, hello = -1;
  for (int n = 0; n < kSilentCount + 2; n++) {
    json r = Read(*c, 15s);
    ASSERT_FALSE(r.contains("read_error")) << r.dump() << " after " << Ms(Clock::now() - t0) << " ms";
    const double at = Ms(Clock::now() - t0);
    if (r["id"] == "hello") {
      hello = at;
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    } else if (r["id"] == 100) {
      live = at;
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    } else {
      silentDone++;
      lastSilent = at;
      EXPECT_EQ(r.value("error", ""), "the PLC did not answer in time") << r.dump();
    }
  }
  EXPECT_EQ(silentDone, kSilentCount);
  // The ninth silent request and the live one each wait for a slot: about two limits.
  EXPECT_GE(live, 0);
  EXPECT_LT(live, 2 * kLimit + 1500.0);
  EXPECT_GE(hello, 0);
  EXPECT_LT(hello, 2 * kLimit + 1500.0);
  // One line for the silent address: one connect limit after another.
  EXPECT_GE(lastSilent, kSilentCount * kLimit * 0.9);
  EXPECT_LT(lastSilent, kSilentCount * kLimit + 2000.0);
}

// A /24 of silent addresses with the default limit: at most 64 probes at once, each ending at
// 300 ms, well inside the documented longest time of about 7 s.
TEST_F(SilentNetwork, ScanOfASilentNetworkEndsInItsTime) {
  auto c = Authed();
  ASSERT_TRUE(c);
  const auto t0 = Clock::now();
  json r = Call(*c, json{{"id", 1}, {"op", "scan"}, {"cidr", "192.168.77.0/24"}}, 30s);
  const double took = Ms(Clock::now() - t0);
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_TRUE(r["result"]["devices"].is_null()) << r.dump();
  EXPECT_EQ(r["result"]["scanned"], 254) << r.dump();
  EXPECT_LT(took, 7000.0);
  // The scan lock is free again at once: the next scan is told to wait, not that one runs.
  json again = Call(*c, json{{"id", 2}, {"op", "scan"}, {"cidr", "192.168.77.0/24"}});
  EXPECT_EQ(again.value("error", ""), "wait a few seconds before scanning again") << again.dump();
}

}  // namespace

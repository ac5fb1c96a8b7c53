// The bridge and the simulator started as a user starts them: a browser session pairs by the
// code the bridge prints in its window, proves the pairing on a new connection, reads and
// writes the simulator's registers, and unpairs.
#include <signal.h>

#include <gtest/gtest.h>

#include <bit>
#include <regex>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WsClient;

constexpr const char* kOrigin = "http://localhost:5173";

std::string ask(WsClient& c, const std::string& text) {
  if (auto s = c.SendText(text); !s) return "send failed: " + s.error().message();
  auto r = c.ReadText(15s);
  return r ? *r : "read failed: " + r.error().message();
}

// The registers of a {"regs":[...]} reply with this id.
std::vector<long> regs(const std::string& reply, const std::string& id) {
  std::smatch m;
  std::regex re("^\\{\"id\":" + id + ",\"ok\":true,\"result\":\\{\"regs\":\\[([0-9,]*)\\]\\}\\}$");
  std::vector<long> out;
  if (!std::regex_match(reply, m, re)) return out;
  std::string list = m[1];
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stol(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

TEST(Bridge, PairReadWriteUnpairAgainstTheSimulator) {
  testsupport::TempDir dir;
  int simPort = testsupport::FreePort();
  Process sim({testsupport::BinaryPath("cvl-sim"), "-addr", "127.0.0.1:" + std::to_string(simPort)});
  ASSERT_TRUE(sim.WaitStderr("Modbus TCP on 127.0.0.1:" + std::to_string(simPort), 15s)) << sim.Stderr();

  int port = testsupport::FreePort();
  Process bridge({testsupport::BinaryPath("corvane-voza"), "-dir", dir.path(), "-port", std::to_string(port),
                  "-no-notify"});
  ASSERT_TRUE(bridge.WaitStdout("is running on 127.0.0.1:" + std::to_string(port), 15s))
      << bridge.Stdout() << bridge.Stderr();

  // Pairing: the page asks for a code, the user reads it from the bridge's window.
  std::string token;
  {
    auto c = WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", kOrigin}});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(ask(**c, R"({"id":1,"op":"pair_begin"})"), R"({"id":1,"ok":true,"result":{"shown":true}})");
    const std::regex box(R"(\|  Corvane Voza pairing code:  (\d{3}) (\d{3})     \|)");
    ASSERT_TRUE(bridge.WaitStdoutFor([&](const std::string& out) { return std::regex_search(out, box); }, 15s))
        << bridge.Stdout();
    std::smatch m;
    std::string out = bridge.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, box));
    std::string code = m[1].str() + m[2].str();

    std::string r = ask(**c, R"({"id":2,"op":"pair_finish","code":")" + code + "\"}");
    std::smatch t;
    ASSERT_TRUE(std::regex_match(r, t, std::regex(R"re(^\{"id":2,"ok":true,"result":\{"token":"([0-9a-f]{64})"\}\}$)re")))
        << r;
    token = t[1];
    (*c)->Close();
  }

  // A new connection proves the pairing with the token and reaches the simulator.
  auto c = WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", kOrigin}});
  ASSERT_TRUE(c) << c.error().message();
  const std::string read = R"({"id":4,"op":"mb","host":"127.0.0.1","port":)" + std::to_string(simPort) +
                           R"(,"unit":1,"fn":3,"addr":0,"count":4})";
  EXPECT_EQ(ask(**c, read), R"({"id":4,"ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})");
  EXPECT_EQ(ask(**c, R"({"id":3,"op":"auth","token":")" + token + "\"}"), R"({"id":3,"ok":true,"result":{"authed":true}})");

  auto first = regs(ask(**c, read), "4");
  ASSERT_EQ(first.size(), 4u);
  std::this_thread::sleep_for(500ms);
  auto second = regs(ask(**c, read), "4");
  ASSERT_EQ(second.size(), 4u);
  // Register 0 counts ten a second; 2 and 3 hold a float between 25 and 75.
  EXPECT_GT((second[0] - first[0] + 65536) % 65536, 0);
  EXPECT_EQ(second[1], 0);
  float v = std::bit_cast<float>(static_cast<uint32_t>(second[2] << 16 | second[3]));
  EXPECT_GE(v, 25.0f);
  EXPECT_LE(v, 75.0f);

  const std::string device = R"("host":"127.0.0.1","port":)" + std::to_string(simPort) + R"(,"unit":1)";
  EXPECT_EQ(ask(**c, R"({"id":5,"op":"mb",)" + device + R"(,"fn":6,"addr":10,"values":[4321]})"),
            R"({"id":5,"ok":true,"result":{}})");
  EXPECT_EQ(ask(**c, R"({"id":6,"op":"mb",)" + device + R"(,"fn":3,"addr":10,"count":1})"),
            R"({"id":6,"ok":true,"result":{"regs":[4321]}})");

  EXPECT_EQ(ask(**c, R"({"id":7,"op":"unpair"})"), R"({"id":7,"ok":true,"result":{}})");
  EXPECT_EQ(ask(**c, read), R"({"id":4,"ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})");
  (*c)->Close();

  // The old token is worthless now, and the log names the site but never a code or token.
  auto again = WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", kOrigin}});
  ASSERT_TRUE(again);
  EXPECT_EQ(ask(**again, R"({"id":8,"op":"auth","token":")" + token + "\"}"),
            R"({"id":8,"ok":false,"error":"this browser is not paired with Corvane Voza yet","code":"not_paired"})");
  (*again)->Close();
  std::string log = testsupport::ReadFile(dir.file("voza.log"));
  EXPECT_NE(log.find(std::string("paired: ") + kOrigin), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("pairing code shown for ") + kOrigin), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10s), 0);
}

}  // namespace

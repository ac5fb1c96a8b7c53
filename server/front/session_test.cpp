#include "server/front/session.h"

#include <gtest/gtest.h>

#include <future>
#include <semaphore>
#include <set>

#include "modbus/device.h"
#include "server/front/session_test_support.h"
#include "ws/ws.h"

namespace server {
namespace {

using namespace server::testing;
using testsupport::WsClient;

const std::string kHello =
    R"({"authed":false,"features":["modbus-tcp","scan","serial","openplc","serial-raw","fn22","fn23","rtu-over-tcp","inflight","watch"],"name":"Corvane Voza","paired":false,"protocol":1,"version":"1.1.0"})";

std::string roundTrip(WsClient& c, const std::string& text) {
  auto sent = c.SendText(text);
  if (!sent) return "send failed: " + sent.error().message();
  auto r = c.ReadText();
  if (!r) return "read failed: " + r.error().message();
  return *r;
}

TEST(Envelope, Replies) {
  LiveBridge b;
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  const std::string badMessage = R"({"ok":false,"error":"bad message","code":"bad_request"})";
  const std::string notPaired = R"("ok":false,"error":"pair this browser with Corvane Voza first","code":"not_paired"})";
  struct Case {
    std::string send, want;
  };
  const Case cases[] = {
      // Not a decodable envelope: no id, no token taken.
      {"[]", badMessage},
      {"not json", badMessage},
      {R"({"op":5})", badMessage},
      {R"({"id":7,"op":["hello"]})", badMessage},
      {R"("hello")", badMessage},
      {R"({"id":1,"op":"hello")", badMessage},
      // null is an empty envelope: an empty operation name.
      {"null", "{" + notPaired},
      // The id comes back in the form it was sent, compactly.
      {R"({"id":7,"op":"hello"})", R"({"id":7,"ok":true,"result":)" + kHello + "}"},
      {R"({"id":"a<b","op":"hello"})", R"({"id":"a\u003cb","ok":true,"result":)" + kHello + "}"},
      {R"({"id":null,"op":"hello"})", R"({"id":null,"ok":true,"result":)" + kHello + "}"},
      {R"({"id": { "n" : [1, 2.50, 1e2] },"op":"hello"})", R"({"id":{"n":[1,2.50,1e2]},"ok":true,"result":)" + kHello + "}"},
      {R"({"op":"hello"})", R"({"ok":true,"result":)" + kHello + "}"},
      {R"({"ID":1,"OP":"hello"})", R"({"id":1,"ok":true,"result":)" + kHello + "}"},
      {R"({"id":1,"Id":2,"op":"mb","Op":"hello"})", R"({"id":2,"ok":true,"result":)" + kHello + "}"},
      {R"({"id":"x","op":"mb","host":"10.0.0.1"})", R"({"id":"x",)" + notPaired},
      {R"({"id":3,"op":"no such thing"})", R"({"id":3,)" + notPaired},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.send);
    EXPECT_EQ(roundTrip(**c, tc.send), tc.want);
  }

  // Once paired, the empty name is an unknown operation like any other.
  b.pair(**c);
  EXPECT_EQ(roundTrip(**c, "null"), R"({"ok":false,"error":"unknown operation \"\"","code":"bad_request"})");
  EXPECT_EQ(roundTrip(**c, R"({"id":4,"op":"Hello"})"),
            R"({"id":4,"ok":false,"error":"unknown operation \"Hello\"","code":"bad_request"})");
  (*c)->Close();
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin));
  EXPECT_TRUE(b.log.has(std::string("connected: ") + kOrigin));
}

// 400 messages at once, then 200 per second; undecodable messages take no token.
TEST(Envelope, RequestLimit) {
  auto clock = std::make_shared<std::atomic<int64_t>>(0);  // nanoseconds since the start
  net::TimePoint base = net::Clock::now();
  LiveBridge b([&](Server& s) {
    s.sessionNow = [clock, base] { return base + std::chrono::nanoseconds(clock->load()); };
  });
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();

  std::string burst;
  for (int i = 1; i <= 401; i++) {
    ASSERT_TRUE((*c)->SendText(R"({"id":)" + std::to_string(i) + R"(,"op":"hello"})"));
    if (i == 200) {
      ASSERT_TRUE((*c)->SendText("[]"));  // answered, but free
    }
  }
  int ok = 0;
  std::string last;
  for (int i = 0; i < 402; i++) {
    auto r = (*c)->ReadText();
    ASSERT_TRUE(r) << r.error().message();
    if (r->find(R"("ok":true)") != std::string::npos) ok++;
    last = *r;
  }
  EXPECT_EQ(ok, 400);
  EXPECT_EQ(last, R"({"id":401,"ok":false,"error":"too many requests","code":"rate_limited"})");

  // Half a second later, 100 more.
  clock->fetch_add(500'000'000);
  for (int i = 0; i < 101; i++) ASSERT_TRUE((*c)->SendText(R"({"id":"again","op":"hello"})"));
  ok = 0;
  for (int i = 0; i < 101; i++) {
    auto r = (*c)->ReadText();
    ASSERT_TRUE(r);
    if (r->find(R"("ok":true)") != std::string::npos) ok++;
    last = *r;
  }
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(last, R"({"id":"again","ok":false,"error":"too many requests","code":"rate_limited"})");
  (*c)->Close();
}

// Devices that accept a connection and never answer: the kernel completes the connect from
// the listen backlog, so nothing needs to run.
struct SilentDevices {
  explicit SilentDevices(int n) {
    for (int i = 0; i < n; i++) {
      auto l = net::Listener::Listen("127.0.0.1:0");
      EXPECT_TRUE(l);
      ports.push_back((*l)->Port());
      listeners.push_back(std::move(*l));
    }
  }
  std::string mb(size_t i, int timeoutMs) const {
    return R"({"id":"mb)" + std::to_string(i) + R"(","op":"mb","host":"127.0.0.1","port":)" +
           std::to_string(ports[i]) + R"(,"unit":1,"fn":3,"addr":0,"count":1,"timeout":)" +
           std::to_string(timeoutMs) + "}";
  }
  std::vector<uint16_t> ports;
  std::vector<std::unique_ptr<net::Listener>> listeners;
};

// With 8 operations running, the in-order ones still answer; a 9th stops the reading until a
// slot frees.
TEST(Session, EightSlotsThenTheReaderWaits) {
  LiveBridge b;
  SilentDevices dev(9);
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  b.pair(**c);

  for (size_t i = 0; i < 8; i++) ASSERT_TRUE((*c)->SendText(dev.mb(i, 1500)));
  auto start = std::chrono::steady_clock::now();
  auto r = roundTrip(**c, R"({"id":"h1","op":"hello"})");
  EXPECT_EQ(r.rfind(R"({"id":"h1","ok":true)", 0), 0u) << r;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  ASSERT_TRUE((*c)->SendText(dev.mb(8, 1500)));
  ASSERT_TRUE((*c)->SendText(R"({"id":"h2","op":"hello"})"));
  // The hello is read only after one of the eight has answered.
  auto first = (*c)->ReadText(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind(R"({"id":"mb)", 0), 0u) << *first;
  EXPECT_NE(first->find(R"("code":"io")"), std::string::npos) << *first;
  std::vector<std::string> rest;
  for (int i = 0; i < 9; i++) {
    auto m = (*c)->ReadText(10s);
    ASSERT_TRUE(m) << m.error().message();
    rest.push_back(*m);
  }
  int hellos = 0;
  for (auto& m : rest) hellos += m.rfind(R"({"id":"h2","ok":true)", 0) == 0;
  EXPECT_EQ(hellos, 1);
  (*c)->Close();
}

// Bursts of 1 to 8 quick side-by-side operations (malformed reads), some right after the last
// answer and some after a pause long enough for the session's threads to fall asleep: every
// request is answered exactly once.
TEST(Session, ReadingPassesOnUnderBursts) {
  auto tick = std::make_shared<std::atomic<int64_t>>(0);
  LiveBridge b([&](Server& s) {
    // Each look at the clock is a second later: the request limit never bites.
    s.sessionNow = [tick] { return net::TimePoint{} + std::chrono::seconds(tick->fetch_add(1) + 1); };
  });
  SilentDevices dev(1);
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  b.pair(**c);
  int next = 0;
  for (int round = 0; round < 120; round++) {
    const int n = 1 + round % 8;
    std::set<int> want;
    for (int i = 0; i < n; i++, next++) {
      ASSERT_TRUE((*c)->SendText(R"({"id":)" + std::to_string(next) + R"(,"op":"mb"})"));
      want.insert(next);
    }
    for (int i = 0; i < n; i++) {
      auto r = (*c)->ReadText(10s);
      ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
      auto m = decodeMsg(*r);
      ASSERT_TRUE(m && m->ID) << *r;
      EXPECT_EQ(r->find(R"("ok":false)"), r->find(R"("ok")")) << *r;
      EXPECT_EQ(want.erase(std::stoi(*m->ID)), 1u) << "unexpected or repeated answer " << *r;
    }
    if (round % 3 == 2) std::this_thread::sleep_for(2ms);
  }
  // With the other threads asleep, an operation that takes long leaves the reader free at once:
  // the hello behind it is answered long before the operation ends.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*c)->SendText(dev.mb(0, 1500)));
  auto start = std::chrono::steady_clock::now();
  auto h = roundTrip(**c, R"({"id":"end","op":"hello"})");
  EXPECT_EQ(h.rfind(R"({"id":"end","ok":true)", 0), 0u) << h;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  auto slow = (*c)->ReadText(10s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->rfind(R"({"id":"mb0")", 0), 0u) << *slow;
  (*c)->Close();
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin));
}

// A session that sends nothing is closed when its idle time runs out, pings or not.
TEST(Session, IdleSessionEndsDespitePings) {
  LiveBridge b([](Server& s) { s.sessionIdle = 400ms; });
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  auto start = std::chrono::steady_clock::now();
  bool ended = false;
  while (std::chrono::steady_clock::now() - start < 10s) {
    if (!(*c)->SendFrame(testsupport::kWsPing, "p")) {
      ended = true;
      break;
    }
    auto f = (*c)->ReadMessage(200ms);
    if (f && f->opcode == testsupport::kWsPong) continue;
    if (!f && f.error().Is(net::ErrTimeout)) continue;
    ended = true;  // end of stream
    break;
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin));
}

// A client that floods pings and never reads keeps bytes waiting all the time; the idle limit
// still ends its session (it would otherwise hold a session slot for ever).
TEST(Session, IdleLimitHoldsAgainstAPingFlood) {
  LiveBridge b([](Server& s) { s.sessionIdle = 400ms; });
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    while (!stop.load() && (*c)->SendFrame(testsupport::kWsPing, "p")) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  stop.store(true);
  (*c)->Close();
}

// Stopping the bridge closes the listener and every device connection without waiting for the
// exchanges running on them: Close returns at once, and each exchange ends with an error
// instead of trying again.
TEST(Server, CloseDoesNotWaitForRunningExchanges) {
  struct Case {
    const char* name;
    std::string request;  // a read that would take a minute: 10 s time limit, 5 retries
  };
  SilentDevices dev(1);
  const Case cases[] = {
      {"Modbus TCP", R"({"id":1,"op":"mb","host":"127.0.0.1","port":)" + std::to_string(dev.ports[0]) +
                         R"(,"unit":1,"fn":3,"addr":0,"count":1,"timeout":10000,"retries":5})"},
      {"Modbus RTU", R"({"id":1,"op":"mb","serial":"COM7","unit":1,"fn":3,"addr":0,"count":1,"timeout":10000,"retries":5})"},
  };
  for (const auto& tc : cases) {
    auto script = std::make_shared<ScriptedPort::Script>();  // silent
    LiveBridge b([&](Server& s) { s.serial = scriptedSerial({"COM7"}, script); });
    auto c = b.connect();
    ASSERT_TRUE(c) << c.error().message();
    b.pair(**c);
    ASSERT_TRUE((*c)->SendText(tc.request));
    std::this_thread::sleep_for(300ms);  // the request is out and the device keeps silent

    auto closing = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [&] { b.s->Close(); });
    EXPECT_EQ(closed.wait_for(1s), std::future_status::ready) << tc.name;
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 300ms) << tc.name;
    auto reply = (*c)->ReadText(2s);
    ASSERT_TRUE(reply) << tc.name << ": " << reply.error().message();
    EXPECT_EQ(reply->rfind(R"({"id":1,"ok":false,)", 0), 0u) << tc.name << ": " << *reply;
    EXPECT_NE(reply->find(R"("code":"io")"), std::string::npos) << tc.name << ": " << *reply;
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s) << tc.name;
    (*c)->Close();
  }
}

// A browser that goes away while an operation runs: the operation finishes first, then the
// session ends.
TEST(Session, WaitsForRunningOperations) {
  LiveBridge b;
  SilentDevices dev(1);
  auto c = b.connect();
  ASSERT_TRUE(c);
  b.pair(**c);
  ASSERT_TRUE((*c)->SendText(dev.mb(0, 1500)));
  std::this_thread::sleep_for(100ms);
  (*c)->Close();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(b.s->sessions.load(), 1);
  EXPECT_FALSE(b.log.has(std::string("disconnected: ") + kOrigin));
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin));
  EXPECT_TRUE(waitUntil([&] { return b.s->sessions.load() == 0; }));
}

TEST(Reply, Encoding) {
  EXPECT_EQ(encodeReply(std::nullopt, outcome::ok(Json::object())), R"({"ok":true,"result":{}})");
  Json r = Json::object();
  r["regs"] = {1, 65535};
  EXPECT_EQ(encodeReply(std::string("7"), outcome::ok(r)), R"({"id":7,"ok":true,"result":{"regs":[1,65535]}})");
  EXPECT_EQ(encodeReply(std::string(R"("x")"), outcome::fail(code::io, base::Error("a <b> & \"c\"\xFF"))),
            "{\"id\":\"x\",\"ok\":false,\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\xEF\xBF\xBD\",\"code\":\"io\"}");
}

// The mb result written straight from the device's answer: the same bytes as the JSON value
// that `modbus` builds, member order and all.
TEST(Reply, ModbusResultText) {
  using Bits = std::vector<uint8_t>;
  using Regs = std::vector<uint16_t>;
  struct Case {
    std::optional<Bits> bits;
    std::optional<Regs> regs;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "{}"},
      {Bits{}, std::nullopt, R"({"bits":[]})"},
      {Bits{0, 1, 1}, std::nullopt, R"({"bits":[0,1,1]})"},
      {std::nullopt, Regs{0}, R"({"regs":[0]})"},
      {std::nullopt, Regs{1, 65535, 10, 100, 1000, 10000}, R"({"regs":[1,65535,10,100,1000,10000]})"},
      {Bits{1}, Regs{7}, R"({"bits":[1],"regs":[7]})"},
  };
  for (const Case& c : cases) {
    modbus::Response r{c.bits, c.regs};
    EXPECT_EQ(modbusResultText(r), c.want);
    Json j = Json::object();
    if (c.bits) {
      j["bits"] = Json::array();
      for (uint8_t b : *c.bits) j["bits"].push_back(static_cast<int>(b));
    }
    if (c.regs) {
      j["regs"] = Json::array();
      for (uint16_t v : *c.regs) j["regs"].push_back(static_cast<int>(v));
    }
    EXPECT_EQ(encodeReply(std::string("3"), outcome::okText(modbusResultText(r))),
              encodeReply(std::string("3"), outcome::ok(j)));
  }
}

// Eight reads waiting in one silent device's line hold no thread of the session: the reader
// goes on at once, and the eight time out one after another, in order.
TEST(Session, RequestsInOneDevicesLineLeaveTheReaderFree) {
  LiveBridge b;
  SilentDevices dev(1);
  auto c = b.connect();
  ASSERT_TRUE(c) << c.error().message();
  b.pair(**c);
  for (int i = 0; i < 8; i++) {
    std::string m = dev.mb(0, 200);
    m.replace(m.find(R"("mb0")"), 5, "\"q" + std::to_string(i) + "\"");
    ASSERT_TRUE((*c)->SendText(m));
  }
  auto start = std::chrono::steady_clock::now();
  auto h = roundTrip(**c, R"({"id":"h","op":"hello"})");
  EXPECT_EQ(h.rfind(R"({"id":"h","ok":true)", 0), 0u) << h;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  for (int i = 0; i < 8; i++) {
    auto r = (*c)->ReadText(10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->rfind("{\"id\":\"q" + std::to_string(i) + "\",\"ok\":false", 0), 0u) << *r;
    EXPECT_NE(r->find(R"("code":"io")"), std::string::npos) << *r;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8 * 200ms - 50ms);
  (*c)->Close();
  EXPECT_TRUE(b.log.waitFor(std::string("disconnected: ") + kOrigin));
}

// Several sessions read one device at once, many requests in flight each: every reply comes
// back whole, to its own session, with the right values (the device's answers reach each
// session on its own strand).
TEST(Session, SeveralSessionsShareOneDeviceLine) {
  LiveBridge b;
  auto dev = modbus::NewServer(0);
  for (uint16_t i = 0; i < 16; i++) dev->Holding[i] = static_cast<uint16_t>(1000 + i);
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const std::string port = addr->substr(addr->rfind(':') + 1);
  constexpr int kSessions = 6, kEach = 60;
  std::vector<std::unique_ptr<WsClient>> clients;
  std::string token;
  for (int i = 0; i < kSessions; i++) {
    auto c = b.connect();
    ASSERT_TRUE(c) << c.error().message();
    if (i == 0) {
      token = b.pair(**c);
    } else {
      ASSERT_EQ(roundTrip(**c, R"({"id":"a","op":"auth","token":")" + token + "\"}"),
                R"({"id":"a","ok":true,"result":{"authed":true}})");
    }
    clients.push_back(std::move(*c));
  }
  std::vector<std::jthread> pages;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kSessions; i++) {
    pages.emplace_back([&, i] {
      WsClient& c = *clients[i];
      for (int n = 0; n < kEach; n++) {
        const int reg = (i + n) % 16;
        (void)c.SendText(R"({"id":")" + std::to_string(i) + "-" + std::to_string(n) +
                         R"(","op":"mb","host":"127.0.0.1","port":)" + port + R"(,"unit":1,"fn":3,"addr":)" +
                         std::to_string(reg) + R"(,"count":1})");
      }
      std::set<int> seen;
      for (int n = 0; n < kEach; n++) {
        auto r = c.ReadText(10s);
        if (!r) {
          wrong++;
          return;
        }
        auto m = decodeMsg(*r);
        const std::string prefix = "\"" + std::to_string(i) + "-";
        if (!m || !m->ID || m->ID->rfind(prefix, 0) != 0) {
          wrong++;
          continue;
        }
        const int k = std::stoi(m->ID->substr(prefix.size()));
        const std::string want = R"({"id":)" + *m->ID + R"(,"ok":true,"result":{"regs":[)" +
                                 std::to_string(1000 + (i + k) % 16) + "]}}";
        if (*r != want || !seen.insert(k).second) wrong++;
      }
    });
  }
  pages.clear();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& c : clients) c->Close();
  dev->Close();
}

// Close from another thread makes Serve return while sessions are open; the sessions end.
TEST(Server, ServeReturnsOnCloseWhileSessionsAreOpen) {
  testsupport::TempDir dir;
  CaptureLog log;
  auto s = Server::New(dir.path(), 0, {}, {}, log.logger);
  for (int attempt = 0; attempt < 20; attempt++) {
    s->port = testsupport::FreePort();
    if (s->Listen()) break;
  }
  ASSERT_TRUE(s->Listening());
  auto served = std::async(std::launch::async, [&] { return s->Serve(); });
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; i++) {
    auto c = WsClient::Connect("127.0.0.1", static_cast<int>(s->port), "/ws", {{"Origin", kOrigin}});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(roundTrip(**c, R"({"id":1,"op":"hello"})").rfind(R"({"id":1,"ok":true)", 0), 0u);
    open.push_back(std::move(*c));
  }
  EXPECT_EQ(served.wait_for(100ms), std::future_status::timeout);
  s->Close();
  ASSERT_EQ(served.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(served.get().Is(net::ErrClosed));
  for (auto& c : open) {
    auto f = c->ReadMessage(5s);
    EXPECT_FALSE(f && f->opcode != testsupport::kWsClose) << "the session is still open";
  }
  EXPECT_TRUE(waitUntil([&] { return s->sessions.load() == 0; }));
  EXPECT_FALSE(WsClient::Connect("127.0.0.1", static_cast<int>(s->port), "/ws", {{"Origin", kOrigin}}, 1s));
}

// The loop's thread count comes from the environment; a value it cannot use is said and the
// bridge runs on one thread.
TEST(Server, LoopThreadsFromTheEnvironment) {
  struct Case {
    char* setting;  // for putenv, which keeps the text
    bool logged;
  };
  static char three[] = "CORVANE_VOZA_THREADS=3", nine[] = "CORVANE_VOZA_THREADS=9",
              word[] = "CORVANE_VOZA_THREADS=many", unset[] = "CORVANE_VOZA_THREADS=";
  const Case cases[] = {{three, false}, {nine, true}, {word, true}, {unset, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    putenv(c.setting);
    testsupport::TempDir dir;
    CaptureLog log;
    auto s = Server::New(dir.path(), 0, {}, {}, log.logger);
    const std::string value = std::string(c.setting).substr(std::string(c.setting).find('=') + 1);
    EXPECT_EQ(log.has("CORVANE_VOZA_THREADS: \"" + value + "\" is not a number from 1 to 8; the bridge runs on 1 thread"),
              c.logged);
    // Serving works either way.
    Mailbox box;
    auto ss = detachedSession(*s, box);
    EXPECT_EQ(ask(*ss, box, R"({"id":1,"op":"hello"})"), R"({"id":1,"ok":true,"result":)" + kHello + "}");
  }
  putenv(unset);
}

// So does the time the loop looks for work before it sleeps.
TEST(Server, LoopSpinFromTheEnvironment) {
  struct Case {
    char* setting;  // for putenv, which keeps the text
    bool logged;
  };
  static char zero[] = "CORVANE_VOZA_SPIN_US=0", fifty[] = "CORVANE_VOZA_SPIN_US=50",
              most[] = "CORVANE_VOZA_SPIN_US=1000", over[] = "CORVANE_VOZA_SPIN_US=1001",
              minus[] = "CORVANE_VOZA_SPIN_US=-5", word[] = "CORVANE_VOZA_SPIN_US=50us", unset[] = "CORVANE_VOZA_SPIN_US=";
  const Case cases[] = {{zero, false}, {fifty, false}, {most, false}, {over, true},
                        {minus, true}, {word, true},   {unset, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    putenv(c.setting);
    testsupport::TempDir dir;
    CaptureLog log;
    auto s = Server::New(dir.path(), 0, {}, {}, log.logger);
    const std::string value = std::string(c.setting).substr(std::string(c.setting).find('=') + 1);
    EXPECT_EQ(log.has("CORVANE_VOZA_SPIN_US: \"" + value + "\" is not a number from 0 to 1000; the loop spins for " +
                      std::to_string(kSpinDefault) + " us"),
              c.logged);
    Mailbox box;
    auto ss = detachedSession(*s, box);
    EXPECT_EQ(ask(*ss, box, R"({"id":1,"op":"hello"})"), R"({"id":1,"ok":true,"result":)" + kHello + "}");
  }
  putenv(unset);
}

}  // namespace
}  // namespace server

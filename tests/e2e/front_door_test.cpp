// The running bridge as browsers and hostile pages reach it: the HTTP front door, the
// WebSocket transport and the session's limits, all against the real program.

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WsClient;
using testsupport::WsRefused;

constexpr const char* kOrigin = "http://localhost:5173";
// Both the seeded pairing and the auth message in open() use this constant, so the two can't drift
// apart.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One bridge for the whole suite, with this origin paired (token kToken).
class LiveFrontDoor : public ::testing::Test {
 protected:
  // The pairing is written into the folder before the program that gets this folder through -dir
  // is started. Waiting for the start line keeps the tests from connecting before the bridge is
  // up.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    testsupport::SeedPairing(dir_->path(), kOrigin, kToken);
    port_ = testsupport::FreePort();
    bridge_ = new Process({testsupport::BinaryPath("corvane-voza"), "-dir", dir_->path(), "-port",
                           std::to_string(port_), "-no-notify"});
    ASSERT_TRUE(bridge_->WaitStdout("is running on", 30s)) << bridge_->Stdout() << bridge_->Stderr();
  }
  static void TearDownTestSuite() {
    // The process goes first, because the folder was handed to it as its settings folder and must
    // outlast it.
    delete bridge_;
    delete dir_;
  }

  static std::string http(const std::string& request) { return testsupport::HttpExchange(port_, request); }
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  // Returns null when the connection fails or when the auth reply differs by even one character
  // from the expected text, so callers assert on the pointer. With auth set to false the session
  // stays signed out, which is enough for hello.
  static std::unique_ptr<WsClient> open(bool auth = true) {
    auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}});
    if (!c) return nullptr;
    if (auth) {
      (*c)->SendText(std::string(R"({"id":0,"op":"auth","token":")") + kToken + "\"}");
      auto r = (*c)->ReadText(10s);
      if (!r || *r != R"({"id":0,"ok":true,"result":{"authed":true}})") return nullptr;
    }
    return std::move(*c);
  }

  // Static because gtest builds a new fixture object for each test, while the folder, process and
  // port have to last for the whole suite.
  static testsupport::TempDir* dir_;
  static Process* bridge_;
  static int port_;
};

testsupport::TempDir* LiveFrontDoor::dir_ = nullptr;
Process* LiveFrontDoor::bridge_ = nullptr;
int LiveFrontDoor::port_ = 0;

// Each case sends raw request text and lists fragments that must or must not occur in the whole
// answer, headers and body together. A fragment starting with a blank line, such as the one before
// "forbidden", also pins where the body begins.
TEST_F(LiveFrontDoor, PlainHTTPAnswers) {
  struct Case {
    std::string name, request;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"a LAN name in Host is refused on every path",
       "GET / HTTP/1.1\r\nHost: 192.168.1.5:" + std::to_string(port_) + "\r\nOrigin: " + kOrigin +
           "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 403 Forbidden", "\r\n\r\nforbidden\n", "X-Content-Type-Options: nosniff"},
       {"Access-Control-Allow-Origin", "Cache-Control"}},
      {"the greeting needs no origin",
       "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "Cache-Control: no-store",
        "Corvane Voza 1.1.0 is running. Open Corvane in your browser and choose Connect PLC > Network.\n"},
       {"Access-Control-Allow-Origin"}},
      {"status without origin", "GET /status HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 403 Forbidden"}, {}},
      {"status for the paired origin",
       "POST /status HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + kOrigin + "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "Content-Type: application/json", std::string("Access-Control-Allow-Origin: ") + kOrigin,
        "Vary: Origin", "{\"name\":\"Corvane Voza\",\"paired\":true,\"protocol\":1,\"version\":\"1.1.0\"}\n"},
       {}},
      {"preflight on any path with the private-network question",
       "OPTIONS /nowhere HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + kOrigin +
           "\r\nAccess-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 204 No Content", "Access-Control-Allow-Methods: GET", "Access-Control-Allow-Headers: Content-Type",
        "Access-Control-Max-Age: 600", "Access-Control-Allow-Private-Network: true",
        "Access-Control-Allow-Local-Network: true"},
       {}},
      {"preflight from a site that is not allowed",
       "OPTIONS /status HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 403 Forbidden"}, {"Access-Control-Allow-Origin"}},
      {"paths are exact", "GET /Status HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + kOrigin + "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 404 Not Found", "404 page not found\n"}, {}},
      {"a trailing slash is another path", "GET /ws/ HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 404 Not Found"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = http(c.request);
    // EXPECT rather than ASSERT, so one wrong fragment doesn't hide the rest of the table.
    for (const auto& h : c.has) EXPECT_NE(answer.find(h), std::string::npos) << h << "\n" << answer;
    for (const auto& h : c.hasNot) EXPECT_EQ(answer.find(h), std::string::npos) << h << "\n" << answer;
  }
}

TEST_F(LiveFrontDoor, UpgradesFromSitesThatAreNotAllowedAreRefusedAndLogged) {
  auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", "https://evil.example"}});
  ASSERT_FALSE(c);
  // A refusal has to be an HTTP answer. A plain socket failure would give null here, and the
  // status below could not be read.
  ASSERT_NE(c.error().As<WsRefused>(), nullptr) << c.error().message();
  EXPECT_EQ(c.error().As<WsRefused>()->status, 403);
  // The log line travels through the process's stdout, apart from the HTTP answer, so it may show
  // up a little later and is waited for.
  EXPECT_TRUE(bridge_->WaitStdout("refused a connection from a site that is not allowed: \"https://evil.example\"", 10s));
  // The origin is the paired one this time, so the refusal can only be about the version: 400
  // instead of 403.
  auto bad = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}, {"Sec-WebSocket-Version", "8"}});
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<WsRefused>(), nullptr);
  EXPECT_EQ(bad.error().As<WsRefused>()->status, 400);
  EXPECT_EQ(bad.error().As<WsRefused>()->body, "WebSocket required\n");
}

TEST_F(LiveFrontDoor, HandshakeFollowsTheWorkedExample) {
  auto c = WsClient::Connect("127.0.0.1", port_, "/ws",
                             {{"Origin", kOrigin}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  ASSERT_TRUE(c) << c.error().message();
  // The fixed key makes the accept value predictable: base64 of the SHA-1 of the key joined to the
  // protocol's fixed GUID. The comparison covers the full text, so an extra header or another
  // header order fails too.
  EXPECT_EQ((*c)->handshake(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(LiveFrontDoor, FragmentsPingsAndCloses) {
  auto c = open(false);
  ASSERT_TRUE(c);
  // A message in three fragments with a ping between the second and the third.
  ASSERT_TRUE(c->SendFrame(1, R"({"id":7,)", false));
  // Opcode 0 continues the message already begun, and false says that more fragments follow.
  ASSERT_TRUE(c->SendFrame(0, R"("op":)", false));
  ASSERT_TRUE(c->SendFrame(9, "are you there"));
  ASSERT_TRUE(c->SendFrame(0, R"("hello"})", true));
  // The pong comes first, since the ping was complete before the last fragment finished the hello.
  // ReadMessage is used because the control frame itself is wanted.
  auto pong = c->ReadMessage(10s);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  auto hello = c->ReadText(10s);
  ASSERT_TRUE(hello);
  // The id 7 came in the first fragment and the op in the later ones, so this reply shows that the
  // pieces were joined in order.
  EXPECT_TRUE(hello->starts_with(R"({"id":7,"ok":true,"result":{"authed":false,)")) << *hello;
  // A close with a reason is answered with the status alone.
  ASSERT_TRUE(c->SendFrame(8, std::string("\x03\xe8", 2) + "going away"));
  auto close = c->ReadMessage(10s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  // The two bytes are the status in network order: 0x03e8 is 1000, a normal close.
  EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
}

TEST_F(LiveFrontDoor, OneMebibyteIsTheLimit) {
  // Builds a valid hello of exactly the given size. The head takes 28 bytes and the closing quote
  // and brace 2, so 1048576 needs 1048546 letters of padding. A size below 30 would wrap the
  // unsigned subtraction.
  auto message = [](size_t size) {
    std::string head = R"({"id":1,"op":"hello","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  auto c = open(false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(message(1048576)));
  auto r = c->ReadText(20s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->starts_with(R"({"id":1,"ok":true,)")) << *r;
  // One byte more is refused as soon as the frame header announces it: the header alone is
  // enough to get the close frame (the payload would never be read).
  std::string header = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  // The length marker 127 announces an eight-byte length, highest byte first: 1048577 becomes 00
  // 00 00 00 00 10 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((uint64_t{1048577} >> shift) & 0xff);
  header += std::string(4, '\0');
  ASSERT_TRUE(c->SendRaw(header));
  auto close = c->ReadMessage(20s);
  ASSERT_TRUE(close) << close.error().message();
  EXPECT_EQ(close->opcode, 8);
  // 0x03f1 is 1009, the status for a message that is too big.
  EXPECT_EQ(close->payload, std::string("\x03\xf1", 2));
}

TEST_F(LiveFrontDoor, BurstBeyondTheSessionLimit) {
  auto c = open(false);
  ASSERT_TRUE(c);
  // 1000 messages in one write: 400 are taken at once, then only what the 200 per second
  // refill brings while the burst is read; the rest are refused, each with its own id.
  constexpr int kBurst = 1000;
  std::string burst;
  for (int i = 1; i <= kBurst; ++i) {
    std::string text = "{\"id\":" + std::to_string(i) + ",\"op\":\"hello\"}";
    burst += static_cast<char>(0x81);
    // The length fits in these seven bits only below 126. The longest text here, with id 1000, has
    // 24 bytes, which gives 0x98.
    burst += static_cast<char>(0x80 | text.size());
    burst += std::string(4, '\0');  // a zero masking key leaves the payload as it is
    burst += text;
  }
  // The clock starts before the write, so the measured time covers the whole refill period and the
  // upper bound below can't come out too low.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->SendRaw(burst));
  int ok = 0, limited = 0;
  for (int i = 1; i <= kBurst; ++i) {
    auto r = c->ReadText(30s);
    ASSERT_TRUE(r) << r.error().message();
    if (r->find("\"ok\":true") != std::string::npos) ++ok;
    // The i-th reply must carry id i to count as a refusal. One out of place would be counted
    // nowhere and would show in the final sum.
    if (*r == "{\"id\":" + std::to_string(i) + R"(,"ok":false,"error":"too many requests","code":"rate_limited"})") ++limited;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ok, 400);
  // After half a second, for example, at most 400 + 100 + 1 = 501 may pass; the extra one allows
  // for rounding.
  EXPECT_LE(ok, 400 + static_cast<int>(200 * elapsed) + 1) << elapsed << " s";
  EXPECT_GE(limited, 1);
  EXPECT_EQ(ok + limited, kBurst);
}

TEST_F(LiveFrontDoor, EightBusySlotsBlockTheReader) {
  // A device that accepts and never answers.
  auto silent = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  // Keeps the accepted connections open, so the bridge meets silence and not a closed connection.
  std::vector<std::unique_ptr<net::Conn>> held;
  // Runs until Accept fails, which closing the listener at the end of the test brings about.
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*silent)->Accept();
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });
  auto c = open();
  ASSERT_TRUE(c);
  auto slow = [&](int id) {
    return "{\"id\":" + std::to_string(id) + R"(,"op":"mb","host":"127.0.0.1","port":)" +
           std::to_string((*silent)->Port()) + R"(,"unit":1,"fn":3,"addr":0,"count":1,"timeout":2500})";
  };
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(c->SendText(slow(i)));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->SendText(R"({"id":"h1","op":"hello"})"));
  auto h1 = c->ReadText(10s);
  ASSERT_TRUE(h1);
  EXPECT_TRUE(h1->starts_with(R"({"id":"h1","ok":true)")) << *h1;
  // The limit lies well under the 2500 ms time-out of the slow requests, so this reply can't have
  // waited for one of them to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // answered while eight run
  ASSERT_TRUE(c->SendText(slow(9)));
  ASSERT_TRUE(c->SendText(R"({"id":"h2","op":"hello"})"));
  // The ninth waits for a slot, and the hello behind it waits too: it comes after the first
  // time-outs.
  bool sawTimeout = false;
  // Ten replies are still due at most: nine slow requests and the second hello.
  for (int i = 0; i < 10; ++i) {
    auto r = c->ReadText(15s);
    ASSERT_TRUE(r) << r.error().message();
    if (r->find("the PLC did not answer in time") != std::string::npos) sawTimeout = true;
    if (r->starts_with(R"({"id":"h2")")) {
      EXPECT_TRUE(sawTimeout) << "the hello was answered before any slot was free";
      // Two seconds and not 2.5, because the clock was started after the eight requests had been
      // sent and their time-outs may already have been running.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
      break;
    }
  }
  (*silent)->Close();
  // The listener is closed before the join, otherwise the thread would stay in Accept. The join
  // also comes before the vector it fills is destroyed.
  acceptor.join();
}

TEST_F(LiveFrontDoor, SixteenSessionsAtMost) {
  // Holds the clients for the length of the test; a client destroyed inside the loop would give
  // its place back. None of them signs in, so the limit counts open connections, not authenticated
  // ones.
  std::vector<std::unique_ptr<WsClient>> open16;
  for (int i = 0; i < 16; ++i) {
    auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}});
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    open16.push_back(std::move(*c));
  }
  auto seventeenth = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}});
  ASSERT_FALSE(seventeenth);
  ASSERT_NE(seventeenth.error().As<WsRefused>(), nullptr);
  EXPECT_EQ(seventeenth.error().As<WsRefused>()->status, 503);
  EXPECT_EQ(seventeenth.error().As<WsRefused>()->body, "too many connections\n");
  open16.pop_back();  // one tab closes
  bool admitted = false;
  // The bridge may notice the closed connection only after a moment, so a refusal is tried again,
  // with up to 100 pauses of 50 ms, about five seconds.
  for (int i = 0; i < 100 && !admitted; ++i) {
    auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", kOrigin}});
    if (c) admitted = true;
    else std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(admitted);
}

}  // namespace

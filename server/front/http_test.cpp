/*
 * Checks the answers of ServeHTTP and the two session counts behind /ws, in two ways. The
 * FrontDoor tests hand a built request straight to the server and read a recorder, so headers,
 * bodies and counters can be compared exactly without a socket. The FrontDoorLive tests connect
 * WebSocket clients to a running bridge, where sessions really open, sign in, time out and close.
 * There the counters change on the server's side, so a test that closes a client waits for the
 * count to settle before it relies on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "net/http.h"
#include "server/access/pairing.h"
#include "server/front/session_test_support.h"

namespace server {
namespace {

using namespace server::testing;

// A response flattened for comparison. Headers are kept by exact name, so a test must spell a name
// as the server does.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) != 0; }
  // An absent header reads as "", which lets a table expect "" for "not sent". Where absent and
  // empty must be told apart, has() is the one to use.
  std::string get(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

class FrontDoor : public ::testing::Test {
 protected:
  // The members declared below are already built when this body runs, so the directory and the log
  // exist before the server takes them.
  FrontDoor() { s = Server::New(dir.path(), 0, {}, {}, log.logger); }

  // Runs one request through ServeHTTP on the calling thread and returns once it has been
  // answered. The default host is one the host check accepts, so a test that leaves it out gets
  // past that check.
  Answer serve(const std::string& method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers, const std::string& host = "127.0.0.1:8547") {
    net::http::Request r;
    r.method = method;
    r.target = target;
    // "/status?probe=1" becomes path "/status" and query "probe=1". Without a '?', find gives npos
    // and substr keeps the whole target as the path.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // Host goes first and the rest follow in the order given, duplicates included; the case with
    // two Origin headers depends on that order.
    r.headers.emplace_back("Host", host);
    for (auto& h : headers) r.headers.push_back(h);
    net::http::ResponseRecorder w;
    s->ServeHTTP(w, r);
    Answer a;
    a.status = w.Status();
    // If a name was recorded twice, the later value replaces the earlier one here.
    for (auto& [k, v] : w.headers) a.headers[k] = v;
    a.body = w.body;
    return a;
  }

  testsupport::TempDir dir;
  CaptureLog log;
  // Declared last and so destroyed first: the server goes while the log and the directory it was
  // given still exist.
  std::unique_ptr<Server> s;
};

const char* kCORS[] = {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Private-Network",
                       "Access-Control-Allow-Local-Network", "Access-Control-Allow-Methods",
                       "Access-Control-Allow-Headers", "Access-Control-Max-Age"};

// A request that is not addressed to the bridge by its loopback name gets nothing but 403.
TEST_F(FrontDoor, ForeignHostIsForbiddenEverywhere) {
  // Near misses as well as foreign names: a missing port, another port, upper case, a port with a
  // leading zero, and an empty host.
  for (const char* host : {"192.168.1.5:8547", "localhost", "127.0.0.1:9999", "LOCALHOST:8547", "localhost:08547",
                           "evil.example:8547", ""}) {
    for (const char* method : {"GET", "OPTIONS"}) {
      for (const char* path : {"/", "/status", "/ws", "/nope"}) {
        SCOPED_TRACE(std::string(host) + " " + method + " " + path);
        // The origin is an allowed one and asks for network access, so the missing cross-origin
        // headers below show that the host check comes before all of that.
        Answer a = serve(method, path, {{"Origin", kOrigin}, {"Access-Control-Request-Private-Network", "true"}}, host);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, "forbidden\n");
        EXPECT_EQ(a.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
        // ServeHTTP sets Cache-Control after the host check, so a refused host never reaches it.
        // The nosniff header checked above is present even so, because on this path it comes with
        // the error answer itself.
        EXPECT_FALSE(a.has("Cache-Control"));
        for (const char* h : kCORS) EXPECT_FALSE(a.has(h)) << h;
      }
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrontDoor, Answers) {
  const std::string greeting =
      "Corvane Voza 1.1.0 is running. Open Corvane in your browser and choose Connect PLC > Network.\n";
  const std::string status = "{\"name\":\"Corvane Voza\",\"paired\":false,\"protocol\":1,\"version\":\"1.1.0\"}\n";
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentType;
    bool cors;     // Access-Control-Allow-Origin and Vary
    bool network;  // both ...-Allow-Private-Network and ...-Allow-Local-Network
  };
  // The greeting needs no origin, while /status needs an allowed one. The POST row passes because
  // ServeHTTP treats no method but OPTIONS specially, and "/ws/" gets 404 because paths are
  // compared whole.
  const Case cases[] = {
      {"greeting without origin", "GET", "/", {}, 200, greeting, "text/plain; charset=utf-8", false, false},
      {"greeting to a foreign site", "GET", "/", {{"Origin", "https://evil.example"}}, 200, greeting,
       "text/plain; charset=utf-8", false, false},
      {"greeting to an allowed site", "GET", "/?x=1", {{"Origin", kOrigin}}, 200, greeting,
       "text/plain; charset=utf-8", true, false},
      {"status without origin", "GET", "/status", {}, 403, "forbidden\n", "text/plain; charset=utf-8", false, false},
      {"status to a foreign site", "GET", "/status", {{"Origin", "null"}}, 403, "forbidden\n",
       "text/plain; charset=utf-8", false, false},
      {"status", "GET", "/status?probe=1", {{"Origin", kOrigin}}, 200, status, "application/json", true, false},
      {"status by POST", "POST", "/status", {{"Origin", kOrigin}}, 200, status, "application/json", true, false},
      {"status asking for the network", "GET", "/status",
       {{"Origin", kOrigin}, {"Access-Control-Request-Local-Network", "true"}}, 200, status, "application/json", true,
       true},
      {"paths are exact", "GET", "/ws/", {{"Origin", kOrigin}}, 404, "404 page not found\n",
       "text/plain; charset=utf-8", true, false},
      {"paths are case-sensitive", "GET", "/Status", {{"Origin", kOrigin}}, 404, "404 page not found\n",
       "text/plain; charset=utf-8", true, false},
      {"unknown path", "GET", "/index.html", {}, 404, "404 page not found\n", "text/plain; charset=utf-8", false, false},
      {"first origin counts", "GET", "/status", {{"Origin", "https://evil.example"}, {"Origin", kOrigin}}, 403,
       "forbidden\n", "text/plain; charset=utf-8", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = serve(c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.get("Content-Type"), c.contentType);
    EXPECT_EQ(a.get("Cache-Control"), "no-store");
    EXPECT_EQ(a.get("X-Content-Type-Options"), "nosniff");
    // The allowed origin is echoed back by name, and Vary goes with it because the answer then
    // differs from site to site.
    EXPECT_EQ(a.get("Access-Control-Allow-Origin"), c.cors ? kOrigin : "");
    EXPECT_EQ(a.get("Vary"), c.cors ? "Origin" : "");
    EXPECT_EQ(a.get("Access-Control-Allow-Private-Network"), c.network ? "true" : "");
    EXPECT_EQ(a.get("Access-Control-Allow-Local-Network"), c.network ? "true" : "");
    // This header belongs to preflight answers, and no row in the table uses OPTIONS.
    EXPECT_FALSE(a.has("Access-Control-Allow-Methods"));
  }
}

// Preflights are answered on any path, for allowed sites only.
TEST_F(FrontDoor, Preflight) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool network;
  };
  // Either request header with the exact value "true" brings both answer headers. In the "both"
  // row one says "false" and the other still suffices; "TRUE" does not match, yet the preflight
  // itself succeeds with 204.
  const Case cases[] = {
      {"private network", {{"Origin", kOrigin}, {"Access-Control-Request-Private-Network", "true"}}, 204, true},
      {"local network", {{"Origin", kOrigin}, {"Access-Control-Request-Local-Network", "true"}}, 204, true},
      {"both", {{"Origin", kOrigin}, {"Access-Control-Request-Private-Network", "false"},
                {"Access-Control-Request-Local-Network", "true"}}, 204, true},
      {"neither", {{"Origin", kOrigin}}, 204, false},
      {"upper case TRUE", {{"Origin", kOrigin}, {"Access-Control-Request-Private-Network", "TRUE"}}, 204, false},
      {"foreign site", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Private-Network", "true"}}, 403,
       false},
      {"no origin", {}, 403, false},
  };
  // An unknown path and /ws are here because OPTIONS is answered before the path is looked at.
  for (const char* path : {"/status", "/no/such/path", "/ws"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      Answer a = serve("OPTIONS", path, c.headers);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.get("Cache-Control"), "no-store");
      EXPECT_EQ(a.get("Access-Control-Allow-Private-Network"), c.network ? "true" : "");
      EXPECT_EQ(a.get("Access-Control-Allow-Local-Network"), c.network ? "true" : "");
      if (c.status == 204) {
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.get("Access-Control-Allow-Origin"), kOrigin);
        EXPECT_EQ(a.get("Access-Control-Allow-Methods"), "GET");
        EXPECT_EQ(a.get("Access-Control-Allow-Headers"), "Content-Type");
        EXPECT_EQ(a.get("Access-Control-Max-Age"), "600");
      } else {
        EXPECT_EQ(a.body, "forbidden\n");
        EXPECT_FALSE(a.has("Access-Control-Allow-Origin"));
        EXPECT_FALSE(a.has("Access-Control-Allow-Methods"));
      }
    }
  }
  // A preflight to /ws returns before a slot is reserved and before a refused origin is logged, so
  // neither the count nor the log may change.
  EXPECT_EQ(s->sessions.load(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrontDoor, StatusShowsPairing) {
  // Pairs through the pairing object directly, without a session: begin yields the code and finish
  // takes it for the same origin.
  auto code = s->pair->begin(kOrigin);
  ASSERT_TRUE(code);
  ASSERT_TRUE(s->pair->finish(kOrigin, *code));
  Answer a = serve("GET", "/status", {{"Origin", kOrigin}});
  EXPECT_EQ(a.body, "{\"name\":\"Corvane Voza\",\"paired\":true,\"protocol\":1,\"version\":\"1.1.0\"}\n");
  // Another allowed site is not paired by it.
  a = serve("GET", "/status", {{"Origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(a.body, "{\"name\":\"Corvane Voza\",\"paired\":false,\"protocol\":1,\"version\":\"1.1.0\"}\n");
}

TEST_F(FrontDoor, WebSocketRefusals) {
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}};
  // Works on a copy, so the plain upgrade headers stay without an Origin for the request that
  // needs none.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };

  // Sites that are not allowed are refused and logged, the origin quoted.
  Answer a = serve("GET", "/ws", with({{"Origin", "https://evil.example/\"x"}}));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "forbidden\n");
  a = serve("GET", "/ws", upgrade);
  EXPECT_EQ(a.status, 403);
  // Two lines, not one summed up, because the key given to LogSummed contains the origin and the
  // two origins differ. A missing Origin is logged as an empty quoted string.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "refused a connection from a site that is not allowed: \"https://evil.example/\\\"x\"",
                             "refused a connection from a site that is not allowed: \"\""}));

  // Not an upgrade: the WebSocket layer answers, and the reserved session slot is given back.
  a = serve("GET", "/ws", {{"Origin", kOrigin}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "WebSocket required\n");
  // The cross-origin headers were set before the handshake was tried, so they are still there on
  // its failure.
  EXPECT_EQ(a.get("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(s->sessions.load(), 0);
  // A proper upgrade whose connection cannot be taken over gives its slot back too.
  a = serve("GET", "/ws", with({{"Origin", kOrigin}}));
  // Both counts had been raised before the handshake, so both must come back to 0; one left behind
  // would use up a place for good.
  EXPECT_EQ(s->sessions.load(), 0);
  EXPECT_EQ(s->unsignedSessions.load(), 0);

  // With 8 sessions that have not signed in, a site without a pairing is refused as well.
  s->unsignedSessions = 8;
  a = serve("GET", "/ws", with({{"Origin", kOrigin}}));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "too many connections that have not signed in; try again in a moment\n");
  // The session slot is taken first, 0 to 1, and handed back when the second limit refuses, so the
  // count is 0 again.
  EXPECT_EQ(s->sessions.load(), 0);
  EXPECT_EQ(s->unsignedSessions.load(), 8);
  // The count was set by hand with no session behind it, so nothing else would bring it down.
  s->unsignedSessions = 0;

  // With 16 sessions open, nothing more is accepted and nothing is logged.
  s->sessions = 16;
  a = serve("GET", "/ws", with({{"Origin", kOrigin}}));
  EXPECT_EQ(a.status, 503);
  // The limit on all sessions is checked first, which is why this text appears and not the one
  // about signing in.
  EXPECT_EQ(a.body, "too many connections\n");
  EXPECT_EQ(a.get("Cache-Control"), "no-store");
  EXPECT_EQ(s->sessions.load(), 16);
  // The two lines are those of the refused origins at the start of this test.
  EXPECT_EQ(log.lines().size(), 2u);
  s->sessions = 0;
}

// Upgrades that arrive together never open more than 16 sessions; a closed one frees its place.
TEST(FrontDoorLive, SessionLimitIsExact) {
  LiveBridge b;
  {
    // The pages are of a paired site, so that the limit on sessions that have not signed in
    // plays no part.
    auto first = b.connect();
    ASSERT_TRUE(first) << first.error().message();
    b.pair(**first);
    (*first)->Close();
    // The server notices the close in its own time. Going on while this session still held a slot
    // would leave 15 places for the crowd below instead of 16.
    ASSERT_TRUE(waitUntil([&] { return b.s->sessions.load() == 0; }));
  }
  std::vector<std::unique_ptr<testsupport::WsClient>> open;
  // Guards the vector that the connecting threads fill; the two counters are atomic and need no
  // lock.
  std::mutex mu;
  std::atomic<int> refused{0}, other{0};
  {
    // The threads join when this vector goes out of scope, so the checks after the block see the
    // final results without locking.
    std::vector<std::jthread> th;
    // 24 attempts for 16 places must leave exactly 8 refused.
    for (int i = 0; i < 24; i++) {
      th.emplace_back([&] {
        auto c = b.connect();
        if (c) {
          std::scoped_lock lock(mu);
          open.push_back(std::move(*c));
          return;
        }
        const auto* r = c.error().As<testsupport::WsRefused>();
        // The body is compared too, since the limit on sessions not signed in also answers 503;
        // such a refusal would land in other.
        if (r != nullptr && r->status == 503 && r->body == "too many connections\n") {
          refused++;
        } else {
          other++;
        }
      });
    }
  }
  EXPECT_EQ(open.size(), 16u);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(b.s->sessions.load(), 16);

  // Every open session works; a 17th is refused until one of them ends.
  for (auto& c : open) {
    // A reply shows that the session behind the handshake is running, not merely counted.
    ASSERT_TRUE(c->SendText(R"({"op":"hello"})"));
    auto r = c->ReadText();
    ASSERT_TRUE(r) << r.error().message();
  }
  auto extra = b.connect();
  ASSERT_FALSE(extra);
  ASSERT_NE(extra.error().As<testsupport::WsRefused>(), nullptr);
  EXPECT_EQ(extra.error().As<testsupport::WsRefused>()->status, 503);

  open.back()->Close();
  open.pop_back();
  // Connecting before the count falls to 15 could still be refused, as the slot is free only once
  // the server has ended the session.
  ASSERT_TRUE(waitUntil([&] { return b.s->sessions.load() == 15; }));
  auto again = b.connect();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->SendText(R"({"id":1,"op":"hello"})"));
  EXPECT_TRUE((*again)->ReadText());
  (*again)->Close();
  for (auto& c : open) c->Close();
}

constexpr const char* kStranger = "http://localhost:9999";  // allowed, never paired

// Sessions that have not signed in take at most 8 of the 16 places; a page of a paired site
// still gets in, and a session that signs in gives its place among them back.
TEST(FrontDoorLive, SessionsNotSignedInTakeAtMostHalfThePlaces) {
  LiveBridge b;
  auto owner = b.connect();
  ASSERT_TRUE(owner) << owner.error().message();
  // Pairing signs this session in, so it leaves the count checked next. The token is kept for a
  // second page of the same site.
  const std::string token = b.pair(**owner);
  EXPECT_EQ(b.s->unsignedSessions.load(), 0);

  std::vector<std::unique_ptr<testsupport::WsClient>> strangers;
  // With the owner this makes 9 sessions of 16, so the refusal that follows can come only from the
  // limit on sessions not signed in.
  for (int i = 0; i < 8; i++) {
    auto c = b.connect(kStranger);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    strangers.push_back(std::move(*c));
  }
  auto ninth = b.connect(kStranger);
  ASSERT_FALSE(ninth);
  const auto* refused = ninth.error().As<testsupport::WsRefused>();
  ASSERT_NE(refused, nullptr) << ninth.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many connections that have not signed in; try again in a moment\n");

  // The paired site's page: let in, and no longer counted once it has signed in.
  auto page = b.connect();
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_TRUE((*page)->SendText(R"({"id":1,"op":"auth","token":")" + token + "\"}"));
  auto r = (*page)->ReadText();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"id":1,"ok":true,"result":{"authed":true}})");
  // A paired origin skips that limit: the upgrade raised the count from 8 to 9, and signing in
  // brought it back to 8. The reply is read first, so the sign-in has been handled by now.
  EXPECT_EQ(b.s->unsignedSessions.load(), 8);

  // A stranger that leaves makes room for another.
  strangers.back()->Close();
  strangers.pop_back();
  ASSERT_TRUE(waitUntil([&] { return b.s->unsignedSessions.load() == 7; }));
  auto next = b.connect(kStranger);
  ASSERT_TRUE(next) << next.error().message();
  (*next)->Close();
  (*page)->Close();
  (*owner)->Close();
  for (auto& c : strangers) c->Close();
  ASSERT_TRUE(waitUntil([&] { return b.s->sessions.load() == 0; }));
  // Read without waiting, so this relies on a session giving back its place here no later than its
  // slot in sessions.
  EXPECT_EQ(b.s->unsignedSessions.load(), 0);
}

// Waits for the close frame of a session that did not sign in in time and answers it; the
// frame's status and reason, or what came instead.
std::string closeOf(testsupport::WsClient& c, net::Duration within) {
  // The time given bounds each read and not the whole wait: every reply that is skipped starts a
  // new one.
  for (;;) {
    auto f = c.ReadMessage(within);
    if (!f) return "no close frame: " + f.error().message();
    if (f->opcode != testsupport::kWsClose) continue;  // replies to greetings
    (void)c.SendFrame(testsupport::kWsClose, f->payload);
    if (f->payload.size() < 2) return "close without a status";
    // The status is two bytes, high byte first: 0x03 and 0xF0 give 3 * 256 + 240 = 1008. The casts
    // matter where char is signed, since 0xF0 would otherwise widen to a negative number.
    const int status = (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
    return std::to_string(status) + " " + f->payload.substr(2);
  }
}

// A session that neither signs in nor pairs is closed when the sign-in time has passed, greetings
// or not; pairing gives it until its code expires; signing out starts the time again.
TEST(FrontDoorLive, SessionsThatDoNotSignInInTimeAreClosed) {
  // A short limit keeps the test quick; the waits further down are chosen against these 600 ms.
  LiveBridge b([](Server& s) { s.signInLimit = 600ms; });
  const std::string kClosed = "1008 this page did not sign in or begin pairing in time";
  struct Case {
    std::string name;
    bool greets;  // sends hello every 100 ms meanwhile
  };
  for (const Case& tc : {Case{"idle", false}, Case{"greeting", true}}) {
    SCOPED_TRACE(tc.name);
    auto c = b.connect(kStranger);
    ASSERT_TRUE(c) << c.error().message();
    // Taken after connecting, when the server's time may already be running. The lower bound below
    // is therefore 500 ms and not the full 600.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    // Declared after the client and the flag it uses, so it is joined before either is destroyed.
    std::jthread greeter;
    if (tc.greets) {
      greeter = std::jthread([&] {
        while (!stop.load() && (*c)->SendText(R"({"op":"hello"})")) std::this_thread::sleep_for(100ms);
      });
    }
    EXPECT_EQ(closeOf(**c, 5s), kClosed);
    // Ends the greeter's loop; without it the join at the end of the scope would wait until a send
    // failed.
    stop = true;
    const auto took = std::chrono::steady_clock::now() - start;
    // Holds for both cases: the close must not come early, and greetings must not put it off.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 4s);
  }
  EXPECT_TRUE(b.log.waitFor(std::string("closed a session that did not sign in in time: ") + kStranger));
  ASSERT_TRUE(waitUntil([&] { return b.s->sessions.load() == 0; }));
  EXPECT_EQ(b.s->unsignedSessions.load(), 0);

  // Pairing: the code may be typed later than the sign-in time.
  auto c = b.connect(kStranger);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->SendText(R"({"id":"b","op":"pair_begin"})"));
  EXPECT_EQ(*(*c)->ReadText(), R"({"id":"b","ok":true,"result":{"shown":true}})");
  // Twice the sign-in limit. Here a read that fails is the wanted result, since any message, a
  // close frame included, would mean the session did not stay quiet.
  auto quiet = (*c)->ReadMessage(1200ms);
  // The opcode is read only if the check fails, which is exactly when there is a message to take
  // it from.
  EXPECT_FALSE(quiet) << "closed while pairing: opcode " << int(quiet->opcode);
  // The code is the last one the bridge showed, spliced into the JSON text.
  ASSERT_TRUE((*c)->SendText(R"({"id":"f","op":"pair_finish","code":")" + b.codes.last() + "\"}"));
  auto r = (*c)->ReadText();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find(R"("ok":true)"), std::string::npos) << *r;
  // Signed in: the time does not run.
  quiet = (*c)->ReadMessage(1200ms);
  EXPECT_FALSE(quiet) << "closed while signed in: opcode " << int(quiet->opcode);
  // Signed out again: it runs once more.
  ASSERT_TRUE((*c)->SendText(R"({"id":"u","op":"unpair"})"));
  EXPECT_EQ(*(*c)->ReadText(), R"({"id":"u","ok":true,"result":{}})");
  // The reply to unpair has been read, so the restarted time may have begun slightly earlier;
  // hence 500 ms again as the lower bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closeOf(**c, 5s), kClosed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  (*c)->Close();
  ASSERT_TRUE(waitUntil([&] { return b.s->sessions.load() == 0; }));
  EXPECT_EQ(b.s->unsignedSessions.load(), 0);
}

}  // namespace
}  // namespace server

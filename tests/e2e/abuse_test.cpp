// Misuse from this computer, against the real programs: a page that stops reading its replies,
// connections that never sign in, idle keep-alive HTTP connections, and WebSocket framing that
// the protocol forbids. Each case starts the bridge and a simulator as a user does and talks to
// them over loopback only.
//
// Hidden settings the bridge reads from its environment, so that these cases need not wait for
// the real time limits:
//   CV_SIGN_IN_LIMIT_MS  how long a session may stay neither signed in nor pairing (30 s)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/pairing_seed.h"
#include "tests/support/sim_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::WsClient;
using Clock = std::chrono::steady_clock;

const std::string kOrigin = "http://localhost:5173";
const std::string kStranger = "http://localhost:9999";  // allowed, never paired
const std::string kToken = "61627573652074657374732070616972696e6720746f6b656e2c206e6f742072";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using Sim = testsupport::SimProcess;

// The bridge, started in a fresh settings folder that holds one pairing for kOrigin.
class Bridge {
 public:
  // `config`: the content of config.json, or "" for none.
  explicit Bridge(std::map<std::string, std::string> env = {}, const std::string& config = "") {
    testsupport::SeedPairing(dir_.path(), kOrigin, kToken);
    if (!config.empty()) testsupport::WriteFile(dir_.file("config.json"), config);
    port_ = testsupport::FreePort();
    p_ = std::make_unique<Process>(
        std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir", dir_.path(), "-port",
                                 std::to_string(port_), "-no-notify"},
        Process::Options{std::move(env), ""});
    if (!p_->WaitStdout("is running on", 15s)) ADD_FAILURE() << "the bridge did not start: " << p_->Stdout() << p_->Stderr();
  }
  Process& proc() { return *p_; }
  int port() const { return port_; }

  base::Result<std::unique_ptr<WsClient>> Connect(const std::string& origin, net::Duration timeout = 10s) {
    return WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", origin}}, timeout);
  }
  std::unique_ptr<WsClient> Authed() {
    auto c = Connect(kOrigin);
    if (!c) {
      ADD_FAILURE() << "cannot open a session: " << c.error().message();
      return nullptr;
    }
    json r = Call(**c, json{{"id", 0}, {"op", "auth"}, {"token", kToken}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return std::move(*c);
  }
  static json Call(WsClient& c, const json& req, net::Duration timeout = 15s) {
    EXPECT_TRUE(c.SendText(req.dump()));
    auto r = c.ReadText(timeout);
    if (!r) return json{{"read_error", r.error().message()}};
    return json::parse(*r, nullptr, false);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> p_;
};

json ReadRegs(const Sim& sim, const json& id, int timeoutMs = 1000) {
  return json{{"id", id},   {"op", "mb"}, {"host", sim.host()}, {"port", sim.portNumber()}, {"unit", 1},
              {"fn", 3},    {"addr", 0},  {"count", 4},         {"timeout", timeoutMs}, {"retries", 0}};
}

// A plain TCP connection to the bridge, for what the WebSocket client will not do: stop
// reading, hold an HTTP connection open, send half a request.
class Raw {
 public:
  // `rcvbuf` > 0: the receive buffer is made that small before connecting, so that a reader
  // that stops fills it quickly.
  explicit Raw(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return ok_; }

  // Sends all of `bytes`, waiting at most `limit` for room; false when it could not.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }

  // Reads until `until` appears in what came (returned whole), the peer closes (then
  // `closed` is set) or `limit` passes.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds limit, bool* closed = nullptr) {
    const auto deadline = Clock::now() + limit;
    if (closed) *closed = false;
    while (until.empty() || got_.find(until) == std::string::npos) {
      // At least one look, even when the time is up: what already came counts.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) {
        if (left <= 0) break;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Waits at most `limit` for the peer to close, dropping what it sends meanwhile; false when
  // the connection is still open after it.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    bool closed = false;
    ReadUntil("", limit, &closed);
    return closed;
  }
  void Forget() { got_.clear(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// One masked client frame (the key is all zeros, so the payload goes as it is).
std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

std::string Upgrade(int port, const std::string& origin, const std::string& method = "GET",
                    const std::string& connection = "Upgrade", const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return method + " /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
         "\r\nUpgrade: websocket\r\nConnection: " + connection + "\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// ---- a page that stops reading ----

// The device's time to answer: long enough for a stuck page to fill its buffers meanwhile, also
// in a slow (sanitizer) build on a busy machine.
constexpr auto kStuckDelay = 3000ms;

// A paired page that asks the device for registers and then for ever more large greetings,
// and never reads an answer again: the bridge's writes to it stall once the buffers are full.
std::unique_ptr<Raw> StuckPage(Bridge& b, const Sim& sim) {
  auto r = std::make_unique<Raw>(b.port(), 4096);
  if (!r->ok() || !r->Send(Upgrade(b.port(), kOrigin)) || r->ReadUntil("\r\n\r\n", 5s).rfind("HTTP/1.1 101", 0) != 0) {
    ADD_FAILURE() << "the stuck page could not upgrade";
    return nullptr;
  }
  EXPECT_TRUE(r->Send(Frame(1, json{{"id", 0}, {"op", "auth"}, {"token", kToken}}.dump())));
  EXPECT_NE(r->ReadUntil("\"ok\":true", 5s).find("\"ok\":true"), std::string::npos) << "the stuck page was not let in";
  EXPECT_TRUE(r->Send(Frame(1, ReadRegs(sim, "stuck", 5000).dump())));
  // Each greeting comes back with its 64 KiB id: a few dozen fill every buffer on the way.
  const std::string bigHello = Frame(1, json{{"id", std::string(64 * 1024, 'x')}, {"op", "hello"}}.dump());
  const auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i) {
    if (!r->Send(bigHello, 200ms)) break;  // the bridge stopped reading: full
  }
  // The device's reply to it is due after the buffers are full.
  EXPECT_LT(Ms(Clock::now() - t0), Ms(kStuckDelay)) << "the stuck page's buffers took too long to fill";
  return r;
}

TEST(AbuseTest, PageThatStopsReadingDelaysNoOtherPage) {
  for (int stuck : {1, 2}) {
    SCOPED_TRACE(std::to_string(stuck) + " stuck page(s)");
    Sim sim("127.0.0.31:0", {"-delay", std::to_string(kStuckDelay.count())});
    Bridge b;
    auto good = b.Authed();
    ASSERT_TRUE(good);
    std::vector<std::unique_ptr<Raw>> stuckPages;
    for (int i = 0; i < stuck; ++i) stuckPages.push_back(StuckPage(b, sim));
    // Each stuck page's request has had its turn at the device: its reply cannot be written.
    std::this_thread::sleep_for(kStuckDelay * stuck + 300ms);
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      json r = Bridge::Call(*good, ReadRegs(sim, i, 5000), 60s);
      const double took = Ms(Clock::now() - t0);
      std::printf("  %d stuck page(s): reply %d after %.0f ms\n", stuck, i, took);
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
      // Its own turn at the device, perhaps after the end of a stuck page's turn: far below
      // the 10 s that one stuck write may take.
      EXPECT_LT(took, Ms(kStuckDelay * 2 + 1000ms)) << r.dump();
    }
  }
}

// ---- connections that never sign in ----

TEST(AbuseTest, IdleStrangersDoNotLockAPairedPageOut) {
  Bridge b;
  std::vector<std::unique_ptr<WsClient>> strangers;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    auto c = b.Connect(kStranger);
    if (c) {
      strangers.push_back(std::move(*c));
    } else if (const auto* r = c.error().As<testsupport::WsRefused>(); r && r->status == 503) {
      ++refused;
    } else {
      FAIL() << "stranger " << i << ": " << c.error().message();
    }
  }
  // A greeting now and then keeps none of them in past the sign-in time; none of that may
  // take the paired pages' room. At most half of the slots go to sessions that never signed in.
  for (auto& c : strangers) {
    json r = Bridge::Call(*c, json{{"id", 1}, {"op", "hello"}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
  }
  EXPECT_LE(strangers.size(), 8u);
  EXPECT_EQ(strangers.size() + refused, 16u);
  std::vector<std::unique_ptr<WsClient>> paired;
  for (int i = 0; i < 8; ++i) {
    auto c = b.Authed();
    ASSERT_TRUE(c) << "paired page " << i;
    paired.push_back(std::move(c));
  }
}

TEST(AbuseTest, SessionThatNeverSignsInIsClosedAfterTheSignInTime) {
  Bridge b(std::map<std::string, std::string>{{"CV_SIGN_IN_LIMIT_MS", "1500"}});
  auto stranger = b.Connect(kStranger);
  ASSERT_TRUE(stranger) << stranger.error().message();
  auto idle = b.Connect(kStranger);
  ASSERT_TRUE(idle) << idle.error().message();
  auto signedIn = b.Authed();
  ASSERT_TRUE(signedIn);
  // Greetings do not count as signing in.
  const auto t0 = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - t0 < 6s) {
    if (!(*stranger)->SendText(json{{"id", "h"}, {"op", "hello"}}.dump())) break;
    for (;;) {
      auto m = (*stranger)->ReadMessage(300ms);
      if (!m) {
        closed = m.error().message().find("time") == std::string::npos;
        break;
      }
      if (m->opcode == testsupport::kWsClose) {
        closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(closed) << "a stranger that only greets is still in after " << Ms(Clock::now() - t0) << " ms";
  EXPECT_GE(Ms(Clock::now() - t0), 1000);
  // One that does nothing at all goes the same way.
  auto m = (*idle)->ReadMessage(5s);
  EXPECT_TRUE(!m || m->opcode == testsupport::kWsClose) << "the idle stranger is still in";
  // A signed-in session is not touched.
  json r = Bridge::Call(*signedIn, json{{"id", 2}, {"op", "hello"}});
  EXPECT_EQ(r["result"].value("authed", false), true) << r.dump();
}

// ---- idle HTTP connections ----

std::string Get(int port, const std::string& path = "/") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

TEST(AbuseTest, IdleKeepAliveConnectionsDoNotLockThePageOut) {
  if (std::getenv("CV_LAUNCHER")) GTEST_SKIP() << "the descriptor limit is set on the Linux process";
  Bridge b;
  // Few descriptors, as on a machine with many programs running: 128, more than a full house
  // of sessions and the HTTP connection limit need, fewer than the idle connections below.
  rlimit lim{128, 128};
  ASSERT_EQ(::prlimit(b.proc().pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  // Each one asks for the greeting, gets it and stays open. Once the bridge takes no more
  // connections a few unanswered ones are enough to show it.
  std::vector<std::unique_ptr<Raw>> idle;
  int unanswered = 0;
  for (int i = 0; i < 150 && unanswered < 3; ++i) {
    auto r = std::make_unique<Raw>(b.port());
    if (!r->ok()) break;
    if (!r->Send(Get(b.port())) || r->ReadUntil("is running", 2s).find("is running") == std::string::npos) ++unanswered;
    idle.push_back(std::move(r));
  }
  EXPECT_EQ(unanswered, 0) << "after " << idle.size() << " idle connections";
  const auto t0 = Clock::now();
  auto c = b.Connect(kOrigin, 5s);
  std::printf("  the page's upgrade after %zu idle connections (%d unanswered): %s after %.0f ms\n", idle.size(),
              unanswered, c ? "let in" : c.error().message().c_str(), Ms(Clock::now() - t0));
  ASSERT_TRUE(c) << c.error().message();
  json r = Bridge::Call(**c, json{{"id", 0}, {"op", "auth"}, {"token", kToken}});
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
}

TEST(AbuseTest, IdleAndHalfSentRequestsEndInTime) {
  Bridge b;
  struct Case {
    std::string name;
    std::string send;
    std::string answerFirst;  // the start of an answer due before the close, or ""
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      // An idle keep-alive connection waits for its next request as long as for the first
      // request's header: 5 s.
      {"idle after one request", Get(b.port()), "HTTP/1.1 200", 7s},
      {"idle from the start", "", "", 7s},
      {"header never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) + "\r\n", "", 7s},
      // A body that never comes may not hold the connection either.
      {"body never arrives",
       "POST /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) +
           "\r\nOrigin: " + kOrigin + "\r\nContent-Length: 100000\r\n\r\nonly this",
       "", 15s},
  };
  // All at once, so the case takes the longest time limit, not their sum.
  std::vector<std::unique_ptr<Raw>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_unique<Raw>(b.port()));
    ASSERT_TRUE(conns.back()->ok());
    if (!c.send.empty()) ASSERT_TRUE(conns.back()->Send(c.send));
  }
  const auto t0 = Clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cases[i].within - (Clock::now() - t0));
    bool closed = false;
    std::string got = conns[i]->ReadUntil("", std::max(left, 0ms), &closed);
    EXPECT_TRUE(closed) << "still open after " << Ms(Clock::now() - t0) << " ms";
    if (!cases[i].answerFirst.empty()) EXPECT_EQ(got.rfind(cases[i].answerFirst, 0), 0u) << got;
  }
}

// The limit on plain HTTP connections comes from config.json: past it the connection idle
// longest goes first, and a new one is refused only while every counted one is busy.
TEST(AbuseTest, HTTPConnectionLimitFromTheSettingsFile) {
  Bridge b({}, R"({"connections": 3})");
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Raw>(b.port()));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->Send(Get(b.port())));
    EXPECT_NE(conns.back()->ReadUntil("is running", 5s).find("is running"), std::string::npos) << i;
  }
  EXPECT_TRUE(conns[0]->ClosedWithin(3s)) << "the fourth connection did not take the first one's place";
  // The three counted ones in the middle of a request: no room for a fifth.
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(conns[i]->Send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);
  Raw fifth(b.port());
  ASSERT_TRUE(fifth.ok());
  bool closed = false;
  const std::string got = fifth.ReadUntil("connections\n", 5s, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\ntoo many connections\n"), std::string::npos) << got;
}

// ---- framing that the protocol forbids ----

TEST(AbuseTest, ForbiddenHandshakesGet400) {
  Bridge b;
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"upgrade by POST", Upgrade(b.port(), kOrigin, "POST")},
      {"upgrade only inside another word", Upgrade(b.port(), kOrigin, "GET", "xupgradex")},
      {"key that is no 16-byte nonce", Upgrade(b.port(), kOrigin, "GET", "Upgrade", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(b.port());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.Send(c.request));
    std::string got = r.ReadUntil("\r\n", 5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  }
  // The same request done right is let in.
  Raw r(b.port());
  ASSERT_TRUE(r.Send(Upgrade(b.port(), kOrigin)));
  EXPECT_EQ(r.ReadUntil("\r\n", 5s).rfind("HTTP/1.1 101", 0), 0u);
}

TEST(AbuseTest, ForbiddenFramesCloseWith1002) {
  Bridge b;
  struct Case {
    std::string name;
    uint8_t opcode;
    std::string payload;
    bool fin;
    // The bridge refuses the frame on its header and closes while the payload is still on the
    // way: the connection may then be reset before its close frame is read. No pong, either way.
    bool mayReset = false;
  };
  const std::vector<Case> cases = {
      {"ping of 126 bytes", testsupport::kWsPing, std::string(126, 'p'), true},
      {"ping of 1 MiB", testsupport::kWsPing, std::string(1024 * 1024, 'p'), true, true},
      {"pong of 200 bytes", testsupport::kWsPong, std::string(200, 'p'), true},
      {"ping without FIN", testsupport::kWsPing, "p", false},
      {"close without FIN", testsupport::kWsClose, std::string("\x03\xe8", 2), false},
      {"continuation without a start", 0, R"({"id":1,"op":"hello"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = b.Connect(kOrigin);
    ASSERT_TRUE(s) << s.error().message();
    const bool sent = (*s)->SendFrame(c.opcode, c.payload, c.fin).has_value();
    if (!c.mayReset) ASSERT_TRUE(sent);
    // Nothing answers the frame: the first thing back is the close, with 1002.
    auto m = (*s)->ReadMessage(5s);
    if (!m) {
      if (!c.mayReset || m.error().Is(net::ErrTimeout)) ADD_FAILURE() << "no close frame: " << m.error().message();
      continue;
    }
    EXPECT_EQ(m->opcode, testsupport::kWsClose) << "opcode " << int(m->opcode) << ", " << m->payload.size() << " bytes";
    EXPECT_EQ(m->payload.substr(0, 2), std::string("\x03\xea", 2));
  }
  // A ping of 125 bytes is fine and answered.
  auto s = b.Connect(kOrigin);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SendFrame(testsupport::kWsPing, std::string(125, 'p')));
  auto m = (*s)->ReadMessage(5s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->opcode, testsupport::kWsPong);
  EXPECT_EQ(m->payload, std::string(125, 'p'));
}

}  // namespace

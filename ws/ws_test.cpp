#include "ws/ws.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "base/text.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using net::http::Hijacked;
using net::http::Request;
using net::http::ResponseRecorder;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsHeaders;

constexpr auto kWait = 10s;  // generous: the machine may be loaded

Request MakeRequest(WsHeaders headers) {
  Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.headers = std::move(headers);
  return r;
}

WsHeaders GoodHeaders() {
  return {{"Host", "127.0.0.1:8547"},
          {"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}};
}

// What the HTTP server does before a handler runs: read one request header and keep the bytes
// that arrived behind it. Reads until at least `total` bytes have arrived in all.
struct RawRequest {
  Request req;
  std::string rest;
};
base::Result<RawRequest> ReadRequest(net::Conn& c, size_t total = 0) {
  c.SetReadDeadline(net::Clock::now() + kWait);
  std::string in;
  uint8_t buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos || in.size() < total) {
    auto n = c.Read(buf);
    if (!n) return std::unexpected(n.error());
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  c.SetReadDeadline(net::TimePoint{});
  size_t end = in.find("\r\n\r\n");
  RawRequest out;
  out.rest = in.substr(end + 4);
  std::string_view head(in.data(), end + 2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  out.req.method = std::string(line.substr(0, line.find(' ')));
  out.req.target = out.req.path = std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
  for (size_t pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, eol - pos);
    size_t colon = h.find(':');
    out.req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  return out;
}

// A masked frame header without its masking key: what a client sends first.
std::string Head(uint8_t b0, uint64_t len) {
  std::string h(1, static_cast<char>(b0));
  if (len < 126) {
    h.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    h += "\xFE";
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len));
  } else {
    h += "\xFF";
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
  }
  return h;
}

std::string Pattern(size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed + (i >> 8));
  return s;
}

struct Link {
  std::unique_ptr<ws::Conn> server;
  std::unique_ptr<WsClient> client;
};

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ln = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
  }

  // A real client upgraded by ws::Accept, the way the front door does it: cross-origin headers
  // already set on the writer, which must not reach the 101 answer.
  Link Open(const WsHeaders& headers = {}) {
    auto client = std::async(std::launch::async, [&] {
      return WsClient::Connect("127.0.0.1", ln_->Port(), "/ws", headers, kWait);
    });
    Link link;
    {
      auto sc = ln_->Accept();
      if (!sc) {
        ADD_FAILURE() << sc.error().message();
        return link;
      }
      auto raw = ReadRequest(**sc);
      if (!raw) {
        ADD_FAILURE() << raw.error().message();
        return link;
      }
      ResponseRecorder rec(Hijacked{std::move(*sc), raw->rest});
      rec.SetHeader("Access-Control-Allow-Origin", "http://localhost:5173");
      rec.SetHeader("Cache-Control", "no-store");
      auto server = ws::Accept(rec, raw->req);
      if (!server) {
        ADD_FAILURE() << "Accept: " << server.error().message();
        return link;
      }
      EXPECT_TRUE(rec.hijacked);
      EXPECT_EQ(rec.status, 0);
      link.server = std::move(*server);
    }
    auto c = client.get();
    if (!c) {
      ADD_FAILURE() << "Connect: " << c.error().message();
      link.server.reset();
      return link;
    }
    link.client = std::move(*c);
    return link;
  }

  static std::future<base::Result<std::string>> ReadAsync(ws::Conn& s) {
    s.SetReadDeadline(net::Clock::now() + kWait);
    return std::async(std::launch::async, [&s] { return s.ReadMessage(); });
  }

  std::unique_ptr<net::Listener> ln_;
};

TEST(AcceptKey, MatchesTheWorkedExampleOfTheProtocol) {
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(IsUpgrade, LooksAtTheFirstUpgradeAndConnectionValues) {
  struct Case {
    const char* name;
    WsHeaders headers;
    bool want;
  };
  const Case cases[] = {
      {"plain", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {"mixed case, keep-alive first", {{"upgrade", "WebSocket"}, {"CONNECTION", "keep-alive, Upgrade"}}, true},
      {"upgrade anywhere in Connection", {{"Upgrade", "websocket"}, {"Connection", "xupgradex"}}, true},
      {"other protocol", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}, false},
      {"websocket with extra text", {{"Upgrade", "websocket, h2c"}, {"Connection", "Upgrade"}}, false},
      {"no Connection", {{"Upgrade", "websocket"}}, false},
      {"no Upgrade", {{"Connection", "Upgrade"}}, false},
      {"only the first Connection counts",
       {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::IsUpgrade(MakeRequest(c.headers)), c.want) << c.name;
  }
}

TEST(Accept, RefusesWhatIsNotAProperUpgrade) {
  auto without = [](std::string_view name) {
    WsHeaders h;
    for (auto& kv : GoodHeaders()) {
      if (kv.first != name) h.push_back(kv);
    }
    return h;
  };
  auto with = [](std::string_view name, std::string value) {
    WsHeaders h = GoodHeaders();
    for (auto& kv : h) {
      if (kv.first == name) kv.second = value;
    }
    return h;
  };
  struct Case {
    const char* name;
    WsHeaders headers;
  };
  const Case cases[] = {
      {"version 8", with("Sec-WebSocket-Version", "8")},
      {"version with blanks", with("Sec-WebSocket-Version", "13 ")},
      {"no version", without("Sec-WebSocket-Version")},
      {"empty key", with("Sec-WebSocket-Key", "")},
      {"no key", without("Sec-WebSocket-Key")},
      {"not an upgrade", without("Upgrade")},
      {"Connection without upgrade", with("Connection", "keep-alive")},
  };
  for (const auto& c : cases) {
    // A writer that could hand over: it must not be asked to.
    auto ln = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto dialed = net::Dial((*ln)->Addr(), kWait);
    ASSERT_TRUE(dialed);
    auto sc = (*ln)->Accept();
    ASSERT_TRUE(sc);
    ResponseRecorder rec(Hijacked{std::move(*sc), ""});
    rec.SetHeader("Access-Control-Allow-Origin", "http://localhost:5173");

    auto r = ws::Accept(rec, MakeRequest(c.headers));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "not a websocket request") << c.name;
    EXPECT_EQ(rec.Status(), 400) << c.name;
    EXPECT_EQ(rec.body, "WebSocket required\n") << c.name;
    EXPECT_EQ(rec.GetHeader("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(rec.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5173") << c.name;
    EXPECT_FALSE(rec.hijacked) << c.name;
  }
}

TEST(Accept, HandOverFailures) {
  // A writer that cannot hand over its connection: the error, and nothing answered.
  ResponseRecorder rec;
  auto r = ws::Accept(rec, MakeRequest(GoodHeaders()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot hijack");
  EXPECT_EQ(rec.status, 0);
  EXPECT_EQ(rec.body, "");

  // The 101 answer cannot be written: that write's error.
  auto ln = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto dialed = net::Dial((*ln)->Addr(), kWait);
  ASSERT_TRUE(dialed);
  auto sc = (*ln)->Accept();
  ASSERT_TRUE(sc);
  (*sc)->Close();
  ResponseRecorder closed(Hijacked{std::move(*sc), ""});
  r = ws::Accept(closed, MakeRequest(GoodHeaders()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrClosed)) << r.error().message();
}

TEST_F(WsTest, HandshakeAnswersWithExactlyThe101Lines) {
  struct Case {
    const char* name;
    WsHeaders headers;
    std::string accept;  // empty: the value for the client's random key (the client checks it)
  };
  const Case cases[] = {
      {"the worked example's key", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"keep-alive listed first, WebSocket in mixed case",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}},
       ""},
      {"a key that is not Base64 is used as received",
       {{"Sec-WebSocket-Key", "not base64 at all!"}},
       ws::AcceptKey("not base64 at all!")},
  };
  for (const auto& c : cases) {
    Link l = Open(c.headers);
    ASSERT_TRUE(l.server && l.client) << c.name;
    const std::string& got = l.client->handshake();
    const std::string prefix =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    ASSERT_EQ(got.substr(0, prefix.size()), prefix) << c.name;
    if (!c.accept.empty()) {
      EXPECT_EQ(got, prefix + c.accept + "\r\n\r\n") << c.name;
    } else {
      EXPECT_EQ(got.size(), prefix.size() + 28 + 4) << c.name << ": " << base::Quote(got);
    }
    // And the connection works both ways.
    auto read = ReadAsync(*l.server);
    ASSERT_TRUE(l.client->SendText("ping?"));
    auto msg = read.get();
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(*msg, "ping?");
    ASSERT_TRUE(l.server->WriteText("pong!"));
    auto reply = l.client->ReadText(kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "pong!");
  }
}

TEST_F(WsTest, BytesThatArrivedWithTheHandshakeAreNotLost) {
  // The client sends its request and frames in one go; the HTTP server has read a message and
  // a half past the request header. The rest comes over the socket.
  auto cc = net::Dial(ln_->Addr(), kWait);
  ASSERT_TRUE(cc);
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8547\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string key = "\x01\x02\x03\x04";
  auto masked = [&](uint8_t b0, std::string payload) {
    std::string f = Head(b0, payload.size()) + key;
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
  };
  std::string first = masked(0x81, "first");
  std::string second = masked(0x81, Pattern(20000));
  const size_t behind = first.size() + second.size() / 2;
  ASSERT_TRUE((*cc)->Write(request + first + second.substr(0, second.size() / 2)));

  auto sc = ln_->Accept();
  ASSERT_TRUE(sc);
  auto raw = ReadRequest(**sc, request.size() + behind);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->rest.size(), behind);
  ResponseRecorder rec(Hijacked{std::move(*sc), raw->rest});
  auto server = ws::Accept(rec, raw->req);
  ASSERT_TRUE(server) << server.error().message();

  (*server)->SetReadDeadline(net::Clock::now() + kWait);
  auto m1 = (*server)->ReadMessage();
  ASSERT_TRUE(m1) << m1.error().message();
  EXPECT_EQ(*m1, "first");
  auto m2 = ReadAsync(**server);
  ASSERT_TRUE((*cc)->Write(second.substr(second.size() / 2)));
  auto got = m2.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == Pattern(20000));
}

struct Frame {
  uint8_t opcode;
  std::string payload;
  bool fin = true;
};

TEST_F(WsTest, ReadsWholeDataMessages) {
  const std::string mib = Pattern(ws::kMaxMessage, 3);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string want;
    std::vector<Frame> replies;  // control answers the client must see, in order
  };
  const std::vector<Case> cases = {
      {"text", {{1, "hello"}}, "hello", {}},
      {"binary like text", {{2, std::string("\x00\xFF\x80\x01", 4)}}, std::string("\x00\xFF\x80\x01", 4), {}},
      {"empty text", {{1, ""}}, "", {}},
      {"three fragments with a ping between the second and third",
       {{1, "Hel", false}, {0, "lo, ", false}, {9, "are you there"}, {0, "world"}},
       "Hello, world",
       {{10, "are you there"}}},
      {"empty ping before a message", {{9, ""}, {1, "a"}}, "a", {{10, ""}}},
      {"a long ping is still answered", {{9, Pattern(300)}, {1, "a"}}, "a", {{10, Pattern(300)}}},
      {"a pong is ignored", {{10, "x"}, {1, "a"}}, "a", {}},
      {"continuation without a first fragment", {{0, "x"}}, "x", {}},
      {"a new text frame inside a fragmented message is appended", {{1, "a", false}, {2, "b"}}, "ab", {}},
      {"126 bytes: two-byte length", {{1, Pattern(126)}}, Pattern(126), {}},
      {"65535 bytes: two-byte length", {{1, Pattern(65535)}}, Pattern(65535), {}},
      {"65536 bytes: eight-byte length", {{1, Pattern(65536)}}, Pattern(65536), {}},
      {"exactly the limit in one frame", {{1, mib}}, mib, {}},
      {"exactly the limit in fragments around a ping",
       {{1, mib.substr(0, 1000), false}, {9, "p"}, {0, mib.substr(1000)}},
       mib,
       {{10, "p"}}},
  };
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  for (const auto& c : cases) {
    auto read = ReadAsync(*l.server);
    for (const auto& f : c.frames) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin)) << c.name;
    auto got = read.get();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.want.size()) << c.name;
    EXPECT_TRUE(*got == c.want) << c.name;

    ASSERT_TRUE(l.server->WriteText("end"));
    for (const auto& want : c.replies) {
      auto f = l.client->ReadMessage(kWait);
      ASSERT_TRUE(f) << c.name << ": " << f.error().message();
      EXPECT_EQ(f->opcode, want.opcode) << c.name;
      EXPECT_TRUE(f->payload == want.payload) << c.name;
    }
    auto end = l.client->ReadText(kWait);
    ASSERT_TRUE(end) << c.name << ": " << end.error().message();
    EXPECT_EQ(*end, "end") << c.name;
  }
}

TEST_F(WsTest, EchoesTheCloseStatusAndReportsEndOfStream) {
  struct Case {
    const char* name;
    std::vector<Frame> before;
    std::string close;
    std::string echo;
  };
  const Case cases[] = {
      {"status and reason: status only", {}, "\x03\xE8goodbye", "\x03\xE8"},
      {"empty: empty", {}, "", ""},
      {"a single byte: that byte", {}, "\x03", "\x03"},
      {"in the middle of a fragmented message", {{1, "part", false}}, "\x03\xE9", "\x03\xE9"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(*l.server);
    for (const auto& f : c.before) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin));
    ASSERT_TRUE(l.client->SendFrame(8, c.close));
    auto got = read.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(net::ErrEOF)) << c.name << ": " << got.error().message();
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(f->payload, c.echo) << c.name;
  }
}

TEST_F(WsTest, RefusesOversizeWithStatus1009BeforeThePayload) {
  struct Case {
    const char* name;
    std::vector<Frame> sent;  // whole frames first
    std::string head;         // then only a header: no masking key, no payload ever follows
  };
  const std::vector<Case> cases = {
      {"one byte over the limit", {}, Head(0x81, ws::kMaxMessage + 1)},
      {"two fragments of 600,000 bytes", {{1, Pattern(600000), false}}, Head(0x80, 600000)},
      {"a ping counts the open message", {{1, Pattern(600000), false}}, Head(0x89, 500000)},
      {"a length of 2^63", {}, Head(0x81, uint64_t{1} << 63)},
      {"the largest 64-bit length", {}, Head(0x82, ~uint64_t{0})},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(*l.server);
    for (const auto& f : c.sent) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin));
    ASSERT_TRUE(l.client->SendRaw(c.head));
    auto got = read.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "message too big") << c.name;
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(f->payload, "\x03\xF1") << c.name;
  }
}

TEST_F(WsTest, ProtocolErrorsEndTheReadWithoutACloseFrame) {
  struct Case {
    const char* name;
    uint8_t opcode;
    bool masked;
    const char* want;
  };
  const Case cases[] = {
      {"unmasked", 1, false, "client frames must be masked"},
      {"first reserved bit", 0x40 | 1, true, "reserved bits set"},
      {"second reserved bit", 0x20 | 1, true, "reserved bits set"},
      {"third reserved bit", 0x10 | 1, true, "reserved bits set"},
      {"reserved bit and unmasked", 0x40 | 1, false, "reserved bits set"},
      {"opcode 3", 3, true, "unknown opcode"},
      {"opcode 11", 11, true, "unknown opcode"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(*l.server);
    ASSERT_TRUE(l.client->SendFrame(c.opcode, "payload", true, c.masked));
    auto got = read.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // Nothing was sent before the connection ends.
    l.server->Close();
    auto f = l.client->ReadMessage(kWait);
    EXPECT_FALSE(f) << c.name << ": got a frame with opcode " << int(f ? f->opcode : 0);
  }
}

TEST_F(WsTest, ReadFailuresComeThroughAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    net::Duration deadline;
    const base::Error* want;
  };
  const Case cases[] = {
      {"peer closes between messages", [](WsClient& c) { c.Close(); }, kWait, &net::ErrEOF},
      {"peer closes between fragments",
       [](WsClient& c) {
         ASSERT_TRUE(c.SendFrame(1, "part", false));
         c.Close();
       },
       kWait, &net::ErrEOF},
      {"peer closes inside a header",
       [](WsClient& c) {
         ASSERT_TRUE(c.SendRaw("\x81"));
         c.Close();
       },
       kWait, &net::ErrUnexpectedEOF},
      {"peer closes inside a payload",
       [](WsClient& c) {
         ASSERT_TRUE(c.SendRaw(Head(0x81, 10) + "keyabc"));
         c.Close();
       },
       kWait, &net::ErrUnexpectedEOF},
      {"the read deadline passes", [](WsClient&) {}, 200ms, &net::ErrTimeout},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    l.server->SetReadDeadline(net::Clock::now() + c.deadline);
    auto read = std::async(std::launch::async, [&] { return l.server->ReadMessage(); });
    c.act(*l.client);
    auto got = read.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
  }
}

TEST_F(WsTest, CloseFromAnotherThreadWakesAWaitingRead) {
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  l.server->SetReadDeadline(net::TimePoint{});
  auto read = std::async(std::launch::async, [&] { return l.server->ReadMessage(); });
  std::this_thread::sleep_for(50ms);
  l.server->Close();
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(net::ErrClosed)) << got.error().message();
}

TEST_F(WsTest, RepliesUseTheShortestLengthForm) {
  struct Case {
    uint8_t opcode;
    size_t size;
    std::string head;
  };
  const Case cases[] = {
      {1, 0, std::string("\x81\x00", 2)},
      {1, 125, "\x81\x7D"},
      {1, 126, std::string("\x81\x7E\x00\x7E", 4)},
      {1, 65535, "\x81\x7E\xFF\xFF"},
      {1, 65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {10, 3, "\x8A\x03"},
      {8, 2, "\x88\x02"},
  };
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  for (const auto& c : cases) {
    const std::string payload = Pattern(c.size);
    auto write = std::async(std::launch::async, [&] {
      return c.opcode == 1 ? l.server->WriteText(payload) : l.server->writeFrame(c.opcode, payload);
    });
    auto head = l.client->ReadRaw(c.head.size(), kWait);
    ASSERT_TRUE(head) << c.size << ": " << head.error().message();
    EXPECT_EQ(base::HexEncode({reinterpret_cast<const uint8_t*>(head->data()), head->size()}),
              base::HexEncode({reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()}))
        << c.size;
    auto body = l.client->ReadRaw(c.size, kWait);
    ASSERT_TRUE(body) << c.size;
    EXPECT_TRUE(*body == payload) << c.size;
    EXPECT_TRUE(write.get()) << c.size;
  }
}

TEST_F(WsTest, WritersAtTheSameTimeNeverInterleaveFrames) {
  constexpr int kWriters = 8, kEach = 60;
  const size_t sizes[] = {5, 300, 70000};
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  auto body = [&](int w, int i) {
    std::string head = std::to_string(w) + ":" + std::to_string(i) + ":";
    return head + std::string(sizes[(w + i) % 3], static_cast<char>('a' + w));
  };
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        if (!l.server->WriteText(body(w, i))) failures++;
      }
    });
  }
  // On a failed assertion, closing makes the blocked writers give up at once.
  struct CloseOnExit {
    ws::Conn& c;
    ~CloseOnExit() { c.Close(); }
  } guard{*l.server};
  std::map<int, int> next;  // writer -> next sequence number expected
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto got = l.client->ReadText(kWait);
    ASSERT_TRUE(got) << n << ": " << got.error().message();
    int w = std::stoi(*got);
    int i = std::stoi(got->substr(got->find(':') + 1));
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ASSERT_TRUE(*got == body(w, i)) << "writer " << w << " message " << i;
    next[w]++;
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
}

// The read deadline is checked before every frame, whatever is waiting: frames queued behind
// a passed deadline are neither answered nor returned.
TEST_F(WsTest, ReadDeadlineHoldsWhateverIsWaiting) {
  struct Case {
    const char* name;
    std::vector<Frame> waiting;
  };
  std::vector<Frame> pings(50, Frame{9, "are you there", true});
  std::vector<Frame> partAndPings = {{1, "part", false}};
  partAndPings.insert(partAndPings.end(), pings.begin(), pings.end());
  const std::vector<Case> cases = {
      {"pings", pings},
      {"the first fragment of a message, then pings", partAndPings},
      {"pings, then a whole message", [&] {
         auto v = pings;
         v.push_back({1, "late", true});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    for (const auto& f : c.waiting) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin)) << c.name;
    std::this_thread::sleep_for(20ms);  // all of it has arrived
    l.server->SetReadDeadline(net::Clock::now());
    auto got = l.server->ReadMessage();
    ASSERT_FALSE(got) << c.name << ": returned " << *got;
    EXPECT_TRUE(got.error().Is(net::ErrTimeout)) << c.name << ": " << got.error().message();
    EXPECT_FALSE(l.client->ReadMessage(100ms)) << c.name << ": a pong went out";
  }
}

// A frame that cannot be written whole within the write limit (to a peer that stopped reading)
// closes the connection: no later frame can start in the middle of its payload. For a pong,
// the read that answered the ping ends with the write's error.
TEST_F(WsTest, AFrameThatCannotGoOutWholeClosesTheConnection) {
  const std::string big(ws::kMaxMessage, 'x');
  struct Case {
    const char* name;
    bool pong;  // the blocked frame is a pong, not a reply
  };
  for (const Case& c : {Case{"a reply", false}, Case{"a pong", true}}) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    l.server->writeLimit = 200ms;
    auto start = net::Clock::now();
    if (c.pong) {
      // The client sends large pings and never reads the pongs.
      std::jthread pinger([&] {
        while (l.client->SendFrame(9, big)) {
        }
      });
      l.server->SetReadDeadline(net::Clock::now() + kWait);
      auto got = l.server->ReadMessage();
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(net::ErrTimeout)) << c.name << ": " << got.error().message();
      l.client->Close();  // ends the pinger
    } else {
      bool failed = false;
      for (int i = 0; i < 200 && !failed; i++) failed = !l.server->WriteText(big);
      ASSERT_TRUE(failed) << c.name;
    }
    EXPECT_LT(net::Clock::now() - start, kWait) << c.name;
    // Nothing more goes out, and the reading side sees the connection closed.
    auto after = net::Clock::now();
    EXPECT_FALSE(l.server->WriteText("next")) << c.name;
    EXPECT_LT(net::Clock::now() - after, 100ms) << c.name;
    l.server->SetReadDeadline(net::Clock::now() + kWait);
    auto read = l.server->ReadMessage();
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Is(net::ErrClosed)) << c.name << ": " << read.error().message();
  }
}

// Once our close frame has gone out (the echo of the client's, or status 1009), no data frame
// follows it: replies written later are dropped.
TEST_F(WsTest, NothingFollowsTheCloseFrame) {
  struct Case {
    const char* name;
    std::string send;  // raw bytes from the client
    std::string status;
  };
  const Case cases[] = {
      {"the client closed", Head(0x88, 2) + std::string("\0\0\0\0\x03\xE8", 6), "\x03\xE8"},
      {"a message too big", Head(0x81, ws::kMaxMessage + 1), "\x03\xF1"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(*l.server);
    ASSERT_TRUE(l.client->SendRaw(c.send)) << c.name;
    ASSERT_FALSE(read.get()) << c.name;
    EXPECT_FALSE(l.server->WriteText("{\"id\":1,\"ok\":true,\"result\":{}}")) << c.name;
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(f->payload, c.status) << c.name;
    auto more = l.client->ReadMessage(200ms);
    EXPECT_FALSE(more) << c.name << ": a frame followed the close, opcode " << int(more->opcode);
  }
}

// The test client itself: the refusals other tests assert on, and a wrong accept value.
TEST(WsClient, ReportsRefusedUpgradesAndBadAcceptValues) {
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: not a refusal
    std::string body;
    std::string error_part;
  };
  const Case cases[] = {
      {"403 with a body",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nforbidden\n", 403,
       "forbidden\n", "refused: 403 Forbidden"},
      {"503 with a body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 21\r\n\r\ntoo many connections\n", 503,
       "too many connections\n", "503"},
      {"body up to the end of the stream", "HTTP/1.1 400 Bad Request\r\n\r\nWebSocket required\n", 400,
       "WebSocket required\n", "400"},
      {"wrong accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       0, "", "Sec-WebSocket-Accept"},
  };
  for (const auto& c : cases) {
    auto ln = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    std::jthread server([&] {
      auto sc = (*ln)->Accept();
      if (!sc) return;
      auto req = ReadRequest(**sc);
      if (!req) return;
      EXPECT_EQ(req->req.Header("Origin"), "http://localhost:5173");
      EXPECT_EQ(req->req.Header("Sec-WebSocket-Version"), "13");
      (void)(*sc)->Write(c.answer);
    });
    auto r = WsClient::Connect("127.0.0.1", (*ln)->Port(), "/ws", {{"Origin", "http://localhost:5173"}}, kWait);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.name << ": " << r.error().message();
    const auto* refused = r.error().As<testsupport::WsRefused>();
    if (c.status == 0) {
      EXPECT_EQ(refused, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(refused->status, c.status) << c.name;
    EXPECT_EQ(refused->body, c.body) << c.name;
  }
}

}  // namespace

/*
 * Tests the server side of the WebSocket protocol, for the greater part over real loopback
 * connections with WsClient or a plain connection as the peer. The fixture accepts a socket, reads
 * the request as the HTTP server would and takes both through ws::Accept and the handshake, which
 * gives a Link of server and client ends. The server end may be used only on its strand, so small
 * helpers post the calls there and bring results back through promises. The tests then send frames
 * or raw bytes, keep at most one server read pending and compare its outcome with what the client
 * receives. The last test turns to the client itself, run against scripted answers.
 */
#include "ws/ws.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/strand.hpp>

#include "base/text.h"
#include "net/loop.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using net::http::Hijacked;
using net::http::Request;
using net::http::ResponseRecorder;
using testsupport::WsClient;
using testsupport::WsFrame;
using testsupport::WsHeaders;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto kWait = 10s;  // generous: the machine may be loaded

Request MakeRequest(WsHeaders headers) {
  Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.headers = std::move(headers);
  // HTTP/1.1 as Accept compares it: major and minor digit in one number.
  r.version = 11;
  return r;
}

// Passes every check in Accept; the refusal cases start from it and spoil one thing. The key has
// the required 24 characters ending in "==".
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
  // Goes into Hijacked, from where the server's socket gives it out before anything it reads
  // itself.
  std::string rest;
};
// `in` must contain the empty line, which both ReadRequest overloads make sure of. The version is
// not taken from the request line, so Accept sees the default of Request.
RawRequest ParseRequest(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  RawRequest out;
  out.rest = in.substr(end + 4);
  // Keeps the CRLF of the last header line but not the empty line, so every line in head ends in
  // CRLF and the searches below find one.
  std::string_view head(in.data(), end + 2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  out.req.method = std::string(line.substr(0, line.find(' ')));
  // The target lies between the first and the last blank: in "GET /ws HTTP/1.1" these are at 3 and
  // 7, which gives 3 characters from offset 4.
  out.req.target = out.req.path = std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
  // The step uses the eol found inside the body, so pos moves to the next line and reaches
  // head.size() after the last one.
  for (size_t pos = eol + 2; pos < head.size(); pos = eol + 2) {
    eol = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, eol - pos);
    size_t colon = h.find(':');
    out.req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  return out;
}
// `total` counts from the first byte of the request, its header included. With 0 the read stops as
// soon as the empty line has arrived.
base::Result<RawRequest> ReadRequest(net::Conn& c, size_t total = 0) {
  c.SetReadDeadline(net::Clock::now() + kWait);
  std::string in;
  uint8_t buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos || in.size() < total) {
    auto n = c.Read(buf);
    if (!n) return std::unexpected(n.error());
    in.append(reinterpret_cast<char*>(buf), *n);
  }
  return ParseRequest(in);
}
// The same for the socket that is later handed to ws::Accept, with blocking reads. End of stream
// arrives as an error, so a request cut short is reported, not parsed.
base::Result<RawRequest> ReadRequest(tcp::socket& c, size_t total = 0) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos || in.size() < total) {
    boost::system::error_code ec;
    size_t n = c.read_some(asio::buffer(buf), ec);
    if (ec) return base::Err(ec.message());
    in.append(buf, n);
  }
  return ParseRequest(in);
}

// A masked frame header without its masking key: what a client sends first.
std::string Head(uint8_t b0, uint64_t len) {
  // The second byte has the mask bit set, hence 0xFE and 0xFF for 126 and 127. The limit plus one,
  // 0x100001, gives 81 FF 00 00 00 00 00 10 00 01 when b0 is 0x81.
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

// n bytes of printable ASCII (valid UTF-8, so good in text frames too).
std::string Pattern(size_t n, char seed = 0) {
  std::string s(n, '\0');
  // The remainder stays within 0 to 94, which maps to ' ' through '~'. The i >> 8 term shifts the
  // sequence every 256 bytes, so that a block that is lost or moved shows: byte 256 is 's' (1793 %
  // 95 = 83), where it would be 'r' without the term.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(' ' + (i * 7 + seed + (i >> 8)) % 95);
  return s;
}

// Both ends of one upgraded connection. Either pointer is null when Open failed, so tests check
// both before using them.
struct Link {
  std::shared_ptr<ws::Conn> server;
  std::unique_ptr<WsClient> client;
};

// What a read on the server side gave.
struct Got {
  bool ok = false;
  // A copy, because the view that Read hands out is valid only until the next Read.
  std::string message;
};

// Runs `f` on the connection's strand and waits for it.
void OnStrand(const std::shared_ptr<ws::Conn>& c, std::function<void()> f) {
  std::promise<void> done;
  // Capturing by reference is fine here, as the wait below outlasts the posted call. Calling
  // OnStrand from the strand itself would block the very work it waits for.
  asio::post(c->executor(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Starts a read on the connection's strand; the future gets its outcome.
std::future<Got> ReadAsync(const std::shared_ptr<ws::Conn>& c, net::Duration limit = kWait) {
  // Shared, since the handler runs after this function has returned. The future has to be taken
  // before the post, while the promise is certainly unused.
  auto p = std::make_shared<std::promise<Got>>();
  auto f = p->get_future();
  // The limit starts to count when Read runs on the strand, not at the call. A connection takes
  // one read at a time, so a test gets the outcome before it asks for the next.
  asio::post(c->executor(), [c, p, limit] {
    c->Read(limit, [p](bool ok, std::string_view m) { p->set_value(Got{ok, std::string(m)}); });
  });
  return f;
}

// Returns before the frame is written. Posts made by one thread to the strand run in their order,
// so its frames are queued in that order too.
void Write(const std::shared_ptr<ws::Conn>& c, std::string text) {
  asio::post(c->executor(), [c, t = std::move(text)]() mutable { c->Write(std::move(t)); });
}

// The handshake on the connection's strand; true when the 101 went out.
bool Handshake(const std::shared_ptr<ws::Conn>& c) {
  // Conn::Handshake takes a std::function, which must be copyable; a promise is not, so the
  // handler holds it through a shared pointer.
  auto p = std::make_shared<std::promise<bool>>();
  asio::post(c->executor(), [c, p] { c->Handshake([p](bool ok) { p->set_value(ok); }); });
  return p->get_future().get();
}

// Holds the loop that runs the server's handlers and a listening socket on loopback. The test's
// own thread accepts and reads requests with blocking calls and leaves the rest to the strand.
class WsTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free one, so tests running side by side do not collide; Port()
  // tells the clients which it was.
  WsTest() : loop_(2), acceptor_(loop_.Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  // Stopped here, before any member is destroyed, so that no handler runs while the acceptor goes
  // away.
  ~WsTest() override { loop_.Stop(); }

  int Port() const { return acceptor_.local_endpoint().port(); }
  // Each socket gets its own strand. The Conn made from it reports that strand as executor(),
  // which is where the helpers post.
  tcp::socket AcceptOne() { return acceptor_.accept(asio::make_strand(loop_.Context())); }

  // A real client upgraded by ws::Accept, the way the front door does it: cross-origin headers
  // already set on the writer, which must not reach the 101 answer.
  // `prepare`, when given, sees the server's socket first.
  Link Open(const WsHeaders& headers = {}, const std::function<void(tcp::socket&)>& prepare = nullptr) {
    // Connect blocks until the 101 arrives, so it needs a thread of its own while this one plays
    // the server. The future of std::async waits in its destructor, so the captured references
    // stay valid on early returns too.
    auto client = std::async(std::launch::async, [&] {
      return WsClient::Connect("127.0.0.1", Port(), "/ws", headers, kWait);
    });
    Link link;
    {
      // Local to the block: on an early return the socket is gone before the client's future is
      // waited for, and the client sees the stream end instead of sitting out its time limit.
      tcp::socket sc = AcceptOne();
      if (prepare) prepare(sc);
      auto raw = ReadRequest(sc);
      if (!raw) {
        ADD_FAILURE() << raw.error().message();
        return link;
      }
      // From here the recorder owns the socket, and Accept takes it out through Hijack together
      // with the bytes read behind the header.
      ResponseRecorder rec(Hijacked{std::move(sc), raw->rest});
      rec.SetHeader("Access-Control-Allow-Origin", "http://localhost:5173");
      rec.SetHeader("Cache-Control", "no-store");
      auto server = ws::Accept(rec, raw->req);
      if (!server) {
        ADD_FAILURE() << "Accept: " << server.error().message();
        return link;
      }
      EXPECT_TRUE(rec.hijacked);
      // Zero means that nothing was answered through the writer; the 101 goes straight to the
      // socket in Handshake.
      EXPECT_EQ(rec.status, 0);
      EXPECT_TRUE(Handshake(*server));
      link.server = std::move(*server);
    }
    auto c = client.get();
    if (!c) {
      ADD_FAILURE() << "Connect: " << c.error().message();
      // Leaves both ends null, so the caller's check stops the test.
      link.server.reset();
      return link;
    }
    link.client = std::move(*c);
    return link;
  }

  net::Loop loop_;
  tcp::acceptor acceptor_;  // goes before the loop it belongs to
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
  // Looser than Accept on purpose of the cases: "xupgradex" passes here, since a substring of
  // Connection is enough, while Accept wants upgrade as a whole token.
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
    // GoodHeaders returns a new vector, so each case gets headers of its own. Names are compared
    // exactly, in the spelling used there.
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
    Request req;
  };
  auto req = [](WsHeaders h, std::string method = "GET", unsigned version = 11) {
    Request r = MakeRequest(std::move(h));
    r.method = std::move(method);
    r.version = version;
    return r;
  };
  // Each case departs from the good request in one place, so a refusal can be put down to that
  // check. A key of 24 'k' has the right length but not the closing "==", and "13 " fails because
  // the version is compared as it stands.
  const Case cases[] = {
      {"version 8", req(with("Sec-WebSocket-Version", "8"))},
      {"version with blanks", req(with("Sec-WebSocket-Version", "13 "))},
      {"no version", req(without("Sec-WebSocket-Version"))},
      {"empty key", req(with("Sec-WebSocket-Key", ""))},
      {"no key", req(without("Sec-WebSocket-Key"))},
      {"a key longer than 24 characters", req(with("Sec-WebSocket-Key", std::string(25, 'k')))},
      {"a key that is not Base64", req(with("Sec-WebSocket-Key", "not base64 at all!"))},
      {"a key of one character", req(with("Sec-WebSocket-Key", "x"))},
      {"a key of 24 characters that is no 16-byte nonce", req(with("Sec-WebSocket-Key", std::string(24, 'k')))},
      {"not an upgrade", req(without("Upgrade"))},
      {"Connection without upgrade", req(with("Connection", "keep-alive"))},
      {"upgrade only inside another Connection token", req(with("Connection", "xupgradex"))},
      {"POST", req(GoodHeaders(), "POST")},
      {"HTTP/1.0", req(GoodHeaders(), "GET", 10)},
  };
  // Never run: the refusal happens inside the call to Accept, and the context is there only to
  // construct sockets.
  asio::io_context io;
  for (const auto& c : cases) {
    // A writer that could hand over: it must not be asked to.
    tcp::socket sock(io);
    // Opened but not connected, which is enough for the recorder to have a real socket to offer.
    sock.open(tcp::v4());
    ResponseRecorder rec(Hijacked{std::move(sock), ""});
    rec.SetHeader("Access-Control-Allow-Origin", "http://localhost:5173");

    auto r = ws::Accept(rec, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "not a websocket request") << c.name;
    EXPECT_EQ(rec.Status(), 400) << c.name;
    // The line break comes from net::http::Error; Accept passes the text without it.
    EXPECT_EQ(rec.body, "WebSocket required\n") << c.name;
    EXPECT_EQ(rec.GetHeader("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // Headers set earlier on the writer do go out with a refusal, unlike with a 101.
    EXPECT_EQ(rec.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5173") << c.name;
    EXPECT_FALSE(rec.hijacked) << c.name;
  }
}

TEST_F(WsTest, HandOverFailures) {
  // A writer that cannot hand over its connection: the error, and nothing answered.
  ResponseRecorder rec;
  // The request is a good one, so Accept gets past its checks and fails only at Hijack.
  auto r = ws::Accept(rec, MakeRequest(GoodHeaders()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot hijack");
  EXPECT_EQ(rec.status, 0);
  EXPECT_EQ(rec.body, "");

  // The 101 answer cannot be written: the handshake fails and the connection is closed.
  auto dialed = net::Dial("127.0.0.1:" + std::to_string(Port()), kWait);
  ASSERT_TRUE(dialed);
  tcp::socket sc = AcceptOne();
  // Accept only asks whether there is a socket, and the constructor ignores a failed set_option,
  // so the closed socket is not noticed until Handshake writes to it.
  sc.close();
  ResponseRecorder closed(Hijacked{std::move(sc), ""});
  auto conn = ws::Accept(closed, MakeRequest(GoodHeaders()));
  ASSERT_TRUE(conn);
  EXPECT_FALSE(Handshake(*conn));
  bool isClosed = false;
  // Closed() is read on the strand like every other member, so it cannot run alongside the handler
  // that sets the flag.
  OnStrand(*conn, [&] { isClosed = (*conn)->Closed(); });
  EXPECT_TRUE(isClosed);
}

TEST_F(WsTest, HandshakeAnswersWithExactlyThe101Lines) {
  struct Case {
    const char* name;
    WsHeaders headers;
    std::string accept;  // empty: the value for the client's random key (the client checks it)
  };
  // The headers replace the client's defaults of the same name or are added to them. An offered
  // extension must leave no trace in the answer.
  const Case cases[] = {
      {"the worked example's key", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"keep-alive listed first, WebSocket in mixed case",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}},
       ""},
      {"permessage-deflate offered: declined",
       {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}},
       ""},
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
      // 28 characters for the Base64 of a 20-byte SHA-1 and 4 for the two line ends. With the
      // prefix already compared, the exact size leaves no room for a further header, such as those
      // Open sets on the writer.
      EXPECT_EQ(got.size(), prefix.size() + 28 + 4) << c.name << ": " << base::Quote(got);
    }
    // And the connection works both ways.
    auto read = ReadAsync(l.server);
    ASSERT_TRUE(l.client->SendText("ping?"));
    auto msg = read.get();
    ASSERT_TRUE(msg.ok) << c.name;
    EXPECT_EQ(msg.message, "ping?");
    Write(l.server, "pong!");
    auto reply = l.client->ReadText(kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "pong!");
  }
}

TEST_F(WsTest, BytesThatArrivedWithTheHandshakeAreNotLost) {
  // The client sends its request and frames in one go; the HTTP server has read a message and
  // a half past the request header. The rest comes over the socket.
  auto cc = net::Dial("127.0.0.1:" + std::to_string(Port()), kWait);
  ASSERT_TRUE(cc);
  std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8547\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string key = "\x01\x02\x03\x04";
  // Builds a complete client frame by hand, since WsClient would send its request and its frames
  // separately. The key repeats every four bytes of payload.
  auto masked = [&](uint8_t b0, std::string payload) {
    std::string f = Head(b0, payload.size()) + key;
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
  };
  std::string first = masked(0x81, "first");
  std::string second = masked(0x81, Pattern(20000));
  // `first` has 2 + 4 + 5 = 11 bytes and `second` 4 + 4 + 20000 = 20008, so 11 + 10004 = 10015
  // bytes lie behind the header.
  const size_t behind = first.size() + second.size() / 2;
  ASSERT_TRUE((*cc)->Write(request + first + second.substr(0, second.size() / 2)));

  tcp::socket sc = AcceptOne();
  // Waits for all that was sent, as TCP may deliver it in pieces; stopping at the empty line could
  // leave part of it in the socket.
  auto raw = ReadRequest(sc, request.size() + behind);
  ASSERT_TRUE(raw);
  // Exact, because the client sends nothing more until the second read has been started.
  ASSERT_EQ(raw->rest.size(), behind);
  ResponseRecorder rec(Hijacked{std::move(sc), raw->rest});
  auto server = ws::Accept(rec, raw->req);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(Handshake(*server));

  auto m1 = ReadAsync(*server).get();
  ASSERT_TRUE(m1.ok);
  EXPECT_EQ(m1.message, "first");
  // Started while only half of the frame is there, so the read has to use up the buffered bytes
  // and go on with the socket in the middle of a payload.
  auto m2 = ReadAsync(*server);
  ASSERT_TRUE((*cc)->Write(second.substr(second.size() / 2)));
  auto got = m2.get();
  ASSERT_TRUE(got.ok);
  // A plain comparison inside EXPECT_TRUE keeps 20000 bytes out of the failure output.
  EXPECT_TRUE(got.message == Pattern(20000));
}

// A frame to send, or one to expect in `replies`, where only opcode and payload are compared.
struct Frame {
  uint8_t opcode;
  std::string payload;
  bool fin = true;
};

TEST_F(WsTest, ReadsWholeDataMessages) {
  // As long as the limit allows: 1 << 20 bytes must still be accepted, and the oversize test
  // begins one byte above.
  const std::string mib = Pattern(ws::kMaxMessage, 3);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string want;
    std::vector<Frame> replies;  // control answers the client must see, in order
  };
  // Lengths 125, 126, 65535 and 65536 stand on both sides of the points where the length form
  // changes. In the last case 1000 + 1047576 bytes add up to the limit, and the ping between them
  // must not count.
  const std::vector<Case> cases = {
      {"text", {{1, "hello"}}, "hello", {}},
      {"binary like text", {{2, std::string("\x00\xFF\x80\x01", 4)}}, std::string("\x00\xFF\x80\x01", 4), {}},
      {"empty text", {{1, ""}}, "", {}},
      {"three fragments with a ping between the second and third",
       {{1, "Hel", false}, {0, "lo, ", false}, {9, "are you there"}, {0, "world"}},
       "Hello, world",
       {{10, "are you there"}}},
      {"empty ping before a message", {{9, ""}, {1, "a"}}, "a", {{10, ""}}},
      {"a ping of 125 bytes is answered", {{9, Pattern(125)}, {1, "a"}}, "a", {{10, Pattern(125)}}},
      {"a pong is ignored", {{10, "x"}, {1, "a"}}, "a", {}},
      {"126 bytes: two-byte length", {{1, Pattern(126)}}, Pattern(126), {}},
      {"65535 bytes: two-byte length", {{1, Pattern(65535)}}, Pattern(65535), {}},
      {"65536 bytes: eight-byte length", {{1, Pattern(65536)}}, Pattern(65536), {}},
      {"exactly the limit in one frame", {{2, mib}}, mib, {}},
      {"exactly the limit in fragments around a ping",
       {{2, mib.substr(0, 1000), false}, {9, "p"}, {0, mib.substr(1000)}},
       mib,
       {{10, "p"}}},
  };
  // One connection serves all cases, so a byte too many or too few in one of them upsets the next.
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  for (const auto& c : cases) {
    // A single read per case: control frames must be dealt with inside it and not end it.
    auto read = ReadAsync(l.server);
    for (const auto& f : c.frames) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin)) << c.name;
    auto got = read.get();
    ASSERT_TRUE(got.ok) << c.name;
    EXPECT_EQ(got.message.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got.message == c.want) << c.name;

    // Marks the end of the answers. An unexpected frame, such as a reply to the pong, would reach
    // the client before it and fail ReadText.
    Write(l.server, "end");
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
  // The status is two big-endian bytes: 03 E8 is 1000, 03 E9 is 1001 and 03 EA is 1002. The echo
  // repeats the client's status without its reason, and an empty close is answered with 1000.
  const Case cases[] = {
      {"status and reason: status only", {}, "\x03\xE8goodbye", "\x03\xE8"},
      {"empty: a normal close", {}, "", "\x03\xE8"},
      {"in the middle of a fragmented message", {{1, "part", false}}, "\x03\xE9", "\x03\xE9"},
      // A close payload of one byte breaks the framing rules: a protocol error.
      {"a single byte: protocol error", {}, "\x03", "\x03\xEA"},
  };
  // A close ends the connection for good, so each case opens a new one.
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    // The echo is sent from within a read, so one has to be pending before the close frame
    // arrives.
    auto read = ReadAsync(l.server);
    for (const auto& f : c.before) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin));
    ASSERT_TRUE(l.client->SendFrame(8, c.close));
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    // Quoted on both sides so that a failure shows the status bytes in readable form.
    EXPECT_EQ(base::Quote(f->payload), base::Quote(c.echo)) << c.name;
    l.client->Close();  // the end of the closing handshake
    EXPECT_FALSE(read.get().ok) << c.name;
  }
}

TEST_F(WsTest, RefusesOversizeWithStatus1009BeforeThePayload) {
  struct Case {
    const char* name;
    std::vector<Frame> sent;  // whole frames first
    std::string head;         // then only a header and its masking key: no payload ever follows
    std::string status;
  };
  // 600,000 bytes are under the limit of 1,048,576, but two such fragments make 1,200,000, so the
  // sum has to be checked at the second header. 03 F1 is 1009.
  const std::vector<Case> cases = {
      {"one byte over the limit", {}, Head(0x81, ws::kMaxMessage + 1), "\x03\xF1"},
      {"two fragments of 600,000 bytes", {{1, Pattern(600000), false}}, Head(0x80, 600000), "\x03\xF1"},
      {"the largest 63-bit length", {}, Head(0x82, ~uint64_t{0} >> 1), "\x03\xF1"},
      {"a length of 2^63", {}, Head(0x81, uint64_t{1} << 63), "\x03\xF1"},
      // A control frame over 125 bytes breaks the framing rules before any size counts.
      {"a long ping inside an open message", {{1, Pattern(600000), false}}, Head(0x89, 500000), "\x03\xEA"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(l.server);
    for (const auto& f : c.sent) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin));
    // The four letters serve as the masking key that completes the header. As no payload follows,
    // a server that waited for it would not answer before its read limit.
    ASSERT_TRUE(l.client->SendRaw(c.head + "mask"));
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(base::Quote(f->payload), base::Quote(c.status)) << c.name;
    l.client->Close();
    EXPECT_FALSE(read.get().ok) << c.name;
  }
}

// Frames that break RFC 6455's rules fail the read with close status 1002 (protocol error), text
// that is not UTF-8 with 1007.
TEST_F(WsTest, ProtocolErrorsEndTheReadWithStatus1002) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    bool masked = true;
    std::string status = "\x03\xEA";  // 1002, protocol error
  };
  // Opcodes such as 0x40 | 1 reach the first byte unchanged, which sets a reserved bit there. In
  // the last case the text ends in 0xE9, which would need two more bytes to be a character; 03 EF
  // is 1007.
  const Case cases[] = {
      {"unmasked", {{1, "payload"}}, false},
      {"first reserved bit", {{0x40 | 1, "payload"}}},
      {"second reserved bit", {{0x20 | 1, "payload"}}},
      {"third reserved bit", {{0x10 | 1, "payload"}}},
      {"opcode 3", {{3, "payload"}}},
      {"opcode 11", {{11, "payload"}}},
      {"continuation without a first fragment", {{0, "x"}}},
      {"a new text frame inside a fragmented message", {{1, "a", false}, {2, "b"}}},
      {"a control frame over 125 bytes", {{9, Pattern(126)}}},
      {"a fragmented ping", {{9, "p", false}}},
      {"text that is not UTF-8", {{1, "caf\xE9"}}, true, "\x03\xEF"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(l.server);
    // With `masked` false the frame carries neither mask bit nor key, which a server must refuse.
    for (const auto& f : c.frames) ASSERT_TRUE(l.client->SendFrame(f.opcode, f.payload, f.fin, c.masked));
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(base::Quote(f->payload), base::Quote(c.status)) << c.name;
    l.client->Close();
    EXPECT_FALSE(read.get().ok) << c.name;
  }
}

// Ends the stream at each stage of a message, and once lets time run out, and expects the pending
// read to report failure.
TEST_F(WsTest, ReadFailuresEndTheRead) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    net::Duration limit;
  };
  const Case cases[] = {
      {"peer closes between messages", [](WsClient& c) { c.Close(); }, kWait},
      {"peer closes between fragments",
       [](WsClient& c) {
         // An ASSERT returns only from this lambda, which is allowed because it returns void; the
         // checks after act still run.
         ASSERT_TRUE(c.SendFrame(1, "part", false));
         c.Close();
       },
       kWait},
      {"peer closes inside a header",
       [](WsClient& c) {
         // Just the first byte of the two that every header has.
         ASSERT_TRUE(c.SendRaw("\x81"));
         c.Close();
       },
       kWait},
      {"peer closes inside a payload",
       [](WsClient& c) {
         // Announces 10 bytes; of "keyabc" the first four are the masking key, so 2 bytes of
         // payload arrive.
         ASSERT_TRUE(c.SendRaw(Head(0x81, 10) + "keyabc"));
         c.Close();
       },
       kWait},
      {"the read's time limit passes", [](WsClient&) {}, 200ms},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto start = net::Clock::now();
    auto read = ReadAsync(l.server, c.limit);
    c.act(*l.client);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready) << c.name;
    EXPECT_FALSE(read.get().ok) << c.name;
    // Reads here have a limit of kWait, so an end within half of it must come from the peer's
    // close, or from the 200 ms limit in the last case.
    EXPECT_LT(net::Clock::now() - start, kWait / 2) << c.name;
  }
}

TEST_F(WsTest, CloseFromAnotherThreadEndsAWaitingRead) {
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  // A limit of an hour keeps the read timer out of the test: only Close can end the read in time.
  auto read = ReadAsync(l.server, std::chrono::hours(1));
  // Gives the read time to start and wait on the socket, which is the state that Close has to end.
  std::this_thread::sleep_for(50ms);
  asio::post(l.server->executor(), [c = l.server] { c->Close(); });
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(read.get().ok);
  // Close shuts the socket without a WebSocket close frame, so the client meets the end of the
  // stream.
  auto f = l.client->ReadMessage(kWait);
  EXPECT_FALSE(f) << "no close frame: the connection just ends";
}

TEST_F(WsTest, RepliesUseTheShortestLengthForm) {
  struct Case {
    size_t size;
    std::string head;
  };
  // 0x81 is a final text frame, and 65536 is 0x10000 in eight bytes. Heads that contain zero bytes
  // need their length given, as the literal would otherwise stop at the first one. The limit on
  // messages holds for reading only, hence the reply of 0x10000A bytes.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {ws::kMaxMessage + 10, std::string("\x81\x7F\x00\x00\x00\x00\x00\x10\x00\x0A", 10)},  // never fragmented
  };
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  for (const auto& c : cases) {
    const std::string payload = Pattern(c.size);
    Write(l.server, payload);
    // Read as raw bytes, because ReadMessage would accept a longer length form as well and hide
    // the difference.
    auto head = l.client->ReadRaw(c.head.size(), kWait);
    ASSERT_TRUE(head) << c.size << ": " << head.error().message();
    EXPECT_EQ(base::HexEncode({reinterpret_cast<const uint8_t*>(head->data()), head->size()}),
              base::HexEncode({reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()}))
        << c.size;
    // Takes exactly the payload, which leaves the stream at the start of the next case's frame.
    auto body = l.client->ReadRaw(c.size, kWait);
    ASSERT_TRUE(body) << c.size;
    EXPECT_TRUE(*body == payload) << c.size;
  }
}

TEST_F(WsTest, WritersAtTheSameTimeNeverInterleaveFrames) {
  constexpr int kWriters = 8, kEach = 60;
  // One size for each length form: within the second byte, two bytes and eight bytes.
  const size_t sizes[] = {5, 300, 70000};
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  // The content follows from w and i alone, so the reader can rebuild the expected text and spot a
  // foreign byte anywhere in it. The size changes with every message of a writer.
  auto body = [&](int w, int i) {
    std::string head = std::to_string(w) + ":" + std::to_string(i) + ":";
    return head + std::string(sizes[(w + i) % 3], static_cast<char>('a' + w));
  };
  // Declared after the link and `body`, which the threads use by reference, so they are joined
  // before those go away, also when an ASSERT returns early.
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) Write(l.server, body(w, i));
    });
  }
  // Order is promised only among the messages of one writer; those of different writers may arrive
  // mixed.
  std::map<int, int> next;  // writer -> next sequence number expected
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto got = l.client->ReadText(kWait);
    ASSERT_TRUE(got) << n << ": " << got.error().message();
    // stoi stops at the first colon: from "3:17:ddd" it takes 3, and 17 from the part behind the
    // colon.
    int w = std::stoi(*got);
    int i = std::stoi(got->substr(got->find(':') + 1));
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ASSERT_TRUE(*got == body(w, i)) << "writer " << w << " message " << i;
    next[w]++;
  }
  // Joins the writers; all 480 messages have been read by now, so none of them has anything left
  // to post.
  writers.clear();
}

// The read's time limit holds whatever keeps arriving: a client that sends only pings (and
// never a message) is cut off when it passes.
TEST_F(WsTest, ReadLimitHoldsAgainstControlFrames) {
  // Once between messages and once with a fragment already received, as neither state may let
  // pings extend the limit.
  for (bool partFirst : {false, true}) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    if (partFirst) {
      ASSERT_TRUE(l.client->SendFrame(1, "part", false));
    }
    std::atomic<bool> stop{false};
    // A jthread joins in its destructor, so the loop needs a way out: the flag, or a send that
    // fails once the server has closed. Pings come every 5 ms, far more often than the limit of
    // 300 ms.
    std::jthread pinger([&] {
      while (!stop.load() && l.client->SendFrame(9, "are you there")) std::this_thread::sleep_for(5ms);
    });
    auto start = net::Clock::now();
    auto read = ReadAsync(l.server, 300ms);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready) << partFirst;
    EXPECT_FALSE(read.get().ok) << partFirst;
    // Some slack below 300 ms for the clocks; a much earlier end would mean that the pings broke
    // the read off.
    EXPECT_GE(net::Clock::now() - start, 250ms) << partFirst;
    // Set before the thread is joined at the end of this round.
    stop.store(true);
  }
}

// Each read keeps its own time limit: one after quick reads with a long limit still ends in
// its own time, and quick reads with a short limit, one after another for longer than that
// limit in all, are never cut off.
TEST_F(WsTest, EachReadKeepsItsOwnTimeLimit) {
  Link l = Open();
  ASSERT_TRUE(l.server && l.client);
  // Leaves the read timer set for an hour ahead. The short reads that follow must move it forward,
  // not wait for it.
  for (int i = 0; i < 3; i++) {
    auto read = ReadAsync(l.server, std::chrono::hours(1));
    ASSERT_TRUE(l.client->SendText("long " + std::to_string(i)));
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(read.get().ok);
  }
  const auto total = net::Clock::now();
  // Eight rounds of at least 50 ms make 400 ms, more than one limit of 150 ms. The timer set by an
  // early round fires while a later read is waiting; it then has to look at that read's limit and
  // be set again, not close the connection.
  for (int i = 0; i < 8; i++) {
    auto read = ReadAsync(l.server, 150ms);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(l.client->SendText("short " + std::to_string(i)));
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(read.get().ok) << i;
  }
  // Makes sure that the rounds did last longer than a single limit, without which they would prove
  // nothing.
  EXPECT_GE(net::Clock::now() - total, 300ms);
  auto start = net::Clock::now();
  // Nothing is sent for this read, so it must fail by its own limit, whatever the timer was last
  // set for.
  auto read = ReadAsync(l.server, 200ms);
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(read.get().ok);
  EXPECT_GE(net::Clock::now() - start, 190ms);
  EXPECT_LT(net::Clock::now() - start, 2s);
}

// A write limit made shorter after frames went out under the default one still holds.
TEST_F(WsTest, AShorterWriteLimitHoldsAfterFramesUnderTheDefault) {
  const std::string big(ws::kMaxMessage, 'x');
  // The small send buffer is set before the upgrade, so that large frames soon depend on the
  // client reading.
  Link l = Open({}, [](tcp::socket& s) { s.set_option(asio::socket_base::send_buffer_size(8192)); });
  ASSERT_TRUE(l.server && l.client);
  // Sets the write timer for the default 10 s, and it stays set after the frame is out. The
  // shorter limit has to replace that time.
  Write(l.server, "first");
  auto first = l.client->ReadMessage(kWait);
  ASSERT_TRUE(first);
  // Run to its end before the large frames are posted, so each of them is written under the new
  // limit.
  OnStrand(l.server, [&] { l.server->SetWriteLimit(200ms); });
  auto start = net::Clock::now();
  auto read = ReadAsync(l.server);
  // 200 frames of 1 MiB, which the client does not read, so that one of them gets stuck.
  for (int i = 0; i < 200; i++) Write(l.server, big);
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(read.get().ok);
  // Half of the default limit: a connection that still went by the old timer would take twice as
  // long. It also rules out that the read ended by its own limit of kWait.
  EXPECT_LT(net::Clock::now() - start, ws::kWriteLimit / 2);
}

// A frame that cannot be written whole within the write limit (to a peer that stopped reading)
// closes the connection: no later frame can start in the middle of its payload.
TEST_F(WsTest, AFrameThatCannotGoOutWholeClosesTheConnection) {
  const std::string big(ws::kMaxMessage, 'x');
  // A small send buffer, so that the frames cannot all be handed to the system at once.
  Link l = Open({}, [](tcp::socket& s) { s.set_option(asio::socket_base::send_buffer_size(8192)); });
  ASSERT_TRUE(l.server && l.client);
  OnStrand(l.server, [&] { l.server->SetWriteLimit(200ms); });
  auto start = net::Clock::now();
  // Nothing will arrive for it; the read is there to show when the connection closes, since
  // closing makes it fail.
  auto read = ReadAsync(l.server);
  for (int i = 0; i < 200; i++) Write(l.server, big);
  // The client never reads: the connection is closed once a frame is stuck past the limit.
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(read.get().ok);
  EXPECT_LT(net::Clock::now() - start, kWait);
  bool closed = false;
  // Starts at a wrong value, so the check below passes only if the posted call has really set it.
  size_t queued = 1;
  OnStrand(l.server, [&] {
    // Must be dropped. Close keeps the queue while a write is pending, as its buffer is the front
    // element, and the handler of the failed write then clears it.
    l.server->Write("next");
    closed = l.server->Closed();
    queued = l.server->Queued();
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(queued, 0u);  // nothing more goes out
}

// Once our close frame has gone out (the echo of the client's, or status 1009), no data frame
// follows it: replies written later are dropped.
TEST_F(WsTest, NothingFollowsTheCloseFrame) {
  struct Case {
    const char* name;
    std::string send;  // raw bytes from the client
    std::string status;
  };
  // The explicit length of 6, four bytes of masking key and two of payload, keeps the zero bytes
  // in the string. The second case sends only a header, enough for status 1009.
  const Case cases[] = {
      {"the client closed", Head(0x88, 2) + std::string("\0\0\0\0\x03\xE8", 6), "\x03\xE8"},
      {"a message too big", Head(0x81, ws::kMaxMessage + 1) + "mask", "\x03\xF1"},
  };
  for (const auto& c : cases) {
    Link l = Open();
    ASSERT_TRUE(l.server && l.client);
    auto read = ReadAsync(l.server);
    ASSERT_TRUE(l.client->SendRaw(c.send)) << c.name;
    auto f = l.client->ReadMessage(kWait);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->opcode, 8) << c.name;
    EXPECT_EQ(f->payload, c.status) << c.name;
    // Posted only after the client has seen the close frame, so the reply is certainly later than
    // it.
    Write(l.server, "{\"id\":1,\"ok\":true,\"result\":{}}");
    // Both a time-out and the end of the stream are good outcomes; only a frame is a failure.
    auto more = l.client->ReadMessage(200ms);
    // The text behind the check is evaluated only when it fails, which is when `more` holds a
    // frame and may be read.
    EXPECT_FALSE(more) << c.name << ": a frame followed the close, opcode " << int(more->opcode);
    l.client->Close();
    EXPECT_FALSE(read.get().ok) << c.name;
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
  // "forbidden" with its line break is 10 bytes, the text for 503 is 21. The accept value in the
  // last case belongs to a fixed key, while the client sends a random one, so the two do not
  // match.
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
    // Serves one connection with the scripted answer. Declared after the listener, so it is joined
    // before the listener is destroyed.
    std::jthread server([&] {
      auto sc = (*ln)->Accept();
      if (!sc) return;
      auto req = ReadRequest(**sc);
      if (!req) return;
      // One header that the caller added and one of the client's defaults, to show that the first
      // does not displace the second.
      EXPECT_EQ(req->req.Header("Origin"), "http://localhost:5173");
      EXPECT_EQ(req->req.Header("Sec-WebSocket-Version"), "13");
      (void)(*sc)->Write(c.answer);
    });
    auto r = WsClient::Connect("127.0.0.1", (*ln)->Port(), "/ws", {{"Origin", "http://localhost:5173"}}, kWait);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.name << ": " << r.error().message();
    const auto* refused = r.error().As<testsupport::WsRefused>();
    // A failure without refusal must not carry WsRefused, or callers would take it for an answer
    // by the server's own rules.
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

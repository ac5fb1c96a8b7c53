#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "net/loop.h"

namespace net::http {
namespace {

using namespace std::chrono_literals;

struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldAscii(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::EqualFoldAscii(h.first, name)) return true;
    }
    return false;
  }
};

// A raw client on one connection; it keeps bytes it read past one answer for the next.
struct Client {
  std::unique_ptr<Conn> conn;
  std::string buf;

  explicit Client(const std::string& addr) {
    auto c = Dial(addr, 2s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) conn = std::move(*c);
    conn->SetReadDeadline(Clock::now() + 20s);  // no test waits this long unless it fails
  }

  void Send(std::string_view s) { ASSERT_TRUE(conn->Write(s).has_value()); }

  bool fill() {
    std::array<uint8_t, 4096> chunk;
    auto n = conn->Read(chunk);
    if (!n) return false;
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
    return true;
  }

  // Reads one answer; `head` for the answer to a HEAD request (no body follows).
  std::optional<Response> Read(bool head = false) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    std::string header = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t eol = header.find("\r\n");
    r.status_line = header.substr(0, eol);
    while (eol != std::string::npos) {
      size_t start = eol + 2;
      eol = header.find("\r\n", start);
      std::string line = header.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    size_t len = head || !r.Has("Content-Length") ? 0 : std::stoul(r.Get("Content-Length"));
    while (buf.size() < len) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf.substr(0, len);
    buf.erase(0, len);
    return r;
  }

  // True when the server ends the connection without sending anything more.
  bool EndsSilently() {
    if (!buf.empty()) return false;
    std::array<uint8_t, 64> chunk;
    auto n = conn->Read(chunk);
    return !n && !n.error().Is(ErrTimeout);
  }
};

// A running server on 127.0.0.1 with a handler the test supplies, served by ServeConn on an event
// loop; counts handler calls.
class HTTPTest : public ::testing::TestWithParam<bool> {
 protected:
  void Start(Handler h, ServerOptions opts = {.header_timeout = 1s, .header_limit = 16384}) {
    Handler counted = [this, h = std::move(h)](ResponseWriter& w, const Request& r) {
      calls_.fetch_add(1);
      h(w, r);
    };
    startLoop(std::move(counted), opts);
  }

  void startLoop(Handler h, ServerOptions opts) {
    namespace asio = boost::asio;
    loop_ = std::make_unique<Loop>(2);
    acceptor_.emplace(loop_->Context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    addr_ = "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    handler_ = std::make_shared<const Handler>(std::move(h));
    opts_ = opts;
    acceptNext();
  }
  void acceptNext() {
    acceptor_->async_accept(boost::asio::make_strand(loop_->Context()),
                            [this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
                              if (ec) return;
                              ServeConn(std::move(s), handler_, opts_);
                              acceptNext();
                            });
  }

  void TearDown() override {
    if (loop_) {
      std::promise<void> closed;
      boost::asio::post(acceptor_->get_executor(), [&] {
        acceptor_->close();
        closed.set_value();
      });
      closed.get_future().wait();
      loop_->Stop();
      acceptor_.reset();  // before the loop it belongs to
      loop_.reset();
    }
  }

  std::unique_ptr<Loop> loop_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const Handler> handler_;
  ServerOptions opts_;
  std::string addr_;
  std::atomic<int> calls_{0};
};

// Answers with the method and target, so a test sees which request an answer belongs to.
void Echo(ResponseWriter& w, const Request& r) {
  w.SetHeader("Content-Type", "text/plain");
  w.Write(r.method + " " + r.target);
}

TEST_P(HTTPTest, KeepAliveServesRequestsInTurnAndSkipsBodies) {
  std::mutex mu;
  std::vector<Request> seen;
  Start([&](ResponseWriter& w, const Request& r) {
    {
      std::scoped_lock lock(mu);
      seen.push_back(r);
    }
    Echo(w, r);
  });
  Client c(addr_);
  c.Send("GET /status?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1:8547\r\nOrigin: http://localhost:5173\r\nX-Two: a\r\nx-two: b\r\n\r\n");
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1->body, "GET /status?x=1&y=2");
  EXPECT_EQ(r1->Get("Content-Type"), "text/plain");
  EXPECT_EQ(r1->Get("Content-Length"), "19");
  EXPECT_FALSE(r1->Has("Connection"));

  // Bodies, sized and chunked, are read and dropped; the requests behind them (sent in the same
  // write) are still parsed, and answered in order.
  c.Send(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nGET /fake\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nGET\r\n0\r\n\r\n"
      "DELETE /c HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const char* want : {"POST /a", "POST /b", "DELETE /c"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }

  std::scoped_lock lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  const Request& first = seen[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/status?x=1&y=2");
  EXPECT_EQ(first.path, "/status");
  EXPECT_EQ(first.query, "x=1&y=2");
  EXPECT_EQ(first.remote_addr, c.conn->LocalAddr());
  ASSERT_EQ(first.headers.size(), 4u);
  EXPECT_EQ(first.headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1:8547"}));
  EXPECT_EQ(first.Header("host"), "127.0.0.1:8547");
  EXPECT_EQ(first.Header("ORIGIN"), "http://localhost:5173");
  EXPECT_EQ(first.Header("X-Two"), "a");  // the first of repeated headers
  EXPECT_TRUE(first.HasHeader("x-TWO"));
  EXPECT_FALSE(first.HasHeader("Cookie"));
  EXPECT_EQ(first.Header("Cookie"), "");
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[3].path, "/c");
}

TEST_P(HTTPTest, ConnectionEndsWhenAskedOrByProtocolVersion) {
  Start([](ResponseWriter& w, const Request& r) {
    if (r.path == "/bye") w.SetHeader("Connection", "close");
    Echo(w, r);
  });
  struct Case {
    const char* name;
    const char* request;
    bool stays_open;
  };
  const Case cases[] = {
      {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"handler closes", "GET /bye HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(addr_);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    if (tc.stays_open) {
      EXPECT_NE(r->Get("Connection"), "close");
      c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      auto again = c.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "GET /again");
    } else {
      EXPECT_EQ(r->Get("Connection"), "close");
      EXPECT_TRUE(c.EndsSilently());
    }
  }
}

TEST_P(HTTPTest, OversizedHeaderIsRefusedBeforeTheHandler) {
  Start(Echo);
  {
    Client c(addr_);
    c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.EndsSilently());
  }
  {
    // One endless header line: refused as soon as the limit is crossed, without waiting.
    Client c(addr_);
    c.Send("GET / HTTP/1.1\r\nX-Long: " + std::string(17 * 1024, 'b'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  }
  EXPECT_EQ(calls_.load(), 0);

  // A header somewhat under the limit is served.
  Client c(addr_);
  c.Send("GET /ok HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(15 * 1024, 'a') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /ok");
  EXPECT_EQ(calls_.load(), 1);
}

TEST_P(HTTPTest, MalformedRequestsAreRefusedWithoutTheHandler) {
  Start(Echo);
  struct Case {
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "400 Bad Request"},
      {"GET  / HTTP/1.1\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(addr_);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, std::string("HTTP/1.1 ") + tc.status);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(c.EndsSilently());
  }
  EXPECT_EQ(calls_.load(), 0);
}

// Sends `text` one byte every `every` until the connection fails or `stop` is set.
std::thread Trickle(Conn& c, std::string text, std::chrono::milliseconds every, std::atomic<bool>& stop) {
  return std::thread([&c, text = std::move(text), every, &stop] {
    for (size_t i = 0; !stop.load(); ++i) {
      if (!c.Write(std::string_view(&text[i % text.size()], 1))) return;
      std::this_thread::sleep_for(every);
    }
  });
}

TEST_P(HTTPTest, TricklingClientIsCutOffAtTheHeaderLimit) {
  Start(Echo);
  const std::string endless = "GET / HTTP/1.1\r\nX-Slow: " + std::string(4096, 's');
  {
    // A fresh connection: the limit runs from the start, whatever trickles in.
    Client c(addr_);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    std::thread t = Trickle(*c.conn, endless, 300ms, stop);
    EXPECT_TRUE(c.EndsSilently());
    auto took = Clock::now() - start;
    stop = true;
    t.join();
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
  {
    // Keep-alive: each later request's clock starts with the end of the answer before it, so
    // the wait between requests and the trickling count together.
    Client c(addr_);
    c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(400ms);
    c.Send("GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    auto two = c.Read();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->body, "GET /two");

    std::this_thread::sleep_for(400ms);
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    std::thread t = Trickle(*c.conn, endless, 300ms, stop);
    EXPECT_TRUE(c.EndsSilently());
    auto took = Clock::now() - start;
    stop = true;
    t.join();
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 4s);
  }
  EXPECT_EQ(calls_.load(), 2);
}

TEST_P(HTTPTest, IdleConnectionsAndSlowBodiesEndAtTheirLimits) {
  ServerOptions opts{.header_timeout = 1s, .header_limit = 16384};
  opts.body_timeout = 1500ms;
  Start(Echo, opts);
  struct Case {
    std::string name;
    std::string send;
    bool answered;  // an answer comes before the end
    std::chrono::milliseconds least, most;
  };
  const std::vector<Case> cases = {
      {"idle after an answer", "GET /one HTTP/1.1\r\nHost: h\r\n\r\n", true, 900ms, 3s},
      {"nothing sent", "", false, 900ms, 3s},
      {"sized body cut short", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nsome", false, 1400ms, 4s},
      {"chunked body never ends", "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       false, 1400ms, 4s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(addr_);
    const auto start = Clock::now();
    if (!tc.send.empty()) c.Send(tc.send);
    if (tc.answered) {
      ASSERT_TRUE(c.Read());
    }
    EXPECT_TRUE(c.EndsSilently());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, tc.least);
    EXPECT_LT(took, tc.most);
  }
  EXPECT_EQ(calls_.load(), 1);
}

TEST_P(HTTPTest, ConnectionLimitClosesTheLongestIdleFirstAndRefusesWhenNoneIsIdle) {
  ServerOptions opts{.header_timeout = 3s, .header_limit = 16384};
  opts.limit = std::make_shared<ConnLimit>(2);
  Start(Echo, opts);
  auto waitOpen = [&](size_t n) {
    for (int i = 0; i < 200 && opts.limit->Open() != n; ++i) std::this_thread::sleep_for(10ms);
    return opts.limit->Open();
  };
  // An answer reaches the client a moment before the server counts its connection idle again:
  // each exchange waits for that, so that the order of becoming idle is the test's.
  auto get = [&](Client& c, const std::string& path) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.Read();
    for (int i = 0; i < 200 && opts.limit->Idle() != opts.limit->Open(); ++i) std::this_thread::sleep_for(10ms);
    return r ? r->body : "(no answer)";
  };

  // Two idle ones fill the limit; a third closes the one idle longest, which is not always
  // the oldest connection.
  Client a(addr_), b(addr_);
  ASSERT_EQ(waitOpen(2), 2u);
  EXPECT_EQ(get(a, "/a1"), "GET /a1");
  EXPECT_EQ(get(b, "/b1"), "GET /b1");
  EXPECT_EQ(get(a, "/a2"), "GET /a2");  // b is idle longer now
  Client third(addr_);
  EXPECT_EQ(get(third, "/third"), "GET /third");
  EXPECT_TRUE(b.EndsSilently());
  EXPECT_EQ(get(a, "/a3"), "GET /a3");
  ASSERT_EQ(waitOpen(2), 2u);

  // Both counted ones busy (a header under way): a new connection is refused, not served.
  a.Send("GET /half HTTP/1.1\r\n");
  third.Send("GET /half HTTP/1.1\r\n");
  for (int i = 0; i < 200 && opts.limit->Idle() != 0; ++i) std::this_thread::sleep_for(10ms);
  Client refused(addr_);
  auto r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "too many connections\n");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(refused.EndsSilently());
  EXPECT_EQ(opts.limit->Open(), 2u);

  // Finishing the requests makes them idle again: room for a new one.
  a.Send("Host: h\r\n\r\n");
  ASSERT_TRUE(a.Read());
  third.Send("Host: h\r\n\r\n");
  ASSERT_TRUE(third.Read());
  for (int i = 0; i < 200 && opts.limit->Idle() != 2; ++i) std::this_thread::sleep_for(10ms);
  Client last(addr_);
  EXPECT_EQ(get(last, "/last"), "GET /last");
}

TEST_P(HTTPTest, DefaultHeaderLimitIsFiveSeconds) {
  Start(Echo, ServerOptions{});
  Client c(addr_);
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::thread t = Trickle(*c.conn, "GET / HTTP/1.1\r\nX-Slow: " + std::string(4096, 's'), 300ms, stop);
  EXPECT_TRUE(c.EndsSilently());
  auto took = Clock::now() - start;
  stop = true;
  t.join();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_P(HTTPTest, HijackHandsOverTheConnectionWithBufferedBytes) {
  std::mutex mu;
  std::string handler_saw;
  std::optional<base::Error> second;
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.path != "/ws") return Echo(w, r);
    w.SetHeader("X-Ignored", "yes");
    auto h = w.Hijack();
    auto again = w.Hijack();
    std::scoped_lock lock(mu);
    if (!again) second = again.error();
    if (!h) return;  // Server's threads never hand a connection over
    ASSERT_TRUE(h->socket.has_value());
    // The handler owns the connection now, beyond its own return: it answers from a thread
    // of its own, with the bytes it got (the rest of what was sent comes on the socket).
    std::thread([s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(*h->socket)), data = h->buffered]() mutable {
      std::array<char, 16> more;
      boost::system::error_code ec;
      while (data.size() < 5) {
        size_t n = s->read_some(boost::asio::buffer(more), ec);
        if (ec) break;
        data.append(more.data(), n);
      }
      std::this_thread::sleep_for(100ms);
      boost::asio::write(*s, boost::asio::buffer("switched:" + data), ec);
    }).detach();
    handler_saw = "taken";
  });

  Client c(addr_);
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\nFRAME");
  std::string want = "switched:FRAME";
  while (c.buf.size() < want.size()) {
    ASSERT_TRUE(c.fill());
  }
  EXPECT_EQ(c.buf, want);  // nothing from the server itself: no answer after a hijack
  c.buf.clear();
  EXPECT_TRUE(c.EndsSilently());
  std::scoped_lock lock(mu);
  EXPECT_EQ(handler_saw, "taken");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->Is(ErrCannotHijack));
  EXPECT_EQ(second->message(), "cannot hijack");
}

TEST_P(HTTPTest, HeadErrorsAndBodylessStatuses) {
  Start([](ResponseWriter& w, const Request& r) {
    w.SetHeader("Cache-Control", "no-store");
    if (r.path == "/missing") return Error(w, "not found", 404);
    if (r.path == "/empty") return w.WriteHeader(204);
    if (r.path == "/split") {
      w.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1");
      w.SetHeader("Content-Length", "999");
    }
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    Echo(w, r);
  });
  Client c(addr_);

  c.Send("HEAD /page HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->Get("Content-Length"), "10");  // the length a GET would carry, no body
  // If a body had been sent, this answer would be read wrongly.
  c.Send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
  auto missing = c.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(missing->Get("Cache-Control"), "no-store");
  EXPECT_EQ(missing->body, "not found\n");

  c.Send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  auto empty = c.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status_line, "HTTP/1.1 204 No Content");
  EXPECT_FALSE(empty->Has("Content-Length"));

  // Handler headers cannot break the answer's framing.
  c.Send("GET /split HTTP/1.1\r\nHost: h\r\n\r\n");
  auto split = c.Read();
  ASSERT_TRUE(split);
  EXPECT_FALSE(split->Has("Set-Cookie"));
  EXPECT_FALSE(split->Has("X-Evil"));
  EXPECT_EQ(split->Get("Content-Length"), "10");
  EXPECT_EQ(split->body, "GET /split");

  // A handler that throws costs its connection only.
  c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.EndsSilently());
  Client other(addr_);
  other.Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  auto after = other.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after");
}

TEST(ResponseRecorder, RecordsAndHijacksOnlyWithAConnection) {
  ResponseRecorder rec;
  rec.SetHeader("Access-Control-Allow-Origin", "http://localhost:5173");
  rec.SetHeader("content-type", "application/json");
  Error(rec, "forbidden", 403);
  EXPECT_EQ(rec.Status(), 403);
  EXPECT_EQ(rec.body, "forbidden\n");
  EXPECT_EQ(rec.GetHeader("Content-Type"), "text/plain; charset=utf-8");  // replaced, not added
  EXPECT_EQ(rec.GetHeader("x-content-type-options"), "nosniff");
  EXPECT_EQ(rec.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(rec.headers.size(), 3u);
  rec.WriteHeader(500);  // only the first status counts
  EXPECT_EQ(rec.Status(), 403);
  auto h = rec.Hijack();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(ErrCannotHijack));
  EXPECT_FALSE(rec.hijacked);

  ResponseRecorder fresh;
  EXPECT_EQ(fresh.status, 0);
  EXPECT_EQ(fresh.Status(), 200);
  fresh.Write("x");
  EXPECT_EQ(fresh.status, 200);

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.open(boost::asio::ip::tcp::v4());
  const auto native = sock.native_handle();
  ResponseRecorder with(Hijacked{std::move(sock), "early"});
  auto got = with.Hijack();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->socket.has_value());
  EXPECT_EQ(got->socket->native_handle(), native);
  EXPECT_EQ(got->buffered, "early");
  EXPECT_TRUE(with.hijacked);
  EXPECT_FALSE(with.Hijack().has_value());
}

INSTANTIATE_TEST_SUITE_P(OnTheLoop, HTTPTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Loop"; });

}  // namespace
}  // namespace net::http

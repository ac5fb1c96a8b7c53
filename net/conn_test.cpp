#include "net/conn.h"
#include "net/socket.h"
#include "tests/support/refused_port.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected pair of sockets over loopback: `client` dialled, `server` accepted.
struct Pair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;

  Pair() {
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().message();
    ln = std::move(*l);
    std::unique_ptr<Conn> accepted;
    std::thread t([&] {
      auto a = ln->Accept();
      if (a) accepted = std::move(*a);
    });
    auto c = Dial(ln->Addr(), 2s);
    t.join();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    client = std::move(*c);
    server = std::move(accepted);
    EXPECT_NE(server, nullptr);
  }
};

TEST(Conn, ReadWriteAndEndOfStream) {
  Pair p;
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_TRUE(p.client->SetNoDelay(true).has_value());
  EXPECT_TRUE(p.client->SetKeepAlive(true).has_value());

  ASSERT_TRUE(p.client->Write(std::string_view("hello world")).has_value());
  std::array<uint8_t, 11> got{};
  ASSERT_TRUE(p.server->ReadFull(got).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello world");

  // A large write is delivered whole even though the socket takes it in pieces.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread writer([&] { EXPECT_TRUE(p.server->Write(big).has_value()); });
  std::vector<uint8_t> back(big.size());
  ASSERT_TRUE(p.client->ReadFull(back).has_value());
  writer.join();
  EXPECT_TRUE(std::equal(back.begin(), back.end(), Bytes(big).begin()));

  // Three bytes, then the end of the stream: ReadFull of four fails with "unexpected EOF",
  // and the next read with plain EOF.
  ASSERT_TRUE(p.client->Write(std::string_view("abc")).has_value());
  p.client.reset();
  std::array<uint8_t, 4> four{};
  auto r = p.server->ReadFull(four);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF)) << r.error().message();
  auto n = p.server->Read(four);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().message();
}

TEST(Conn, ReadDeadlinePasses) {
  Pair p;
  auto start = Clock::now();
  p.server->SetReadDeadline(start + 300ms);
  std::array<uint8_t, 8> buf{};
  auto n = p.server->Read(buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrTimeout)) << n.error().message();
  EXPECT_EQ(n.error().message(), "i/o timeout");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);

  // Clearing the deadline makes the connection usable again.
  p.server->SetReadDeadline(TimePoint{});
  ASSERT_TRUE(p.client->Write(std::string_view("x")).has_value());
  auto again = p.server->Read(buf);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 1u);
}

TEST(Conn, WriteDeadlinePassesWhenPeerDoesNotRead) {
  Pair p;
  p.server->SetWriteDeadline(Clock::now() + 300ms);
  std::string chunk(1 << 20, 'y');
  base::Result<> r;
  // Loopback buffers hold a few MiB at most; the peer never reads.
  for (int i = 0; i < 256 && r.has_value(); ++i) r = p.server->Write(chunk);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
}

// A peer that always has bytes ready must not hold a reader past its deadline: every way of
// reading checks the deadline before each receive, whether or not data is waiting.
TEST(Conn, DeadlineHoldsWhileBytesAreWaiting) {
  struct Case {
    const char* name;
    std::function<base::Error(Conn&)> read;  // reads until an error, returns it
  };
  const Case cases[] = {
      {"Read",
       [](Conn& c) {
         std::array<uint8_t, 1> b{};
         for (;;) {
           if (auto n = c.Read(b); !n) return n.error();
         }
       }},
      {"ReadFull",
       [](Conn& c) {
         std::array<uint8_t, 3> b{};
         for (;;) {
           if (auto r = c.ReadFull(b); !r) return r.error();
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    // Far more than the reader takes before its deadline, all of it queued before reading.
    const std::string queued(64 << 10, 'q');
    ASSERT_TRUE(p.client->Write(queued).has_value());
    std::array<uint8_t, 1> first{};
    ASSERT_TRUE(p.server->ReadFull(first).has_value());  // the bytes have arrived

    // A deadline already passed: the first read fails although bytes are waiting.
    p.server->SetReadDeadline(Clock::now() - 1ms);
    base::Error e = tc.read(*p.server);
    EXPECT_TRUE(e.Is(ErrTimeout)) << e.message();

    // A deadline that passes while the reader keeps finding bytes ends the reading on time.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      p.client->SetWriteDeadline(Clock::now() + 5s);
      while (!stop.load() && p.client->Write(std::string_view(queued.data(), 512)).has_value()) {
      }
    });
    auto start = Clock::now();
    p.server->SetReadDeadline(start + 200ms);
    e = tc.read(*p.server);
    auto took = Clock::now() - start;
    stop = true;
    p.client->Close();  // wakes the writer should it wait for room
    flood.join();
    EXPECT_TRUE(e.Is(ErrTimeout)) << e.message();
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 1s);
  }
}

// A write deadline that has passed fails the write even with room in the socket's buffer.
TEST(Conn, WriteAfterDeadlineFails) {
  Pair p;
  p.client->SetWriteDeadline(Clock::now() - 1ms);
  auto r = p.client->Write(std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  p.client->SetWriteDeadline(TimePoint{});
  EXPECT_TRUE(p.client->Write(std::string_view("x")).has_value());
}

// Errors name the peer as it was when the connection was made, also once it has gone.
TEST(Conn, ResetNamesThePeer) {
  CV_SKIP_UNDER_WINE("Wine reports a connection reset by the peer as an ordinary end of stream");
  Pair p;
  const std::string peer = p.ln->Addr();
  EXPECT_EQ(p.client->RemoteAddr(), peer);
  // The peer goes with a reset, as a device that drops the connection does.
  ASSERT_EQ(sys::ResetOnClose(p.server->fd()), 0);
  p.server.reset();
  p.client->SetReadDeadline(Clock::now() + 2s);
  std::array<uint8_t, 8> buf{};
  auto n = p.client->Read(buf);
  ASSERT_FALSE(n.has_value());
  const OpError* op = n.error().As<OpError>();
  ASSERT_NE(op, nullptr) << n.error().message();
  EXPECT_EQ(op->addr, peer);
  EXPECT_EQ(n.error().message(), "read tcp " + peer + ": read: connection reset by peer");
  EXPECT_EQ(p.client->RemoteAddr(), peer);
}

TEST(Conn, CloseFromAnotherThreadWakesReader) {
  Pair p;
  std::array<uint8_t, 8> buf{};
  base::Result<size_t> got = size_t{0};
  auto start = Clock::now();
  std::thread reader([&] { got = p.server->Read(buf); });
  std::this_thread::sleep_for(100ms);
  p.server->Close();
  reader.join();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrClosed)) << got.error().message();
  EXPECT_TRUE(p.server->closed());
  p.server->Close();  // a second Close is harmless
  EXPECT_TRUE(p.server->Write(std::string_view("x")).error().Is(ErrClosed));
  // The peer sees the end of the stream.
  auto n = p.client->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().message();
}

TEST(Dial, RefusedIsAnOpError) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::kRefusedPort);

  auto c = Dial(addr, 2s);
  ASSERT_FALSE(c.has_value());
  const OpError* op = c.error().As<OpError>();
  ASSERT_NE(op, nullptr) << c.error().message();
  EXPECT_EQ(op->op, "dial");
  EXPECT_EQ(op->addr, addr);
  EXPECT_EQ(op->code, ECONNREFUSED);
  EXPECT_EQ(op->text, "connection refused");
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(Dial, BadAddressesFailWithoutConnecting) {
  // Ports beyond 65535 must not wrap around to another port, and names are not looked up.
  for (const char* addr : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:+80", "127.0.0.1: 80",
                           "127.0.0.1:http", "plc.example:502", "[::1]"}) {
    auto c = Dial(addr, 1s);
    EXPECT_FALSE(c.has_value()) << addr;
  }
  EXPECT_FALSE(Listener::Listen("127.0.0.1:65536").has_value());
}

TEST(Dial, LocalhostAndOtherLoopbackAddresses) {
  auto ln = Listener::Listen("127.0.0.2:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().message();
  EXPECT_EQ((*ln)->Addr().rfind("127.0.0.2:", 0), 0u);
  auto c = Dial(JoinHostPort("127.0.0.2", (*ln)->Port()), 2s);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  auto ln2 = Listener::Listen("localhost:0");
  ASSERT_TRUE(ln2.has_value());
  auto c2 = Dial("localhost:" + std::to_string((*ln2)->Port()), 2s);
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  EXPECT_EQ((*c2)->RemoteAddr(), (*ln2)->Addr());
}

TEST(Listener, CloseWakesAccept) {
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  EXPECT_NE((*ln)->Port(), 0);
  base::Result<std::unique_ptr<Conn>> got = std::unique_ptr<Conn>();
  auto start = Clock::now();
  std::thread t([&] { got = (*ln)->Accept(); });
  std::this_thread::sleep_for(100ms);
  (*ln)->Close();
  t.join();
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrClosed)) << got.error().message();
  (*ln)->Close();
  EXPECT_TRUE((*ln)->Accept().error().Is(ErrClosed));
}

TEST(Listener, PortInUseIsAnError) {
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto again = Listener::Listen((*ln)->Addr());
  ASSERT_FALSE(again.has_value());
  const OpError* op = again.error().As<OpError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "listen");
  EXPECT_EQ(op->code, EADDRINUSE);
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:502", true, "127.0.0.1", "502"},
      {"localhost:8547", true, "localhost", "8547"},
      {"[::1]:80", true, "::1", "80"},
      {"[fe80::1%eth0]:502", true, "fe80::1%eth0", "502"},
      {":5020", true, "", "5020"},
      {"host:", true, "host", ""},
      {"[]:1", true, "", "1"},
      {"127.0.0.1", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:80", false, "", ""},
      {"::1]:80", false, "", ""},
      {"a[b]:80", false, "", ""},
      {"[a]:8]0", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "unset", port = "unset";
    bool ok = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok && c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }

  EXPECT_EQ(JoinHostPort("127.0.0.1", 502), "127.0.0.1:502");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 502), "[fe80::1%eth0]:502");
  EXPECT_EQ(JoinHostPort("localhost", 0), "localhost:0");
  // Join and split are inverses.
  for (const char* h : {"10.0.0.1", "2001:db8::1", "plc"}) {
    std::string host, port;
    ASSERT_TRUE(SplitHostPort(JoinHostPort(h, 1234), &host, &port));
    EXPECT_EQ(host, h);
    EXPECT_EQ(port, "1234");
  }
}

}  // namespace
}  // namespace net

#include "modbus/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "modbus/device.h"
#include "modbus/device_faults.h"
#include "modbus/rtu.h"
#include "modbus/rtu_device.h"
#include "net/loop.h"

#include <boost/asio/post.hpp>
#include "tests/support/refused_port.h"

namespace modbus {
namespace {

using namespace std::chrono_literals;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// One request frame as a device sees it.
struct Seen {
  int conn = 0;  // connection number, from 0 in accept order
  uint16_t tid = 0;
  uint8_t unit = 0;
  Bytes pdu;
};

// The answer frame: header fields as given, PDU as given.
Bytes AnswerFrame(uint16_t tid, const Bytes& pdu, uint8_t unit = 1, uint16_t proto = 0, int length = -1) {
  uint16_t len = length >= 0 ? static_cast<uint16_t>(length) : static_cast<uint16_t>(pdu.size() + 1);
  Bytes f = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid),   static_cast<uint8_t>(proto >> 8),
             static_cast<uint8_t>(proto),    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// A scripted device on 127.0.0.1: each accepted connection runs the script on its own thread.
// The script reads requests with Next and answers however the case needs.
class FakeDevice {
 public:
  using Script = std::function<void(FakeDevice& d, net::Conn& c, int index)>;

  explicit FakeDevice(Script script) : script_(std::move(script)) {
    auto l = net::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln_ = std::move(*l);
    addr = ln_->Addr();
    accept_ = std::thread([this] {
      for (int i = 0;; i++) {
        auto c = ln_->Accept();
        if (!c) return;
        std::scoped_lock lock(mu_);
        net::Conn* conn = c->get();
        conns_.push_back(std::move(*c));
        threads_.emplace_back([this, conn, i] {
          script_(*this, *conn, i);
          conn->Close();
        });
        accepted++;
      }
    });
  }
  ~FakeDevice() {
    ln_->Close();
    accept_.join();
    {
      std::scoped_lock lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& t : threads_) t.join();
  }

  // The next request on this connection, recorded; nullopt when the client went away.
  std::optional<Seen> Next(net::Conn& c, int index) {
    uint8_t h[7];
    if (!c.ReadFull(h)) return std::nullopt;
    Seen s{index, Get16(h), h[6], Bytes(Get16(h + 4) - 1)};
    if (!c.ReadFull(s.pdu)) return std::nullopt;
    std::scoped_lock lock(mu_);
    seen_.push_back(s);
    return s;
  }
  std::vector<Seen> seen() {
    std::scoped_lock lock(mu_);
    return seen_;
  }

  std::string addr;
  std::atomic<int> accepted{0};

 private:
  Script script_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::unique_ptr<net::Conn>> conns_;  // guarded by mu_
  std::list<std::thread> threads_;               // guarded by mu_ until the accept thread ends
  std::vector<Seen> seen_;                       // guarded by mu_
};

// Waits for the client to go away.
void Drain(net::Conn& c) {
  uint8_t b[64];
  while (c.Read(b)) {
  }
}

// A connect hook that counts its calls and otherwise connects to the address asked for.
struct CountingConnect {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ConnectHook fn() {
    auto n = calls;
    return [n](std::string_view addr, Duration) -> base::Result<std::string> {
      (*n)++;
      return std::string(addr);
    };
  }
};

// A client on the loop's executor.
std::shared_ptr<TCPClient> NewClient(net::Loop& loop, const std::string& addr, ConnectHook connect = nullptr,
                                     std::function<TimePoint()> now = nullptr) {
  return std::make_shared<TCPClient>(loop.Executor(), addr, std::move(now), std::move(connect));
}

// Collects the outcomes that Submit delivers, with the thread each came on.
struct Outcomes {
  struct One {
    int key;
    base::Result<Response> r;
    std::thread::id on;
  };
  TCPClient::Done done(int key) {
    return [this, key](base::Result<Response> r) {
      std::scoped_lock lock(mu);
      got.push_back({key, std::move(r), std::this_thread::get_id()});
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, Duration limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<One> got;  // guarded by mu
};

// The device saw `n` exchanges, all on its first connection, with transaction ids 1, 2, ...:
// one exchange after another.
void ExpectOneLineOfExchanges(const std::vector<Seen>& seen, size_t n) {
  ASSERT_EQ(seen.size(), n);
  for (size_t k = 0; k < seen.size(); k++) {
    EXPECT_EQ(seen[k].conn, 0);
    EXPECT_EQ(seen[k].tid, static_cast<uint16_t>(k + 1)) << k;
  }
}

const Request kRead1{3, 0, 1, {}};
const Bytes kRead1Answer = {0x03, 0x02, 0x12, 0x34};

// ---- failures, each against a device scripted to fail in its own way ----

TEST(TCPClientScripted, FailureTexts) {
  struct Case {
    const char* name;
    FakeDevice::Script script;
    const char* want;
    int dials = 1;  // connects made for one call with retries 0
    Duration timeout = 3s;
  };
  const Case cases[] = {
      {"answers after the deadline",
       [](FakeDevice& d, net::Conn& c, int i) {
         // The answer would come only after the client gave up and hung up.
         auto r = d.Next(c, i);
         Drain(c);
         if (r) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
       },
       "the PLC did not answer in time", 1, 200ms},
      {"closes in the middle of the answer",
       [](FakeDevice& d, net::Conn& c, int i) {
         auto r = d.Next(c, i);
         if (!r) return;
         Bytes whole = AnswerFrame(r->tid, kRead1Answer);
         (void)c.Write(std::span<const uint8_t>(whole).first(9));
       },
       "the PLC closed the connection", 1},
      {"closes without answering", [](FakeDevice& d, net::Conn& c, int i) { d.Next(c, i); },
       "the PLC closed the connection", 1},
      {"closes inside the header",
       [](FakeDevice& d, net::Conn& c, int i) {
         if (auto r = d.Next(c, i)) (void)c.Write(Bytes{0x00, 0x01, 0x00});
       },
       "the PLC closed the connection", 1},
      {"length 261",
       [](FakeDevice& d, net::Conn& c, int i) {
         if (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer, 1, 0, 261));
         Drain(c);
       },
       "the device did not answer with Modbus TCP", 1},
      {"length 1",
       [](FakeDevice& d, net::Conn& c, int i) {
         if (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, {}, 1, 0, 1));
         Drain(c);
       },
       "the device did not answer with Modbus TCP", 1},
      {"protocol id 1",
       [](FakeDevice& d, net::Conn& c, int i) {
         if (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer, 1, 1));
         Drain(c);
       },
       "the device did not answer with Modbus TCP", 1},
      {"answers with a PDU that does not decode",
       [](FakeDevice& d, net::Conn& c, int i) {
         if (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, {0x03, 0x04, 0x00}));
         Drain(c);
       },
       "answer has the wrong length", 1},
  };
  for (const auto& tc : cases) {
    FakeDevice dev(tc.script);
    CountingConnect dial;
    net::Loop loop;
  auto client = NewClient(loop, dev.addr, dial.fn());
    auto start = net::Clock::now();
    auto got = client->Do(1, kRead1, tc.timeout, 0);
    auto took = net::Clock::now() - start;
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    EXPECT_EQ(dial.calls->load(), tc.dials) << tc.name;
    EXPECT_LT(took, tc.timeout + 2s) << tc.name;
    EXPECT_EQ(dev.seen().size(), 1u) << tc.name;
  }
}

TEST(TCPClientScripted, NeverAnsweringDeviceWithRetries) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    d.Next(c, i);
    Drain(c);
  });
  CountingConnect dial;
  net::Loop loop;
  auto client = NewClient(loop, dev.addr, dial.fn());
  auto start = net::Clock::now();
  auto got = client->Do(1, kRead1, 150ms, 2);
  auto took = net::Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the PLC did not answer in time");
  EXPECT_GE(took, 440ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(dial.calls->load(), 3);
  auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].tid, i + 1);
    EXPECT_EQ(seen[i].conn, i);
  }
}

// Each request keeps its own time limit whatever the requests before it had: a short one
// after answered long ones fails in its own time, and a long one is not cut short by the
// shorter limits of the requests before it.
TEST(TCPClientScripted, EachRequestKeepsItsOwnTimeLimit) {
  struct Case {
    const char* name;
    Duration before;  // the limit of the answered requests first
    int answered;     // how many
    Duration last;    // the limit of the last request, never answered
  };
  const Case cases[] = {
      {"short after long", 30s, 3, 200ms},
      {"long after short", 100ms, 5, 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev([n = c.answered](FakeDevice& d, net::Conn& conn, int i) {
      for (int k = 0; k < n; k++) {
        auto r = d.Next(conn, i);
        if (!r) return;
        (void)conn.Write(AnswerFrame(r->tid, kRead1Answer));
      }
      Drain(conn);
    });
    net::Loop loop;
    auto client = NewClient(loop, dev.addr);
    for (int k = 0; k < c.answered; k++) {
      auto got = client->Do(1, kRead1, c.before, 0);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Spaced out, so that the short limits before a long one would have passed by its end.
      std::this_thread::sleep_for(c.before < 1s ? c.before / 2 : 0ms);
    }
    auto start = net::Clock::now();
    auto got = client->Do(1, kRead1, c.last, 0);
    auto took = net::Clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the PLC did not answer in time");
    EXPECT_GE(took, c.last - 10ms);
    EXPECT_LT(took, c.last + 2s);
  }
}

TEST(TCPClientScripted, StaleAnswerIsSkippedAndOtherUnitAccepted) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      Bytes both = AnswerFrame(static_cast<uint16_t>(r->tid - 1), {0x03, 0x02, 0xDE, 0xAD}, 9);
      Bytes right = AnswerFrame(r->tid, kRead1Answer, 9);
      both.insert(both.end(), right.begin(), right.end());
      (void)c.Write(both);
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  for (int i = 0; i < 3; i++) {
    auto got = client->Do(1, kRead1, 2s, 0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Regs, (std::vector<uint16_t>{0x1234}));
  }
  EXPECT_EQ(dev.accepted.load(), 1);
}

TEST(TCPClientScripted, ExceptionIsNotRetriedAndKeepsTheConnection) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      Bytes pdu = r->pdu[2] == 0 ? Bytes{0x83, 0x02} : kRead1Answer;  // address 0 refused
      (void)c.Write(AnswerFrame(r->tid, pdu));
    }
  });
  CountingConnect dial;
  net::Loop loop;
  auto client = NewClient(loop, dev.addr, dial.fn());
  auto got = client->Do(1, kRead1, 2s, 3);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<Exception>(), nullptr);
  EXPECT_EQ(got.error().As<Exception>()->Code, 2);
  EXPECT_EQ(got.error().message(), "the PLC refused the request: address not available");
  auto ok = client->Do(1, Request{3, 1, 1, {}}, 2s, 0);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(dial.calls->load(), 1);
  EXPECT_EQ(dev.seen().size(), 2u);
}

// The device hangs up after every answer, as PLCs that drop idle connections do. Once the close
// is in, the next request is not sent on that connection: it connects anew and succeeds, with
// no retry, whichever way it is made.
TEST(TCPClientScripted, ConnectionClosedByTheDeviceIsNotUsedAgain) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    if (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  CountingConnect dial;
  net::Loop loop;
  auto client = NewClient(loop, dev.addr, dial.fn());
  enum Way { doCall, submit };
  int n = 0;
  for (Way way : {doCall, submit, submit, doCall, doCall, submit}) {
    SCOPED_TRACE(::testing::Message() << "request " << n << ", way " << way);
    base::Result<Response> r = base::Err("no outcome");
    if (way == doCall) {
      r = client->Do(1, kRead1, 2s, 0);
    } else {
      Outcomes out;
      client->Submit(1, kRead1, 2s, 0, out.done(0));
      ASSERT_TRUE(out.waitFor(1));
      std::scoped_lock lock(out.mu);
      r = std::move(out.got[0].r);
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ++n;
    EXPECT_EQ(dial.calls->load(), n);
    std::this_thread::sleep_for(50ms);  // the device's close arrives
  }
  // One request on each connection: none was sent into a connection already closed.
  auto seen = dev.seen();
  ASSERT_EQ(seen.size(), size_t(n));
  for (int k = 0; k < n; k++) EXPECT_EQ(seen[k].conn, k);
}

// Bytes the device sends while the line is idle were asked for by nobody: they are thrown
// away, even a frame that carries the id the next request will get.
TEST(TCPClientScripted, BytesSentWhileIdleAreNotTakenForTheNextAnswer) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    for (bool first = true;; first = false) {
      auto r = d.Next(c, i);
      if (!r) return;
      if (!first) std::this_thread::sleep_for(100ms);  // the true answer comes late
      if (!c.Write(AnswerFrame(r->tid, kRead1Answer))) return;
      if (first) {
        // Unasked, with the next request's id and another value.
        std::this_thread::sleep_for(10ms);
        if (!c.Write(AnswerFrame(static_cast<uint16_t>(r->tid + 1), {0x03, 0x02, 0xDE, 0xAD}))) return;
      }
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  ASSERT_TRUE(client->Do(1, kRead1, 2s, 0).has_value());
  std::this_thread::sleep_for(60ms);  // the unasked frame is in
  auto r = client->Do(1, kRead1, 2s, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Regs, (std::vector<uint16_t>{0x1234}));
  EXPECT_EQ(dev.accepted.load(), 1);
}

TEST(TCPClientScripted, TransactionIdsStartAtOneAndWrap) {
  // Keeps only the ids of requests 1, 2 and 65,536: that many requests are too many to record.
  std::atomic<int> first{-1}, second{-1}, wrapped{-1};
  FakeDevice dev([&](FakeDevice&, net::Conn& c, int) {
    uint8_t h[7 + 5];
    for (int n = 1; c.ReadFull(h); n++) {
      if (n == 1) first = Get16(h);
      if (n == 2) second = Get16(h);
      if (n == 65536) wrapped = Get16(h);
      (void)c.Write(AnswerFrame(Get16(h), kRead1Answer));
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  const Bytes pdu = {0x03, 0x00, 0x00, 0x00, 0x01};
  for (int i = 1; i <= 65537; i++) {
    auto got = client->RawPDU(1, pdu, 5s, 0);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
    ASSERT_EQ(*got, kRead1Answer);
  }
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 2);
  EXPECT_EQ(wrapped.load(), 0);
  EXPECT_EQ(dev.accepted.load(), 1);
}

TEST(TCPClientScripted, IdSequenceSeenByTheDevice) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client->Do(1, kRead1, 2s, 0).has_value());
  client->Close();  // the ids go on across connections of one client
  ASSERT_TRUE(client->Do(1, kRead1, 2s, 0).has_value());
  auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(seen[i].tid, i + 1);
  EXPECT_EQ(seen[3].conn, 1);
  EXPECT_EQ(seen[0].unit, 1);
  EXPECT_EQ(seen[0].pdu, (Bytes{0x03, 0x00, 0x00, 0x00, 0x01}));
}

// ---- the deadline of an attempt, on a connection whose bytes are all there at once ----

// A device that, once the request is in, writes its whole script at once, so that every read
// of the client finds bytes waiting.
struct ScriptedConn {
  explicit ScriptedConn(Bytes script)
      : dev([script](FakeDevice& d, net::Conn& c, int i) {
          if (d.Next(c, i)) (void)c.Write(script);
          Drain(c);
        }) {}
  FakeDevice dev;
};

// A clock that moves on by `step` each time it is read: the client's reads, not the machine's
// speed, decide when its deadline passes.
std::function<TimePoint()> SteppingClock(Duration step) {
  auto t = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1));
  return [t, step] { return *t += step; };
}

// One deadline covers every read of an attempt, whether or not bytes are waiting: frames with
// other transaction ids that keep coming cannot hold a call past its time limit.
TEST(TCPClientScripted, DeadlineHoldsWhileBytesKeepComing) {
  struct Case {
    const char* name;
    int stale;      // frames with another transaction id before the answer
    Duration step;  // how far the client's clock moves at each reading
    bool answered;
  };
  const Case cases[] = {
      {"a few late answers, then ours", 3, 1ms, true},
      {"more late answers than the limit has room for", 2000, 1ms, false},
      {"our answer is waiting, but the limit passed before the first read", 0, 60ms, false},
  };
  for (const auto& tc : cases) {
    Bytes script;
    for (int i = 0; i < tc.stale; i++) {
      Bytes f = AnswerFrame(static_cast<uint16_t>(0x7000 + i), {0x03, 0x02, 0xDE, 0xAD});
      script.insert(script.end(), f.begin(), f.end());
    }
    Bytes answer = AnswerFrame(1, kRead1Answer);  // a new client's first request carries id 1
    script.insert(script.end(), answer.begin(), answer.end());
    ScriptedConn sc(script);
    net::Loop loop;
    auto client = NewClient(loop, sc.dev.addr, nullptr, SteppingClock(tc.step));
    auto start = net::Clock::now();
    auto got = client->Do(1, kRead1, 50ms, 0);
    EXPECT_LT(net::Clock::now() - start, 2s) << tc.name;
    if (tc.answered) {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
      EXPECT_EQ(got->Regs, (std::vector<uint16_t>{0x1234})) << tc.name;
    } else {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_EQ(got.error().message(), "the PLC did not answer in time") << tc.name;
    }
  }
}

// ---- Close under a running exchange ----

// Close, Drop and CloseAll shut the connection down under a running exchange instead of
// waiting for it: they return at once, and the exchange ends with an error instead of trying
// again on a new connection.
TEST(TCPClient, CloseDoesNotWaitForARunningExchange) {
  struct Case {
    const char* name;
    std::function<void(Pool&, const std::string&)> close;
  };
  const Case cases[] = {
      {"Close", [](Pool& p, const std::string& a) { p.Get(a)->Close(); }},
      {"Drop", [](Pool& p, const std::string& a) { p.Drop(a); }},
      {"CloseAll", [](Pool& p, const std::string&) { p.CloseAll(); }},
  };
  for (const auto& tc : cases) {
    std::atomic<int> requests{0};
    FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
      while (d.Next(c, i)) requests++;  // never answers
    });
    CountingConnect dial;
    net::Loop loop;
    Pool pool(loop.Executor(), 60s, dial.fn());
    auto client = pool.Get(dev.addr);
    base::Result<Response> got;
    auto start = net::Clock::now();
    std::thread t([&] { got = client->Do(1, kRead1, 10s, 5); });
    while (requests.load() == 0 && net::Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(requests.load(), 1) << tc.name;

    auto closing = net::Clock::now();
    tc.close(pool, dev.addr);
    EXPECT_LT(net::Clock::now() - closing, 100ms) << tc.name;
    t.join();
    EXPECT_LT(net::Clock::now() - closing, 1s) << tc.name;
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_EQ(got.error().message(), "Corvane Voza closed the connection to the PLC") << tc.name;
    EXPECT_EQ(dial.calls->load(), 1) << tc.name;  // no further attempt

    // The client is still usable: its next call connects again.
    EXPECT_FALSE(client->Do(1, kRead1, 50ms, 0).has_value()) << tc.name;
    EXPECT_EQ(dial.calls->load(), 2) << tc.name;
  }
}

TEST(TCPClient, RefusedConnectAndEncoderErrors) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::kRefusedPort);
  CountingConnect dial;
  net::Loop loop;
  auto client = NewClient(loop, addr, dial.fn());
  auto got = client->Do(1, kRead1, 1s, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "cannot reach the PLC at this address (connection refused)");
  EXPECT_EQ(dial.calls->load(), 1);

  auto bad = client->Do(1, Request{3, 0, 0, {}}, 1s, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrBadRequest));
  EXPECT_EQ(bad.error().message(), "bad request: count must be 1..125");
  EXPECT_EQ(dial.calls->load(), 1);  // nothing connected for it
}

TEST(TCPClient, ConnectTimeOutAndDialArguments) {
  std::atomic<int> calls{0};
  net::Loop loop;
  auto client = NewClient(loop, "10.1.2.3:502", [&](std::string_view addr, Duration timeout) {
    calls++;
    EXPECT_EQ(addr, "10.1.2.3:502");
    EXPECT_EQ(timeout, 300ms);
    return base::Result<std::string>(
        std::unexpected(base::Error::Wrap("dial tcp 10.1.2.3:502: i/o timeout", net::ErrTimeout)));
  });
  auto got = client->Do(1, kRead1, 300ms, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the PLC did not answer in time");
  EXPECT_EQ(calls.load(), 3);
}

TEST(FriendlyNetErr, Rules) {
  const base::Error other("something else");
  struct Case {
    base::Error in;
    std::string want;
  };
  const Case cases[] = {
      {net::ErrTimeout, "the PLC did not answer in time"},
      {base::Error::Wrap("dial tcp x: i/o timeout", net::ErrTimeout), "the PLC did not answer in time"},
      {net::MakeOpError("dial", "127.0.0.1:1", "connect", ECONNREFUSED),
       "cannot reach the PLC at this address (connection refused)"},
      {net::MakeOpError("dial", "127.0.0.1:1", "connect", EHOSTUNREACH),
       "cannot reach the PLC at this address (no route to host)"},
      {base::Error::Wrap("outer", net::MakeOpError("dial", "a", "connect", ENETUNREACH)),
       "cannot reach the PLC at this address (network is unreachable)"},
      {net::ErrEOF, "the PLC closed the connection"},
      {net::ErrUnexpectedEOF, "the PLC closed the connection"},
      {net::MakeOpError("read", "127.0.0.1:1", "read", ECONNRESET), "read tcp 127.0.0.1:1: read: connection reset by peer"},
      {other, "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyNetErr(c.in).message(), c.want);
  EXPECT_TRUE(friendlyNetErr(other).Is(other));
}

// ---- many callers on one client, against the in-memory device ----

TEST(TCPClient, CallersShareOneConnection) {
  auto devp = NewServer(0);
  Server& dev = *devp;
  auto addr = dev.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value());
  CountingConnect dial;
  net::Loop loop;
    Pool pool(loop.Executor(), 60s, dial.fn());
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (uint16_t t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      auto c = pool.Get(*addr);
      for (uint16_t i = 0; i < 200; i++) {
        if (!c->Do(1, Request{6, t, 0, {i}}, 5s, 0)) failures++;
        auto r = c->Do(1, Request{3, t, 1, {}}, 5s, 0);
        if (!r || (*r->Regs)[0] != i) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dial.calls->load(), 1);
  EXPECT_EQ(dev.Requests.load(), 8 * 400);
}

// Callers on one client queue behind each other; one of them runs the queued exchanges. Each
// answer must reach its own caller, and the exchanges stay one at a time on one connection.
TEST(TCPClient, QueuedCallersEachGetTheirOwnAnswer) {
  std::atomic<int> inExchange{0}, overlaps{0};
  FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      if (inExchange.fetch_add(1) != 0) overlaps++;
      // Answers the read with its own start address as the value.
      Bytes pdu = {0x03, 0x02, r->pdu[1], r->pdu[2]};
      inExchange.fetch_sub(1);
      if (!c.Write(AnswerFrame(r->tid, pdu, r->unit))) return;
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  constexpr int kThreads = 12, kEach = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const uint16_t addr = static_cast<uint16_t>(t * 1000 + i);
        auto r = client->Do(static_cast<uint8_t>(t + 1), Request{3, addr, 1, {}}, 5s, 0);
        if (!r || !r->Regs || (*r->Regs)[0] != addr) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  ExpectOneLineOfExchanges(dev.seen(), static_cast<size_t>(kThreads * kEach));
}

// Retries belong to the call that asked for them, also when others queue behind it: a unit
// the device never answers costs its callers retries + 1 attempts each, the others one.
TEST(TCPClient, QueuedCallersKeepTheirOwnRetries) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      if (r->unit == 9) return;  // hangs up without an answer
      if (!c.Write(AnswerFrame(r->tid, kRead1Answer, r->unit))) return;
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  std::atomic<int> failedGood{0}, answeredBad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        if (t % 3 == 0) {
          if (client->Do(9, kRead1, 5s, 2)) answeredBad++;
        } else if (!client->Do(1, kRead1, 5s, 0)) {
          failedGood++;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failedGood.load(), 0);
  EXPECT_EQ(answeredBad.load(), 0);
  int bad = 0, good = 0;
  for (const Seen& s : dev.seen()) (s.unit == 9 ? bad : good)++;
  EXPECT_EQ(bad, 2 * 20 * 3);
  EXPECT_EQ(good, 4 * 20);
}

// Close (and so Drop and the reaper) gets in between the exchanges of a busy client: it waits
// for the exchange in progress at most, never for the whole queue.
// Each caller gets its result as soon as its own exchange ends, not when the calls queued
// behind it are done: here the first read is answered after 100 ms while the call behind it
// waits for a device that never answers.
TEST(TCPClient, AnswerReachesItsCallerBeforeTheQueueBehindIt) {
  std::atomic<int> requests{0};
  FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      requests++;
      if (r->unit != 1) continue;  // only unit 1 answers
      std::this_thread::sleep_for(100ms);
      if (!c.Write(AnswerFrame(r->tid, kRead1Answer, r->unit))) return;
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  Duration firstTook{}, secondTook{};
  bool firstOK = false;
  auto start = net::Clock::now();
  std::thread first([&] {
    firstOK = client->Do(1, kRead1, 5s, 0).has_value();
    firstTook = net::Clock::now() - start;
  });
  while (requests.load() == 0) std::this_thread::sleep_for(1ms);
  std::thread second([&] {
    (void)client->Do(9, kRead1, 1500ms, 0);
    secondTook = net::Clock::now() - start;
  });
  first.join();
  second.join();
  EXPECT_TRUE(firstOK);
  EXPECT_LT(firstTook, 1s);
  EXPECT_GE(secondTook, 1500ms);
}

// A client whose call is running or waiting is never idle for the reaper, however long ago
// that call started.
TEST(Pool, ReaperLeavesBusyClientsAlone) {
  std::atomic<int> requests{0};
  FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
    while (d.Next(c, i)) requests++;  // never answers
  });
  auto t = std::make_shared<std::atomic<TimePoint>>(TimePoint{} + std::chrono::hours(1000));  // read by the call too
  net::Loop loop;
  Pool pool(loop.Executor(), 60s);
  pool.now = [t] { return t->load(); };
  auto client = pool.Get(dev.addr);
  std::thread call([&] { (void)client->Do(1, kRead1, 700ms, 0); });
  while (requests.load() == 0) std::this_thread::sleep_for(1ms);
  t->store(t->load() + 61s);
  pool.ReapOnce();
  EXPECT_EQ(pool.Size(), 1u);
  call.join();
  pool.ReapOnce();
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(TCPClient, CloseIsNotStarvedByABusyClient) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      std::this_thread::sleep_for(1ms);
      if (!c.Write(AnswerFrame(r->tid, kRead1Answer))) return;
    }
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        if (client->Do(1, kRead1, 5s, 1)) ok++;
      }
    });
  }
  while (ok.load() < 20) std::this_thread::sleep_for(1ms);
  Duration worst{};
  for (int i = 0; i < 10; i++) {
    auto start = net::Clock::now();
    client->Close();
    worst = std::max(worst, net::Clock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  stop.store(true);
  for (auto& t : ts) t.join();
  // Each close waits for one exchange (over 1 ms at the device), not for an ever-refilled queue.
  EXPECT_LT(worst, 1s);
  EXPECT_GT(dev.accepted.load(), 1);  // the closes did close: later exchanges connected anew
}

// An exception while a caller's exchange runs (here from the connect hook) fails that request,
// without a retry, and leaves the client usable.
TEST(TCPClient, ExceptionFailsItsRequestAndTheClientStaysUsable) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  std::atomic<int> dials{0};
  net::Loop loop;
  auto client = NewClient(loop, dev.addr, [&](std::string_view addr, Duration) -> base::Result<std::string> {
    if (dials.fetch_add(1) == 0) throw std::runtime_error("no memory");
    return std::string(addr);
  });
  auto failed = client->Do(1, kRead1, 2s, 3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Corvane Voza ran out of resources for this request");
  EXPECT_TRUE(client->Do(1, kRead1, 2s, 0).has_value());
  EXPECT_EQ(dials.load(), 2);
}

// ---- Pool ----

TEST(Pool, GetDropCloseAll) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  CountingConnect dial;
  net::Loop loop;
    Pool pool(loop.Executor(), 60s, dial.fn());
  auto a = pool.Get(dev.addr);
  EXPECT_EQ(pool.Get(dev.addr), a);
  EXPECT_NE(pool.Get("localhost:" + dev.addr.substr(dev.addr.rfind(':') + 1)), a);  // keyed by the text
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(dial.calls->load(), 0);  // Get never connects

  ASSERT_TRUE(a->Do(1, kRead1, 2s, 0).has_value());
  ASSERT_TRUE(a->Do(1, kRead1, 2s, 0).has_value());
  pool.Drop("127.0.0.1:1");  // not in the pool: nothing happens
  EXPECT_EQ(pool.Size(), 2u);
  pool.Drop(dev.addr);
  EXPECT_EQ(pool.Size(), 1u);
  auto b = pool.Get(dev.addr);
  EXPECT_NE(b, a);
  ASSERT_TRUE(b->Do(1, kRead1, 2s, 0).has_value());  // a fresh client: ids from 1 again
  auto seen = dev.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].tid, 1);
  EXPECT_EQ(seen[2].conn, 1);
  EXPECT_EQ(dial.calls->load(), 2);

  // The dropped client still works for whoever holds it, on a connection of its own.
  ASSERT_TRUE(a->Do(1, kRead1, 2s, 0).has_value());
  EXPECT_EQ(dev.seen().back().tid, 3);
  pool.CloseAll();
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(Pool, ReaperClosesOnlyIdleClients) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  auto t = std::make_shared<TimePoint>(TimePoint{} + std::chrono::hours(1000));
  net::Loop loop;
  Pool pool(loop.Executor(), 60s);
  pool.now = [t] { return *t; };
  const std::string addrA = dev.addr;
  const std::string addrB = "localhost:" + dev.addr.substr(dev.addr.rfind(':') + 1);
  auto a = pool.Get(addrA);
  ASSERT_TRUE(a->Do(1, kRead1, 2s, 0).has_value());
  EXPECT_EQ(a->IdleSince(), *t);
  *t += 2s;
  auto b = pool.Get(addrB);
  ASSERT_TRUE(b->Do(1, kRead1, 2s, 0).has_value());
  pool.Get("127.0.0.1:9");  // never used: idle since the zero time

  *t += 59s;  // a: 61 s, b: 59 s
  pool.ReapOnce();
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Get(addrB), b);
  EXPECT_NE(pool.Get(addrA), a);
  // The reaped client's connection was closed: its next exchange connects anew.
  ASSERT_TRUE(a->Do(1, kRead1, 2s, 0).has_value());
  EXPECT_EQ(dev.accepted.load(), 3);
}

TEST(Pool, ReaperTicksAndStopsWithThePool) {
  net::Loop loop;
  auto pool = std::make_unique<Pool>(loop.Executor(), 200ms);
  pool->Get("127.0.0.1:9");
  for (int i = 0; i < 500 && pool->Size() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->Size(), 0u);

  auto slow = std::make_unique<Pool>(loop.Executor(), std::chrono::hours(2));
  auto none = std::make_unique<Pool>(loop.Executor(), Duration::zero());  // never reaps
  none->Get("127.0.0.1:9");
  auto start = net::Clock::now();
  slow.reset();
  none.reset();
  EXPECT_LT(net::Clock::now() - start, 1s);
}

// Submitted requests from several threads, with Do callers between them, on a loop of several
// threads: each outcome reaches its own request exactly once, the exchanges stay one at a time
// on one connection, each thread's requests reach the device and their `done` in the order that
// thread submitted them, and outcomes are delivered on the loop, never on a submitting thread.
TEST(TCPClient, SubmittedRequestsEachGetTheirOwnAnswer) {
  std::atomic<int> inExchange{0}, overlaps{0};
  FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      if (inExchange.fetch_add(1) != 0) overlaps++;
      Bytes pdu = {0x03, 0x02, r->pdu[1], r->pdu[2]};  // the start address as the value
      inExchange.fetch_sub(1);
      if (!c.Write(AnswerFrame(r->tid, pdu, r->unit))) return;
    }
  });
  net::Loop loop(3);
  auto client = NewClient(loop, dev.addr);
  Outcomes out;
  constexpr int kThreads = 6, kEach = 120;
  std::atomic<int> wrongDo{0};
  std::vector<std::thread> ts;
  std::mutex idsMu;
  std::set<std::thread::id> submitters;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      {
        std::scoped_lock lock(idsMu);
        submitters.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kEach; i++) {
        const int key = t * 1000 + i;
        if (t == 0 && i % 10 == 0) {  // a waiting caller now and then
          auto r = client->Do(1, Request{3, static_cast<uint16_t>(key), 1, {}}, 5s, 0);
          if (!r || (*r->Regs)[0] != key) wrongDo++;
          continue;
        }
        client->Submit(1, Request{3, static_cast<uint16_t>(key), 1, {}}, 5s, 0, out.done(key));
      }
    });
  }
  for (auto& t : ts) t.join();
  const size_t submitted = kThreads * kEach - kEach / 10;
  ASSERT_TRUE(out.waitFor(submitted));
  std::this_thread::sleep_for(50ms);  // nothing further may arrive
  std::scoped_lock lock(out.mu);
  EXPECT_EQ(out.got.size(), submitted);
  std::set<int> keys;
  for (const auto& o : out.got) {
    EXPECT_TRUE(keys.insert(o.key).second) << "answered twice: " << o.key;
    ASSERT_TRUE(o.r.has_value()) << o.key << ": " << o.r.error().message();
    EXPECT_EQ((*o.r->Regs)[0], o.key);
    EXPECT_EQ(submitters.count(o.on), 0u) << "delivered on a submitting thread";
  }
  EXPECT_EQ(wrongDo.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  const auto seen = dev.seen();
  ExpectOneLineOfExchanges(seen, static_cast<size_t>(kThreads * kEach));
  // Per submitting thread, in its own order: at the device, and at `done`.
  std::map<int, int> lastSent, lastDone;
  for (const Seen& q : seen) {
    const int key = Get16(q.pdu.data() + 1);
    auto [it, fresh] = lastSent.emplace(key / 1000, key);
    if (!fresh) {
      EXPECT_GT(key, std::exchange(it->second, key)) << "sent out of order";
    }
  }
  for (const auto& o : out.got) {
    auto [it, fresh] = lastDone.emplace(o.key / 1000, o.key);
    if (!fresh) {
      EXPECT_GT(o.key, std::exchange(it->second, o.key)) << "delivered out of order";
    }
  }
}

// Answers that come at once, late, in pieces, or behind a stale one are all read the same, by
// a waiting caller and for a submitted request alike, interleaved on one connection.
TEST(TCPClient, AnswersOfEveryShapeAlike) {
  enum Mode { atOnce, late, pieces, staleFirst };
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      const uint16_t addr = Get16(r->pdu.data() + 1);
      const Bytes a = AnswerFrame(r->tid, {0x03, 0x02, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
      const std::span<const uint8_t> all(a);
      switch (addr % 10) {
        case late:
          std::this_thread::sleep_for(20ms);
          break;
        case pieces:
          if (!c.Write(all.first(3))) return;
          std::this_thread::sleep_for(20ms);
          if (!c.Write(all.subspan(3))) return;
          continue;
        case staleFirst:
          if (!c.Write(AnswerFrame(static_cast<uint16_t>(r->tid - 1), {0x03, 0x02, 0, 7}))) return;
          break;
      }
      if (!c.Write(all)) return;
    }
  });
  const Mode sequence[] = {atOnce, atOnce, atOnce, late, atOnce, pieces, atOnce, staleFirst, atOnce, late, late};
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  uint16_t n = 0;
  for (bool submit : {false, true}) {
    SCOPED_TRACE(submit ? "submitted" : "waiting caller");
    for (Mode m : sequence) {
      const uint16_t addr = static_cast<uint16_t>(++n * 10 + m);
      base::Result<Response> r = base::Err("not run");
      if (submit) {
        Outcomes out;
        client->Submit(1, Request{3, addr, 1, {}}, 2s, 0, out.done(0));
        ASSERT_TRUE(out.waitFor(1));
        std::scoped_lock lock(out.mu);
        r = std::move(out.got[0].r);
      } else {
        r = client->Do(1, Request{3, addr, 1, {}}, 2s, 0);
      }
      ASSERT_TRUE(r.has_value()) << addr << ": " << r.error().message();
      EXPECT_EQ((*r->Regs)[0], addr);
    }
  }
  ExpectOneLineOfExchanges(dev.seen(), n);
}

// Outcomes reach their `done` in the order of the line, one at a time, also on a loop of
// several threads, and never on the submitting thread.
TEST(TCPClient, OutcomesArriveInTheLinesOrder) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      if (!c.Write(AnswerFrame(r->tid, {0x03, 0x02, r->pdu[1], r->pdu[2]}, r->unit))) return;
    }
  });
  Outcomes out;
  std::atomic<int> inDone{0}, overlaps{0};
  // Each outcome takes a while to deliver, so that later ones would be ready meanwhile.
  auto slowDone = [&](int key) {
    return [&, inner = out.done(key)](base::Result<Response> r) {
      if (inDone.fetch_add(1) != 0) overlaps++;
      std::this_thread::sleep_for(1ms);
      inDone.fetch_sub(1);
      inner(std::move(r));
    };
  };
  constexpr int kQueued = 80;
  net::Loop loop(4);
  auto client = NewClient(loop, dev.addr);
  for (int k = 0; k < kQueued; k++) {
    client->Submit(1, Request{3, static_cast<uint16_t>(k), 1, {}}, 5s, 0, slowDone(k));
  }
  ASSERT_TRUE(out.waitFor(kQueued));
  std::scoped_lock lock(out.mu);
  for (int k = 0; k < kQueued; k++) {
    EXPECT_EQ(out.got[k].key, k);
    ASSERT_TRUE(out.got[k].r.has_value()) << k << ": " << out.got[k].r.error().message();
    EXPECT_EQ((*out.got[k].r->Regs)[0], k);
    EXPECT_NE(out.got[k].on, std::this_thread::get_id());
  }
  EXPECT_EQ(overlaps.load(), 0);
  ExpectOneLineOfExchanges(dev.seen(), kQueued);
}

// Submit never waits for the device: against one that never answers, the calls return at
// once and each request gets its own time-out, in the order submitted. An encoder error comes
// back from the client's strand, too, before anything is connected.
TEST(TCPClient, SubmitDoesNotWaitForTheDevice) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (d.Next(c, i)) {
    }
  });
  CountingConnect dial;
  net::Loop loop;
  auto client = NewClient(loop, dev.addr, dial.fn());
  Outcomes out;

  client->Submit(1, Request{99, 0, 1, {}}, 5s, 0, out.done(-1));
  ASSERT_TRUE(out.waitFor(1));
  {
    std::scoped_lock lock(out.mu);
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_FALSE(out.got[0].r.has_value());
    EXPECT_TRUE(out.got[0].r.error().Is(ErrBadRequest));
    EXPECT_NE(out.got[0].on, std::this_thread::get_id());
    out.got.clear();
  }
  EXPECT_EQ(dial.calls->load(), 0);

  const auto start = net::Clock::now();
  for (int k = 0; k < 3; k++) client->Submit(1, kRead1, 200ms, 0, out.done(k));
  EXPECT_LT(net::Clock::now() - start, 150ms);
  ASSERT_TRUE(out.waitFor(3));
  EXPECT_GE(net::Clock::now() - start, 3 * 200ms);
  std::scoped_lock lock(out.mu);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(out.got[k].key, k);
    ASSERT_FALSE(out.got[k].r.has_value());
    EXPECT_EQ(out.got[k].r.error().message(), "the PLC did not answer in time");
  }
}

// Close fails the submitted requests waiting in line at once instead of connecting again for
// each, and letting go of the client then waits for nothing.
TEST(TCPClient, CloseFailsTheSubmittedRequestsInLine) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (d.Next(c, i)) {
    }
  });
  Outcomes out;
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  for (int k = 0; k < 4; k++) client->Submit(1, kRead1, 5s, 2, out.done(k));
  while (dev.seen().empty()) std::this_thread::sleep_for(1ms);
  const auto start = net::Clock::now();
  client->Close();
  ASSERT_TRUE(out.waitFor(4, 2s));
  client.reset();
  EXPECT_LT(net::Clock::now() - start, 1s);
  EXPECT_EQ(dev.accepted.load(), 1);
  std::scoped_lock lock(out.mu);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(out.got[k].key, k);
    ASSERT_FALSE(out.got[k].r.has_value());
    EXPECT_EQ(out.got[k].r.error().message(), "Corvane Voza closed the connection to the PLC") << k;
  }
}

// Requests whose page has gone (`abandoned` set) are not sent once their turn comes: the one
// already out runs to its end, those behind it fail at once, and other callers' requests in
// the same line go out as usual.
TEST(TCPClient, AbandonedRequestsStillInLineAreNotSent) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) {
      std::this_thread::sleep_for(200ms);
      (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
    }
  });
  Outcomes out;
  std::atomic<bool> gone{false};
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  for (int k = 0; k < 4; k++) client->Submit(1, kRead1, 5s, 0, out.done(k), &gone);
  client->Submit(1, kRead1, 5s, 0, out.done(4));  // another page's, behind them
  while (dev.seen().empty()) std::this_thread::sleep_for(1ms);
  gone = true;
  ASSERT_TRUE(out.waitFor(5, 5s));
  std::scoped_lock lock(out.mu);
  for (int k = 0; k < 5; k++) {
    ASSERT_EQ(out.got[k].key, k);
    if (k == 0 || k == 4) {
      EXPECT_TRUE(out.got[k].r.has_value()) << k << ": " << out.got[k].r.error().message();
    } else {
      ASSERT_FALSE(out.got[k].r.has_value()) << k;
      EXPECT_EQ(out.got[k].r.error().message(), "the page closed before this request was sent to the PLC");
    }
  }
  EXPECT_EQ(dev.seen().size(), 2u);
}

// The blocking fronts refuse to wait on a thread of the loop (a `done`, or any other handler
// there): the wait would stop the very loop that carries the answer. Nothing is sent for them.
TEST(TCPClient, BlockingCallsOnTheLoopReturnAnError) {
  FakeDevice dev([](FakeDevice& d, net::Conn& c, int i) {
    while (auto r = d.Next(c, i)) (void)c.Write(AnswerFrame(r->tid, kRead1Answer));
  });
  net::Loop loop;
  auto client = NewClient(loop, dev.addr);
  const std::string want = "a blocking Modbus call on the event loop would stop every session";

  std::promise<base::Result<Response>> onLoop;
  asio::post(loop.Executor(), [&] { onLoop.set_value(client->Do(1, kRead1, 2s, 0)); });
  auto r = onLoop.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), want);

  std::promise<base::Result<Bytes>> inDone;
  client->Submit(1, kRead1, 2s, 0, [&](base::Result<Response> first) {
    EXPECT_TRUE(first.has_value());
    inDone.set_value(client->RawPDU(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x01}, 2s, 0));
  });
  auto raw = inDone.get_future().get();
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), want);
  EXPECT_EQ(dev.seen().size(), 1u);  // only the submitted request

  // Off the loop the same client answers as usual.
  EXPECT_TRUE(client->Do(1, kRead1, 2s, 0).has_value());
}

// ---- more than one request in flight ----

// A client that may keep `inflight` requests out, with its notices collected.
struct InflightClient {
  InflightClient(net::Loop& loop, const std::string& addr, int inflight, Framing framing = Framing::TCP) {
    client = std::make_shared<TCPClient>(loop.Executor(), addr, nullptr, nullptr, framing, [this](std::string_view l) {
      std::scoped_lock lock(mu);
      logs.emplace_back(l);
    });
    client->AskInflight(inflight);
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mu);
    return logs;
  }
  std::shared_ptr<TCPClient> client;
  std::mutex mu;
  std::vector<std::string> logs;  // guarded by mu
};

// A device that reads every request as it comes and answers each after 60 ms, the start address
// as the value, noting how many were waiting at once.
TEST(TCPClientInflight, KeepsUpToTheLimitOutAndMatchesAnswersById) {
  struct Case {
    int asked;
    int wantOut;  // the most requests the device holds at once
  };
  for (const Case tc : {Case{1, 1}, Case{4, 4}, Case{8, 8}, Case{20, 8}, Case{0, 1}}) {
    SCOPED_TRACE(tc.asked);
    std::atomic<int> most{0};
    FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
      // Answers come back newest first whenever more than one is waiting.
      std::vector<Seen> held;
      while (true) {
        c.SetReadDeadline(held.empty() ? TimePoint{} : net::Clock::now() + 60ms);
        auto r = d.Next(c, i);
        if (r) {
          held.push_back(*r);
          most = std::max<int>(most, static_cast<int>(held.size()));
          continue;
        }
        if (held.empty() || c.closed()) return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          if (!c.Write(AnswerFrame(it->tid, {0x03, 0x02, it->pdu[1], it->pdu[2]}, it->unit))) return;
        }
        held.clear();
      }
    });
    net::Loop loop;
    InflightClient ic(loop, dev.addr, tc.asked);
    EXPECT_EQ(ic.client->Inflight(), std::clamp(tc.asked, 1, 8));
    Outcomes out;
    constexpr int kN = 16;
    for (int k = 0; k < kN; k++) ic.client->Submit(1, Request{3, static_cast<uint16_t>(k), 1, {}}, 5s, 0, out.done(k));
    ASSERT_TRUE(out.waitFor(kN));
    std::scoped_lock lock(out.mu);
    for (const auto& o : out.got) {
      ASSERT_TRUE(o.r.has_value()) << o.key << ": " << o.r.error().message();
      EXPECT_EQ((*o.r->Regs)[0], o.key);
    }
    EXPECT_EQ(most.load(), tc.wantOut);
    EXPECT_EQ(dev.accepted.load(), 1);
    EXPECT_TRUE(ic.lines().empty());
  }
}

// Devices that cannot take requests together: the line falls back to one at a time, says so,
// and the reads that were out still get their answers.
TEST(TCPClientInflight, FallsBackToOneWhenTheDeviceMixesUpOrStopsAnswering) {
  enum Fault { sameId, swappedFunction, silentWhenSeveral };
  struct Case {
    const char* name;
    Fault fault;
    const char* logged;
  };
  const Case cases[] = {
      {"answers every request with id 0", sameId, "mixed up the answers to requests sent together"},
      {"answers a read with a write's echo", swappedFunction, "mixed up the answers to requests sent together"},
      {"stays silent while two are out", silentWhenSeveral, "stopped answering with"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
      std::vector<Seen> held;
      while (true) {
        c.SetReadDeadline(held.empty() ? TimePoint{} : net::Clock::now() + 30ms);
        auto r = d.Next(c, i);
        if (r) {
          held.push_back(*r);
          continue;
        }
        if (held.empty() || c.closed()) return;
        const bool several = held.size() > 1;
        for (const Seen& q : held) {
          Bytes pdu = {0x03, 0x02, q.pdu[1], q.pdu[2]};
          uint16_t tid = q.tid;
          if (several && tc.fault == silentWhenSeveral) continue;
          if (several && tc.fault == sameId) tid = 0;
          if (several && tc.fault == swappedFunction) pdu = {0x06, 0x00, 0x00, 0x00, 0x01};
          if (!c.Write(AnswerFrame(tid, pdu, q.unit))) return;
        }
        held.clear();
      }
    });
    net::Loop loop;
    InflightClient ic(loop, dev.addr, 4);
    Outcomes out;
    constexpr int kN = 6;
    for (int k = 0; k < kN; k++) ic.client->Submit(1, Request{3, static_cast<uint16_t>(k), 1, {}}, 300ms, 0, out.done(k));
    ASSERT_TRUE(out.waitFor(kN));
    {
      std::scoped_lock lock(out.mu);
      for (const auto& o : out.got) {
        ASSERT_TRUE(o.r.has_value()) << o.key << ": " << o.r.error().message();
        EXPECT_EQ((*o.r->Regs)[0], o.key);
      }
    }
    EXPECT_EQ(ic.client->Inflight(), 1);
    ic.client->AskInflight(8);  // a page asking again does not undo it
    EXPECT_EQ(ic.client->Inflight(), 1);
    const auto lines = ic.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(dev.addr), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(tc.logged), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("one request at a time"), std::string::npos) << lines[0];
  }
}

// A write that was out when the device mixed its answers up is not sent again on its own
// (it may have been carried out): it fails, while the read beside it is answered.
TEST(TCPClientInflight, WriteOutDuringAFallBackIsNotRepeatedWithoutRetries) {
  FakeDevice dev([&](FakeDevice& d, net::Conn& c, int i) {
    std::vector<Seen> held;
    while (true) {
      c.SetReadDeadline(held.empty() ? TimePoint{} : net::Clock::now() + 30ms);
      auto r = d.Next(c, i);
      if (r) {
        held.push_back(*r);
        continue;
      }
      if (held.empty() || c.closed()) return;
      for (const Seen& q : held) {
        Bytes pdu = q.pdu[0] == 6 ? q.pdu : Bytes{0x03, 0x02, 0x00, 0x07};
        if (!c.Write(AnswerFrame(held.size() > 1 ? 99 : q.tid, pdu, q.unit))) return;
      }
      held.clear();
    }
  });
  net::Loop loop;
  InflightClient ic(loop, dev.addr, 2);
  Outcomes out;
  ic.client->Submit(1, Request{6, 5, 0, {42}}, 300ms, 0, out.done(0));
  ic.client->Submit(1, kRead1, 300ms, 0, out.done(1));
  ASSERT_TRUE(out.waitFor(2));
  std::scoped_lock lock(out.mu);
  for (const auto& o : out.got) {
    if (o.key == 0) {
      ASSERT_FALSE(o.r.has_value());
      EXPECT_EQ(o.r.error().message(), "the PLC mixed up the answers to requests sent together");
    } else {
      ASSERT_TRUE(o.r.has_value()) << o.r.error().message();
    }
  }
  int writes = 0;
  for (const Seen& q : dev.seen()) writes += q.pdu[0] == 6;
  EXPECT_EQ(writes, 1);
}

// The in-memory device takes each request as it arrives and answers it after its own delay:
// eight requests out at once on one connection take about one delay, not eight.
TEST(TCPClientInflight, SimulatedDeviceAnswersRequestsInFlightSideBySide) {
  auto srv = NewServer(0);
  FaultSettings f;
  f.delayMs = 150;
  srv->Faults = std::make_shared<FaultInjector>(f, nullptr, "wrong function code");
  for (int k = 0; k < 8; k++) srv->Holding[k] = static_cast<uint16_t>(100 + k);
  auto addr = srv->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value());
  net::Loop loop;
  InflightClient ic(loop, *addr, 8);
  Outcomes out;
  const auto start = net::Clock::now();
  for (int k = 0; k < 8; k++) ic.client->Submit(1, Request{3, static_cast<uint16_t>(k), 1, {}}, 5s, 0, out.done(k));
  ASSERT_TRUE(out.waitFor(8));
  const auto took = net::Clock::now() - start;
  EXPECT_LT(took, 600ms);  // one after another it would be 1.2 s
  std::scoped_lock lock(out.mu);
  for (const auto& o : out.got) {
    ASSERT_TRUE(o.r.has_value()) << o.r.error().message();
    EXPECT_EQ((*o.r->Regs)[0], 100 + o.key);
  }
}

// ---- RTU framing over TCP ----

// An RTU frame: unit, PDU, CRC low byte first.
Bytes RTUFrame(uint8_t unit, const Bytes& pdu, bool badCRC = false) {
  Bytes f{unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  uint16_t crc = CRC16(f);
  if (badCRC) crc ^= 0x5555;
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// Reads one RTU request of the fixed 8-byte kind (functions 1 to 6) from a raw connection.
std::optional<Bytes> ReadRTURequest(net::Conn& c) {
  Bytes f(8);
  if (!c.ReadFull(f)) return std::nullopt;
  return f;
}

TEST(TCPClientRTU, FramesOnTheWireAndAnswerChecks) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& req)> answer;  // what the device writes back
    const char* wantErr;                            // nullptr: the read succeeds with 0x1234
  };
  const Case cases[] = {
      {"whole answer", [](const Bytes&) { return RTUFrame(1, kRead1Answer); }, nullptr},
      {"answer then noise that is dropped",
       [](const Bytes&) {
         Bytes b = RTUFrame(1, kRead1Answer);
         b.push_back(0x55);
         return b;
       },
       nullptr},
      {"wrong checksum", [](const Bytes&) { return RTUFrame(1, kRead1Answer, true); },
       "garbled answer from the PLC (checksum)"},
      {"another unit", [](const Bytes&) { return RTUFrame(2, kRead1Answer); }, "answer from a different PLC address"},
      {"exception", [](const Bytes&) { return RTUFrame(1, {0x83, 0x02}); },
       "the PLC refused the request: address not available"},
      {"too short, then silent", [](const Bytes&) { return Bytes{0x01, 0x03, 0x02, 0x12}; },
       "the PLC did not answer in time"},
      {"a length past any frame", [](const Bytes&) { return Bytes{0x01, 0x03, 0xFF}; }, "garbled answer from the PLC"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<Bytes> requests;
    FakeDevice dev([&](FakeDevice&, net::Conn& c, int) {
      while (auto f = ReadRTURequest(c)) {
        {
          std::scoped_lock lock(mu);
          requests.push_back(*f);
        }
        if (!c.Write(tc.answer(*f))) return;
      }
    });
    net::Loop loop;
    InflightClient ic(loop, dev.addr, 8, Framing::RTU);
    EXPECT_EQ(ic.client->Inflight(), 1);  // RTU framing stays at one
    auto r = ic.client->Do(1, kRead1, 300ms, 0);
    if (tc.wantErr == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ((*r->Regs)[0], 0x1234);
      auto again = ic.client->Do(1, kRead1, 300ms, 0);  // the line stays usable
      EXPECT_TRUE(again.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.wantErr);
    }
    std::scoped_lock lock(mu);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], RTUFrame(1, {0x03, 0x00, 0x00, 0x00, 0x01}));
  }
}

// Against the simulator's RTU over TCP: reads, writes, the identification (an answer whose
// length comes from its objects), an exception and a retry after a garbled answer; requests
// asked together still go one at a time, each after a quiet moment.
TEST(TCPClientRTU, AgainstTheSimulatedGatewayDevice) {
  auto dev = NewServer(0);
  dev->Holding[10] = 777;
  RTUOverTCPServer gw(*dev);
  auto addr = gw.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  net::Loop loop;
  InflightClient ic(loop, *addr, 8, Framing::RTU);

  auto r = ic.client->Do(7, Request{3, 10, 2, {}}, 1s, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r->Regs, (std::vector<uint16_t>{777, 0}));
  ASSERT_TRUE(ic.client->Do(7, Request{16, 20, 0, {1, 2, 3}}, 1s, 0).has_value());
  ASSERT_TRUE(ic.client->Do(7, Request{5, 3, 0, {1}}, 1s, 0).has_value());
  auto bits = ic.client->Do(7, Request{1, 0, 5, {}}, 1s, 0);
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(*bits->Bits, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
  auto id = ic.client->RawPDU(7, Bytes{0x2B, 0x0E, 0x01, 0x00}, 1s, 0);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto d = DecodeDeviceID(*id);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Vendor, "Corvane");
  auto ex = ic.client->Do(7, Request{3, 65535, 2, {}}, 1s, 0);
  ASSERT_FALSE(ex.has_value());
  ASSERT_NE(ex.error().As<Exception>(), nullptr);

  FaultSettings f;
  f.garblePercent = 100;
  dev->Faults = std::make_shared<FaultInjector>(f, nullptr, "wrong checksum");
  auto g = ic.client->Do(7, kRead1, 300ms, 1);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "garbled answer from the PLC (checksum)");
  dev->Faults.store(nullptr);

  Outcomes out;
  for (int k = 0; k < 10; k++) ic.client->Submit(7, Request{3, 10, 1, {}}, 1s, 0, out.done(k));
  ASSERT_TRUE(out.waitFor(10));
  std::scoped_lock lock(out.mu);
  for (const auto& o : out.got) {
    ASSERT_TRUE(o.r.has_value()) << o.r.error().message();
    EXPECT_EQ((*o.r->Regs)[0], 777);
  }
}

TEST(TCPClientRTU, NextRequestWaitsForAQuietLine) {
  std::mutex mu;
  std::vector<TimePoint> arrived;
  FakeDevice dev([&](FakeDevice&, net::Conn& c, int) {
    while (ReadRTURequest(c)) {
      {
        std::scoped_lock lock(mu);
        arrived.push_back(net::Clock::now());
      }
      if (!c.Write(RTUFrame(1, kRead1Answer))) return;
    }
  });
  net::Loop loop;
  InflightClient ic(loop, dev.addr, 1, Framing::RTU);
  Outcomes out;
  for (int k = 0; k < 5; k++) ic.client->Submit(1, kRead1, 1s, 0, out.done(k));
  ASSERT_TRUE(out.waitFor(5));
  std::scoped_lock lock(mu);
  ASSERT_EQ(arrived.size(), 5u);
  for (size_t k = 1; k < arrived.size(); k++) EXPECT_GE(arrived[k] - arrived[k - 1], kRTUQuiet) << k;
}

TEST(Pool, OneAddressReachedBothWaysHasTwoClients) {
  net::Loop loop;
  Pool pool(loop.Executor(), 60s);
  auto tcp = pool.Get("127.0.0.1:502");
  auto rtu = pool.Get("127.0.0.1:502", Framing::RTU);
  EXPECT_NE(tcp, rtu);
  EXPECT_EQ(tcp->framing(), Framing::TCP);
  EXPECT_EQ(rtu->framing(), Framing::RTU);
  EXPECT_EQ(pool.Get("127.0.0.1:502", Framing::TCP), tcp);
  EXPECT_EQ(pool.Get("127.0.0.1:502", Framing::RTU), rtu);
  EXPECT_EQ(pool.Size(), 2u);
  pool.Drop("127.0.0.1:502");  // closes the device both ways
  EXPECT_EQ(pool.Size(), 0u);
}

}  // namespace
}  // namespace modbus

// Tests of the network scan against devices and misbehaving peers on 127.x addresses only.

#include "server/scan/scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "modbus/device.h"
#include "net/conn.h"
#include "server/access/security.h"
#include "tests/support/refused_port.h"
#include "tests/support/subprocess.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- peers ----

// One frame a fake device received.
struct frame {
  int conn = 0;  // which accepted connection, from 0
  uint16_t tid = 0;
  uint8_t unit = 0;
  std::vector<uint8_t> pdu;
};

// Reads one MBAP frame; false at end of stream, on a deadline or a bad header.
bool readFrame(net::Conn& c, int conn, frame* f) {
  std::array<uint8_t, 7> h{};
  if (!c.ReadFull(h)) return false;
  const unsigned len = (unsigned{h[4]} << 8) | h[5];
  if (len < 2 || len > 260) return false;
  f->conn = conn;
  f->tid = static_cast<uint16_t>((h[0] << 8) | h[1]);
  f->unit = h[6];
  f->pdu.assign(len - 1, 0);
  return static_cast<bool>(c.ReadFull(f->pdu));
}

void writeFrame(net::Conn& c, const frame& req, std::vector<uint8_t> pdu) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(req.tid >> 8), static_cast<uint8_t>(req.tid), 0, 0,
                              static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1),
                              req.unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  (void)c.Write(std::span<const uint8_t>(out));
}

// Waits (bounded) until the client closes its side; true when it did.
bool awaitClose(net::Conn& c) {
  c.SetReadDeadline(net::Clock::now() + 5s);
  std::array<uint8_t, 64> buf{};
  for (;;) {
    auto r = c.Read(buf);
    if (!r) return r.error().Is(net::ErrEOF);
  }
}

// A listener on one loopback address that serves each accepted connection on a thread of its
// own, and records what its handler saw. Handlers must end by themselves (bounded reads).
class peer {
 public:
  using Serve = std::function<void(peer&, net::Conn&, int index)>;

  peer(const std::string& addr, Serve serve) : serve_(std::move(serve)) {
    auto l = net::Listener::Listen(addr);
    if (!l) {
      ADD_FAILURE() << "listen " << addr << ": " << l.error().message();
      return;
    }
    ln_ = std::move(*l);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~peer() { Finish(); }

  uint16_t Port() const { return ln_ ? ln_->Port() : 0; }
  // Stops accepting: later connects are refused.
  void StopListening() {
    if (ln_) ln_->Close();
  }
  // Stops accepting and waits for every handler to end.
  void Finish() {
    StopListening();
    if (accept_.joinable()) accept_.join();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void record(frame f) {
    std::scoped_lock l(mu);
    frames.push_back(std::move(f));
  }

  std::mutex mu;
  std::vector<frame> frames;     // guarded by mu
  std::atomic<int> accepted{0};
  std::atomic<int> closedByClient{0};

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      const int index = accepted.fetch_add(1);
      threads_.emplace_back([this, index, conn = std::shared_ptr<net::Conn>(std::move(*c))] {
        serve_(*this, *conn, index);
      });
    }
  }

  Serve serve_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::vector<std::thread> threads_;  // only the accept thread adds, Finish joins after it
};

// Handlers.
void silent(peer& p, net::Conn& c, int) {
  if (awaitClose(c)) p.closedByClient++;
}
void hangUp(peer&, net::Conn& c, int) { c.Close(); }
void notModbus(peer& p, net::Conn& c, int) {
  (void)c.Write(std::string_view("HTTP/1.0 400 Bad Request\r\n\r\n"));
  if (awaitClose(c)) p.closedByClient++;
}
// Answers every request with exception 1 of its function.
void refuses(peer& p, net::Conn& c, int index) {
  c.SetReadDeadline(net::Clock::now() + 5s);
  frame f;
  while (readFrame(c, index, &f)) {
    p.record(f);
    writeFrame(c, f, {static_cast<uint8_t>(f.pdu[0] | 0x80), 0x01});
  }
  p.closedByClient++;
}
// Hangs up on the identification request, answers the register read on the next connection.
void registersOnly(peer& p, net::Conn& c, int index) {
  c.SetReadDeadline(net::Clock::now() + 5s);
  frame f;
  if (!readFrame(c, index, &f)) return;
  p.record(f);
  if (f.pdu[0] == 0x2B) {
    c.Close();
    return;
  }
  writeFrame(c, f, {0x03, 0x02, 0x12, 0x34});
  if (awaitClose(c)) p.closedByClient++;
}
// Accepts once, then refuses further connections, and hangs up without answering.
void onceThenGone(peer& p, net::Conn& c, int) {
  p.StopListening();
  c.Close();
}

// ---- a Server with an injected clock ----

struct fixture {
  testsupport::TempDir dir;
  std::mutex logMu;
  std::vector<std::string> lines;
  net::TimePoint t = net::TimePoint{} + 1000s;
  std::unique_ptr<Server> s;

  fixture() {
    auto log = std::make_shared<base::Logger>(std::vector<base::Logger::Sink>{[this](std::string_view line) {
      std::scoped_lock l(logMu);
      lines.emplace_back(line);
    }});
    s = Server::New(dir.path(), 0, {}, {}, log);
    s->now = [this] { return t; };
    s->interfaces = [] { return std::vector<InterfaceAddr>{}; };  // never this computer's own networks
  }
  // Scans after the cooldown of the previous scan has passed.
  base::Result<ScanResult> scan(const std::string& cidr, int64_t port, int64_t unit = 1, int64_t ms = 300) {
    t += 10s;
    return s->scan(cidr, port, unit, ms);
  }
  std::string lastLine() {
    std::scoped_lock l(logMu);
    return lines.empty() ? "" : lines.back();
  }
};

std::vector<std::string> ips(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.devices) out.push_back(d.IP);
  return out;
}

// ---- probe ----

TEST(Probe, ListsAndMarksEachKindOfPeer) {
  struct tc {
    std::string name;
    peer::Serve serve;
    bool listed, modbus;
    std::string vendor;
  };
  const std::vector<tc> cases = {
      {"hangs up at once", hangUp, true, false, ""},
      {"speaks another protocol", notModbus, true, false, ""},
      {"refuses with an exception", refuses, true, true, ""},
      {"answers only register reads", registersOnly, true, true, ""},
      {"accepts once, then refuses", onceThenGone, true, false, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p("127.0.0.1:0", c.serve);
    auto d = probe("127.0.0.1:" + std::to_string(p.Port()), 1, 300ms);
    ASSERT_EQ(d.has_value(), c.listed);
    EXPECT_EQ(d->Modbus, c.modbus);
    EXPECT_EQ(d->Vendor, c.vendor);
  }
  EXPECT_FALSE(probe("127.0.0.1:" + std::to_string(testsupport::kRefusedPort), 1, 300ms).has_value());
}

TEST(Probe, ReadsTheIdentityOfARealDevice) {
  auto dev = modbus::NewServer(0);
  auto addr = dev->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr.has_value());
  auto d = probe(*addr, 1, 300ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Modbus);
  EXPECT_EQ(d->Vendor, "Corvane");
  EXPECT_EQ(d->Product, "Zera Rizudavad");
  EXPECT_EQ(d->Revision, "1.0");
  EXPECT_EQ(dev->Requests.load(), 1);  // identification answered: no register read
}

TEST(Probe, SendsIdentificationThenOneRegisterReadOnAFreshConnection) {
  peer p("127.0.0.1:0", registersOnly);
  auto d = probe("127.0.0.1:" + std::to_string(p.Port()), 7, 300ms);
  p.Finish();
  ASSERT_TRUE(d.has_value());
  std::scoped_lock l(p.mu);
  ASSERT_EQ(p.frames.size(), 2u);
  EXPECT_EQ(p.frames[0].conn, 0);
  EXPECT_EQ(p.frames[0].tid, 1);
  EXPECT_EQ(p.frames[0].unit, 7);
  EXPECT_THAT(p.frames[0].pdu, ElementsAre(0x2B, 0x0E, 0x01, 0x00));
  EXPECT_EQ(p.frames[1].conn, 1);
  EXPECT_EQ(p.frames[1].tid, 2);
  EXPECT_EQ(p.frames[1].unit, 7);
  EXPECT_THAT(p.frames[1].pdu, ElementsAre(0x03, 0x00, 0x00, 0x00, 0x01));
  EXPECT_EQ(p.closedByClient.load(), 1);  // the answered connection was closed by the probe
}

TEST(Probe, SilentPeerCostsTwoExchangeDeadlinesOfAtLeastHalfASecond) {
  peer p("127.0.0.1:0", silent);
  const auto start = net::Clock::now();
  auto d = probe("127.0.0.1:" + std::to_string(p.Port()), 1, 10ms);
  const auto took = net::Clock::now() - start;
  p.Finish();
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->Modbus);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(p.accepted.load(), 2);
  EXPECT_EQ(p.closedByClient.load(), 2);  // both connections closed
}

// ---- own networks ----

TEST(LocalPrefixes, TakesThe24OfEachPrivateAddressOnce) {
  auto ia = [](std::string ip, bool up = true, bool loop = false, bool mask = true) {
    return InterfaceAddr{"if", up, loop, *net::IP::Parse(ip), mask};
  };
  const std::vector<InterfaceAddr> in = {
      ia("172.16.5.5"),
      ia("192.168.7.8", false),               // down
      ia("127.0.0.1", true, true),            // loopback interface
      ia("10.9.9.9", true, false, false),     // no mask
      ia("8.8.8.8"),                          // public
      ia("100.64.1.1"),                       // shared address space
      ia("169.254.3.4"),                      // link-local
      ia("fe80::1"),                          // IPv6
      ia("::ffff:10.1.2.3"),                  // mapped IPv4 counts
      ia("10.0.0.1"),
      ia("10.1.2.200"),                       // same /24 as 10.1.2.3
  };
  std::vector<std::string> got;
  for (const auto& p : localPrefixes(in)) got.push_back(p.String());
  EXPECT_THAT(got, ElementsAre("172.16.5.0/24", "10.1.2.0/24", "10.0.0.0/24"));
}

TEST(LocalPrefixes, ComputersOwnListHoldsOnlyPrivate24s) {
  for (const auto& p : localPrefixes()) {
    EXPECT_EQ(p.bits(), 24);
    EXPECT_TRUE(p.addr().is4());
    EXPECT_TRUE(IsPrivate(p.addr()));
  }
}

// ---- scan ----

TEST(Scan, CollectsTheAddressesOfTheNetworkText) {
  fixture f;
  const uint16_t port = testsupport::kRefusedPort;
  struct tc {
    std::string cidr;
    int64_t scanned;  // -1: fails with `err`
    std::string err;
  };
  const std::string typeNet = "type a network like 192.168.1.0/24";
  const std::string tooBig = "scan an IPv4 network of at most 1024 addresses (/22 or smaller)";
  const std::vector<tc> cases = {
      {"127.1.0.0/22", 1016, ""},  // every .0 and .255 skipped, also inside
      {"127.1.1.77/24", 254, ""},  // masked to 127.1.1.0/24
      {"127.1.1.0/30", 3, ""},     // .1 .. .3: only the last octets 0 and 255 are skipped
      {"127.1.1.252/30", 3, ""},   // .252 .. .254
      {"127.1.1.0/31", 2, ""},
      {"127.1.1.255", 1, ""},      // a single address is its own network
      {"127.1.1.0/32", 1, ""},
      {"8.8.8.0/24", 0, ""},       // refused by the target rule: nothing probed
      {"127.1.0.0/21", -1, tooBig},
      {"fe80::/64", -1, tooBig},
      {"::1", -1, tooBig},
      {"127.1.1.0/24 ", -1, typeNet},
      {" 127.1.1.0/24", -1, typeNet},
      {"127.1.1.0/33", -1, typeNet},
      {"plc.local", -1, typeNet},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto r = f.scan(c.cidr, port);
    if (c.scanned < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->scanned, c.scanned);
    EXPECT_TRUE(r->devices.empty());
    EXPECT_EQ(f.lastLine().substr(20), "scan: " + std::to_string(c.scanned) + " addresses, port " +
                                           std::to_string(port) + "\n");
  }
}

TEST(Scan, RefusesPortsOutsideTheTcpRange) {
  fixture f;
  for (int64_t port : {65536, 70000, -1}) {
    auto r = f.scan("127.1.1.1", port);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "port must be 1..65535");
  }
}

TEST(Scan, Loopback22TakesWellUnderASecond) {
  fixture f;
  peer a("127.2.1.7:0", refuses);
  peer b(fmt::format("127.2.2.9:{}", a.Port()), refuses);
  const auto start = net::Clock::now();
  auto r = f.scan("127.2.0.0/22", a.Port());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scanned, 1016);
  EXPECT_THAT(ips(*r), ElementsAre("127.2.1.7", "127.2.2.9"));
  std::printf("loopback /22 scan: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s);  // the goal is well under 1 s; slack for sanitizers and loaded machines
}

TEST(Scan, ListsDevicesSortedByAddressWithTheirIdentity) {
  fixture f;
  auto d2 = modbus::NewServer(0);
  auto a2 = d2->Listen("127.3.0.2:0");
  ASSERT_TRUE(a2.has_value());
  const uint16_t port = static_cast<uint16_t>(std::stoi(a2->substr(a2->rfind(':') + 1)));
  // .3 answers late, so it finishes after the devices behind it.
  peer slow(fmt::format("127.3.0.3:{}", port), [](peer& p, net::Conn& c, int i) {
    std::this_thread::sleep_for(300ms);
    refuses(p, c, i);
  });
  auto d10 = modbus::NewServer(0);
  auto d100 = modbus::NewServer(0);
  ASSERT_TRUE(d10->Listen(fmt::format("127.3.0.10:{}", port)).has_value());
  ASSERT_TRUE(d100->Listen(fmt::format("127.3.0.100:{}", port)).has_value());
  peer plain(fmt::format("127.3.0.50:{}", port), notModbus);
  peer gone(fmt::format("127.3.0.60:{}", port), onceThenGone);

  auto r = f.scan("127.3.0.0/24", port, 1, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->scanned, 254);
  ASSERT_THAT(ips(*r), ElementsAre("127.3.0.2", "127.3.0.3", "127.3.0.10", "127.3.0.50", "127.3.0.60", "127.3.0.100"));
  for (const Device& d : r->devices) {
    SCOPED_TRACE(d.IP);
    EXPECT_EQ(d.Port, port);
    const bool real = d.IP == "127.3.0.2" || d.IP == "127.3.0.10" || d.IP == "127.3.0.100";
    EXPECT_EQ(d.Modbus, d.IP != "127.3.0.50" && d.IP != "127.3.0.60");
    EXPECT_EQ(d.Vendor, real ? "Corvane" : "");
    EXPECT_EQ(d.Product, real ? "Zera Rizudavad" : "");
    EXPECT_EQ(d.Revision, real ? "1.0" : "");
  }
}

TEST(Scan, PutsTheUnitIntoTheProbesAndDefaultsOutOfRangeUnitsTo1) {
  fixture f;
  peer p("127.4.0.1:0", refuses);
  for (auto [given, sent] : std::vector<std::pair<int64_t, uint8_t>>{{0, 1}, {300, 1}, {-5, 1}, {7, 7}, {255, 255}}) {
    auto r = f.scan("127.4.0.1", p.Port(), given);
    ASSERT_TRUE(r.has_value());
    std::scoped_lock l(p.mu);
    ASSERT_FALSE(p.frames.empty());
    EXPECT_EQ(p.frames.back().unit, sent) << "unit " << given;
  }
}

TEST(Scan, OwnNetworksComeFromTheInterfaceList) {
  fixture f;
  const uint16_t port = testsupport::kRefusedPort;
  auto iface = [](std::string ip) { return InterfaceAddr{"eth", true, false, *net::IP::Parse(ip), true}; };

  auto r = f.scan("", port);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "this computer is not on a local network");

  // Two adapters in one /24: scanned once.
  f.s->interfaces = [&] { return std::vector<InterfaceAddr>{iface("127.5.0.4"), iface("127.5.0.9")}; };
  r = f.scan("", port);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scanned, 254);

  // Nine /24 networks: only the first 2048 addresses.
  f.s->interfaces = [&] {
    std::vector<InterfaceAddr> v;
    for (int n = 10; n < 19; n++) v.push_back(iface(fmt::format("127.5.{}.1", n)));
    return v;
  };
  r = f.scan("", port);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scanned, 2048);
}

TEST(Scan, WaitsFiveSecondsAfterEveryScanThatGotPastItsChecks) {
  fixture f;
  const uint16_t port = testsupport::kRefusedPort;
  struct step {
    net::Duration after;  // clock advance before this scan
    std::string cidr;
    int64_t port;
    std::string err;  // empty: succeeds
  };
  const std::string wait = "wait a few seconds before scanning again";
  const std::vector<step> steps = {
      {0s, "127.6.0.1", port, ""},
      {3s, "127.6.0.1", port, wait},
      {1900ms, "127.6.0.1", port, wait},  // 4.9 s: a refused scan does not restart the wait
      {600ms, "127.6.0.1", port, ""},     // 5.5 s
      {5s, "127.6.0.1 ", port, "type a network like 192.168.1.0/24"},
      {3s, "127.6.0.1", port, wait},      // a failed scan counts too
      {2s, "127.6.0.1", 70000, "port must be 1..65535"},
      {4900ms, "127.6.0.1", port, wait},
      {100ms, "127.6.0.1", port, ""},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    f.t += steps[i].after;
    auto r = f.s->scan(steps[i].cidr, steps[i].port, 1, 300);
    if (steps[i].err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), steps[i].err);
    }
  }
}

TEST(Scan, RefusesASecondScanWhileOneRuns) {
  fixture f;
  peer p("127.7.0.1:0", silent);
  f.t += 1h;  // the cooldown is not what refuses the second one
  std::thread first([&] {
    auto r = f.s->scan("127.7.0.1", p.Port(), 1, 100);
    EXPECT_TRUE(r.has_value());
  });
  const auto until = net::Clock::now() + 5s;
  while (p.accepted.load() == 0 && net::Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_GT(p.accepted.load(), 0);
  const auto start = net::Clock::now();
  auto r = f.s->scan("127.7.0.2", p.Port(), 1, 100);
  EXPECT_LT(net::Clock::now() - start, 200ms);  // at once, not queued
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "a scan is already running");
  first.join();
}

// Listens on many addresses with one poll loop and counts the connections open at once. A
// connection counts as closed as soon as its end of stream is visible; the loop looks for
// those before every accept, and a probe closes its connection before it opens the next, so
// the count never runs ahead of the probes.
class crowd {
 public:
  crowd(const std::string& prefix, int n) {
    for (int i = 1; i <= n; i++) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, (prefix + std::to_string(i)).c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ADD_FAILURE() << "listen " << prefix << i << ": " << std::strerror(errno);
        ::close(fd);
        return;
      }
      if (port == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
      }
      listeners_.push_back(fd);
    }
    loop_ = std::thread([this] { run(); });
  }
  ~crowd() {
    stop_ = true;
    loop_.join();
    for (int fd : listeners_) ::close(fd);
    for (int fd : open_) ::close(fd);
  }

  uint16_t port = 0;
  std::atomic<int> maxOpen{0};
  std::atomic<int> total{0};

 private:
  void sweep() {
    std::array<char, 256> buf{};
    for (auto it = open_.begin(); it != open_.end();) {
      ssize_t n;
      while ((n = ::recv(*it, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(*it);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      sweep();
      for (int fd : listeners_) {
        for (;;) {
          sweep();
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          open_.push_back(c);
          total++;
          // A probe closes before its slot goes to the next one, so by the time a new
          // connection is accepted the end of the one before it is already queued: read it
          // before counting, or that closed connection counts as still open.
          sweep();
          maxOpen = std::max<int>(maxOpen, static_cast<int>(open_.size()));
        }
      }
    }
  }

  std::vector<int> listeners_;
  std::list<int> open_;  // only the loop thread touches it while it runs
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST(Scan, ProbesAtMost64AddressesAtOnce) {
  fixture f;
  crowd c("127.8.0.", 120);
  ASSERT_NE(c.port, 0);
  auto r = f.scan("127.8.0.0/25", c.port, 1, 100);  // .1 .. .127; .121 and up refuse
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scanned, 127);
  EXPECT_EQ(r->devices.size(), 120u);
  EXPECT_EQ(c.total.load(), 240);  // two connections each: identification, then register read
  EXPECT_LE(c.maxOpen.load(), kScanMaxProbes);
  EXPECT_GE(c.maxOpen.load(), 32);  // and they do run side by side
}

}  // namespace
}  // namespace server

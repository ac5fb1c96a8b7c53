// Watched values through a whole Server: sessions without a connection watch an in-memory
// device on 127.0.0.1 that counts what it is asked, so the tests see the merged reads, the
// split around a hole in the device's map, the limits, the end of watches and the push limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/device.h"
#include "modbus/device_faults.h"
#include "modbus/tcp.h"
#include "server/front/session.h"
#include "server/front/session_test_support.h"
#include "server/access/pairing.h"
#include "server/server.h"
#include "server/watch/watch.h"
#include "tests/support/subprocess.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A read the device was asked for.
struct Asked {
  uint8_t fn = 0;
  uint16_t addr = 0, count = 0;
  bool operator==(const Asked&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Asked& a) { return o << int(a.fn) << ":" << a.addr << "+" << a.count; }

// A page: a session without a connection, and everything it was sent. What it was sent lives
// in a box of its own, shared with the session's sink, which may still be called from the loop
// while the page goes.
class Page {
 public:
  explicit Page(Server& s) : box_(std::make_shared<box>()) {
    ss = std::make_shared<session>(
        &s,
        [b = box_](std::string m) {
          json j = json::parse(m);
          j["_got"] =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();  // when the page got it
          std::scoped_lock lock(b->mu);
          b->got.push_back(std::move(j));
          b->cv.notify_all();
        },
        testing::kOrigin);
    ss->authed = true;
  }
  // Sends a request and waits for its reply (events meanwhile are kept).
  json ask(json request) {
    const int id = ++lastId_;
    request["id"] = id;
    ss->Deliver(request.dump());
    json r;
    if (!waitFor([&](const json& m) { return m.contains("id") && m["id"] == id; }, 10s, &r)) return json{{"ok", false}};
    r.erase("_got");
    return r;
  }
  // The id of a new watch (0 when refused).
  uint64_t watch(json request) {
    request["op"] = "watch";
    json r = ask(std::move(request));
    return r.value("ok", false) ? r["result"]["watch"].get<uint64_t>() : 0;
  }
  // Waits for the first message that `pred` accepts and takes it out.
  bool waitFor(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit, json* out = nullptr) {
    std::unique_lock lock(box_->mu);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = 0; i < box_->got.size(); i++) {
        if (pred(box_->got[i])) {
          if (out) *out = box_->got[i];
          box_->seen.push_back(box_->got[i]);
          box_->got.erase(box_->got.begin() + static_cast<long>(i));
          return true;
        }
      }
      if (box_->cv.wait_until(lock, end) == std::cv_status::timeout) return false;
    }
  }
  // The next values of watch `w`.
  std::optional<json> values(uint64_t w, std::chrono::milliseconds limit = 5s) {
    json m;
    if (!waitFor([w](const json& j) { return j.value("event", "") == "values" && j["watch"] == w; }, limit, &m)) {
      return std::nullopt;
    }
    return m;
  }
  // Every message so far that `pred` accepts, taken or not.
  size_t count(const std::function<bool(const json&)>& pred) {
    size_t n = 0;
    for (const auto& m : all()) n += pred(m) ? 1 : 0;
    return n;
  }
  std::vector<json> all() {
    std::scoped_lock lock(box_->mu);
    std::vector<json> out = box_->seen;
    out.insert(out.end(), box_->got.begin(), box_->got.end());
    return out;
  }

  std::shared_ptr<session> ss;

 private:
  struct box {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<json> got;    // not yet taken; guarded by mu
    std::vector<json> seen;  // taken; guarded by mu
  };
  std::shared_ptr<box> box_;
  int lastId_ = 0;
};

bool isEvent(const json& m, const char* name) { return m.value("event", "") == name; }

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = Server::New(dir_.path(), 0, {}, {}, base::Logger::Discard());
    srv_->pool = std::make_unique<modbus::Pool>(srv_->loop->Executor(), 60s,
                                                [](std::string_view addr, net::Duration) -> base::Result<std::string> {
                                                  if (!addr.starts_with("127."))
                                                    return base::Err("the test stays on loopback");
                                                  return std::string(addr);
                                                });
    dev_ = modbus::NewServer(0);
    for (int i = 0; i < 200; i++) dev_->Holding[i] = static_cast<uint16_t>(1000 + i);
    dev_->MissingHolding = {{105, 107}};
    dev_->Traffic = [this](const modbus::Server::Exchange& e) {
      auto pdu = e.request.subspan(7);  // after the MBAP header
      if (pdu.size() < 5) return;
      std::scoped_lock lock(mu_);
      asked_.push_back(
          Asked{pdu[0], static_cast<uint16_t>(pdu[1] << 8 | pdu[2]), static_cast<uint16_t>(pdu[3] << 8 | pdu[4])});
    };
    auto addr = dev_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr.has_value());
    port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  void TearDown() override {
    srv_->Close();
    dev_->Close();
  }
  json at(int addr, int count, int every = 200, int fn = 3) {
    return json{{"host", "127.0.0.1"}, {"port", port_},  {"unit", 1},     {"fn", fn},
                {"addr", addr},        {"count", count}, {"every", every}};
  }
  std::vector<Asked> asked() {
    std::scoped_lock lock(mu_);
    return asked_;
  }
  void forget() {
    std::scoped_lock lock(mu_);
    asked_.clear();
  }
  void set(int addr, uint16_t v) {
    dev_->Lock();
    dev_->Holding[addr] = v;
    dev_->Unlock();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<modbus::Server> dev_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Asked> asked_;  // guarded by mu_
};

std::vector<int> regs(const json& m) { return m["regs"].get<std::vector<int>>(); }

TEST_F(Watch, TwoPagesShareMergedReads) {
  Page a(*srv_), b(*srv_);
  const uint64_t wa = a.watch(at(0, 4));
  const uint64_t wb1 = b.watch(at(2, 4));
  const uint64_t wb2 = b.watch(at(10, 2));
  ASSERT_NE(wa, 0u);
  ASSERT_NE(wb1, 0u);
  ASSERT_NE(wb2, 0u);
  auto va = a.values(wa);
  auto vb1 = b.values(wb1);
  auto vb2 = b.values(wb2);
  ASSERT_TRUE(va && vb1 && vb2);
  EXPECT_EQ(regs(*va), (std::vector<int>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(regs(*vb1), (std::vector<int>{1002, 1003, 1004, 1005}));
  EXPECT_EQ(regs(*vb2), (std::vector<int>{1010, 1011}));
  EXPECT_NEAR((*va)["at"].get<double>(),
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count(),
              5000);

  // Once all three are in, every cycle is one read of the three ranges together.
  std::this_thread::sleep_for(300ms);
  forget();
  std::this_thread::sleep_for(1s);
  auto reads = asked();
  EXPECT_GE(reads.size(), 3u);
  EXPECT_LE(reads.size(), 7u);  // one a cycle of 200 ms
  for (const Asked& r : reads) EXPECT_EQ(r, (Asked{3, 0, 12}));

  // Unchanged values are not sent again; a change reaches every watch that covers it, only.
  EXPECT_EQ(a.count([&](const json& m) { return isEvent(m, "values"); }), 1u);
  set(3, 7);
  va = a.values(wa);
  vb1 = b.values(wb1);
  ASSERT_TRUE(va && vb1);
  EXPECT_EQ(regs(*va), (std::vector<int>{1000, 1001, 1002, 7}));
  EXPECT_EQ(regs(*vb1), (std::vector<int>{1002, 7, 1004, 1005}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.count([&](const json& m) { return isEvent(m, "values") && m["watch"] == wb2; }), 1u);
}

// The device has no registers 105..107. Ranges on either side are read together once; the
// refused block is split, only the range over the hole goes stale, and from then on the
// ranges are read apart.
TEST_F(Watch, AHoleInTheMapBlindsOnlyTheWatchOverIt) {
  Page p(*srv_);
  const uint64_t left = p.watch(at(100, 4));
  const uint64_t right = p.watch(at(108, 4));
  const uint64_t over = p.watch(at(104, 2));
  auto l = p.values(left);
  auto r = p.values(right);
  ASSERT_TRUE(l && r);
  EXPECT_EQ(regs(*l), (std::vector<int>{1100, 1101, 1102, 1103}));
  EXPECT_EQ(regs(*r), (std::vector<int>{1108, 1109, 1110, 1111}));
  json stale;
  ASSERT_TRUE(p.waitFor([&](const json& m) { return isEvent(m, "stale"); }, 5s, &stale));
  stale.erase("_got");
  EXPECT_EQ(stale, (json{{"event", "stale"},
                         {"watch", over},
                         {"code", "exception"},
                         {"error", "the PLC refused the request: address not available"}}));
  // Ranges read together once (which ones depends on when each started), refused, and split;
  // from then on they are read apart.
  std::this_thread::sleep_for(1s);
  auto reads = asked();
  auto single = [](const Asked& a) {
    return a == (Asked{3, 100, 4}) || a == (Asked{3, 104, 2}) || a == (Asked{3, 108, 4});
  };
  auto merged = std::find_if_not(reads.begin(), reads.end(), single);
  ASSERT_NE(merged, reads.end()) << ::testing::PrintToString(reads);
  EXPECT_TRUE(*merged == (Asked{3, 100, 12}) || *merged == (Asked{3, 104, 8})) << *merged;
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), single), static_cast<long>(reads.size()) - 1)
      << ::testing::PrintToString(reads);
  EXPECT_GT(reads.end() - merged, 6);
  // Stale once, not every cycle; the neighbours never.
  EXPECT_EQ(p.count([](const json& m) { return isEvent(m, "stale"); }), 1u);

  // The device gets the register back: the watch recovers with values.
  dev_->Lock();
  dev_->MissingHolding.clear();
  dev_->Unlock();
  auto back = p.values(over);
  ASSERT_TRUE(back);
  EXPECT_EQ(regs(*back), (std::vector<int>{1104, 1105}));
}

TEST_F(Watch, RequestsAreChecked) {
  Page p(*srv_);
  struct Case {
    const char* name;
    json change;
    std::string code, error;
  };
  const std::vector<Case> cases = {
      {"a write is no watch", {{"fn", 6}}, "bad_request", "a watch reads: fn must be 1, 2, 3 or 4"},
      {"a wrong type", {{"count", "2"}}, "bad_request", "bad request"},
      {"too many registers", {{"count", 126}}, "io", "bad request: count must be 1..125"},
      {"no registers", {{"count", 0}}, "io", "bad request: count must be 1..125"},
      {"too many bits", {{"fn", 1}, {"count", 2001}}, "io", "bad request: count must be 1..2000"},
      {"a unit out of range", {{"unit", 256}}, "io", "unit id must be 0..255"},
      {"an address outside the local network", {{"host", "8.8.8.8"}}, "target", ""},
      {"no address", {{"host", ""}}, "io", "type the PLC's IP address"},
  };
  for (const Case& c : cases) {
    json q = at(0, 2);
    q.update(c.change);
    q["op"] = "watch";
    json r = p.ask(q);
    EXPECT_FALSE(r.value("ok", true)) << c.name;
    EXPECT_EQ(r.value("code", ""), c.code) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value("error", ""), c.error) << c.name;
    }
  }
  EXPECT_EQ(p.ask({{"op", "unwatch"}, {"watch", 99}}),
            (json{{"id", 9}, {"ok", false}, {"error", "no watch 99 on this connection"}, {"code", "bad_request"}}));

  // Before signing in, like every device operation.
  Page stranger(*srv_);
  stranger.ss->authed = false;
  json q = at(0, 2);
  q["op"] = "watch";
  EXPECT_EQ(stranger.ask(q).value("code", ""), "not_paired");
  EXPECT_EQ(stranger.ask({{"op", "unwatch"}, {"watch", 1}}).value("code", ""), "not_paired");
}

TEST_F(Watch, AtMost256WatchesAConnection) {
  Page p(*srv_);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 256; i++) {
    uint64_t w = p.watch(at(i % 100, 1, 60000));
    ASSERT_NE(w, 0u) << i;
    ids.push_back(w);
  }
  json q = at(0, 1);
  q["op"] = "watch";
  json r = p.ask(q);
  EXPECT_EQ(r.value("code", ""), "bad_request");
  EXPECT_EQ(r.value("error", ""), "this connection already watches 256 ranges, the most it may; unwatch one first");
  // Another page has its own 256.
  Page other(*srv_);
  EXPECT_NE(other.watch(at(0, 1)), 0u);
  // One unwatched makes room for one.
  EXPECT_EQ(p.ask({{"op", "unwatch"}, {"watch", ids[0]}})["result"], json::object());
  EXPECT_NE(p.watch(at(0, 1)), 0u);
  EXPECT_EQ(p.watch(at(0, 1)), 0u);
}

TEST_F(Watch, UnwatchAndTheSessionsEndStopTheReads) {
  Page p(*srv_);
  const uint64_t w1 = p.watch(at(0, 2, 50));
  const uint64_t w2 = p.watch(at(50, 2, 50));
  ASSERT_TRUE(p.values(w1) && p.values(w2));
  EXPECT_EQ(p.ask({{"op", "unwatch"}, {"watch", w1}})["result"], json::object());
  EXPECT_EQ(p.ask({{"op", "unwatch"}, {"watch", w1}}).value("error", ""),
            "no watch " + std::to_string(w1) + " on this connection");
  set(0, 1);
  std::this_thread::sleep_for(200ms);
  forget();
  std::this_thread::sleep_for(300ms);
  for (const Asked& a : asked()) EXPECT_EQ(a, (Asked{3, 50, 2}));
  EXPECT_EQ(p.count([&](const json& m) { return isEvent(m, "values") && m["watch"] == w1; }), 1u);
  EXPECT_EQ(srv_->watches->Devices(), 1u);

  // The page goes: its watches end, and the device is asked nothing more.
  p.ss->Close();
  ASSERT_TRUE(testing::waitUntil([&] { return srv_->watches->Devices() == 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  forget();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(asked().empty());
}

// Forgetting a site's pairing (unpair, the console) signs its pages out: what they watch stops
// reaching them, and the device is asked nothing more for them.
TEST_F(Watch, AForgottenPairingEndsThePagesWatches) {
  Page p(*srv_);
  // A pairing of the page's site, proved by this session.
  auto code = srv_->pair->begin(testing::kOrigin);
  ASSERT_TRUE(code);
  uint64_t epoch = 0;
  ASSERT_TRUE(srv_->pair->finish(testing::kOrigin, *code, &epoch));
  p.ss->authEpoch = epoch;
  const uint64_t w = p.watch(at(0, 2, 50));
  ASSERT_TRUE(p.values(w));
  ASSERT_TRUE(srv_->Forget(testing::kOrigin));
  set(0, 4242);
  EXPECT_FALSE(p.values(w, 1s)) << "values pushed to a page whose pairing was forgotten";
  ASSERT_TRUE(testing::waitUntil([&] { return srv_->watches->Devices() == 0; }, 5s));
  json q = at(0, 2);
  q["op"] = "watch";
  EXPECT_EQ(p.ask(q).value("code", ""), "not_paired");
}

// A page's own mb to a device that watches keep busy waits behind one watch read at most: the
// reads of a cycle go into the device's line one at a time, not all at once.
TEST_F(Watch, APagesOwnRequestKeepsItsPlaceInTheLine) {
  modbus::FaultSettings slow;
  slow.delayMs = 20;
  dev_->Faults.store(std::make_shared<modbus::FaultInjector>(slow, nullptr, "garbled"));
  Page p(*srv_);
  // 30 ranges too far apart to merge: a cycle of 30 reads, 600 ms.
  for (int i = 0; i < 30; i++) ASSERT_NE(p.watch(at(i * 200, 1, 700)), 0u);
  ASSERT_TRUE(testing::waitUntil([&] { return asked().size() >= 40; }, 10s));  // the beat's cycle is under way
  json q = at(100, 1);
  q.erase("every");
  q["op"] = "mb";
  const auto t0 = std::chrono::steady_clock::now();
  json r = p.ask(q);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["result"]["regs"], json::array({1100}));
  EXPECT_LT(took, 150ms) << "behind one watch read (20 ms) and its own (20 ms), not a whole cycle";
}

// A page whose values change faster than its push limit gets at most that many messages a
// second, each with the latest values, and its replies are not held up by them.
TEST_F(Watch, PushesKeepToTheLimitAndLatestValuesWin) {
  srv_->watchPushes = 10;
  std::atomic<bool> stop{false};
  std::jthread ticker([&] {
    uint16_t v = 0;
    while (!stop) {
      dev_->Lock();
      for (int i = 0; i < 10; i++) dev_->Holding[i * 2] = v;
      dev_->Unlock();
      v++;
      std::this_thread::sleep_for(10ms);
    }
  });
  Page p(*srv_);
  for (int i = 0; i < 10; i++) ASSERT_NE(p.watch(at(i * 2, 1, 50)), 0u);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  // A reply comes at once, while pushes wait for their turn.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.ask({{"op", "hello"}}).value("ok", false));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  std::this_thread::sleep_for(1500ms);
  stop = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto all = p.all();
  std::vector<json> pushes;
  for (const json& m : all) {
    if (isEvent(m, "values")) pushes.push_back(m);
  }
  EXPECT_LE(pushes.size(), static_cast<size_t>(10 * (seconds + 1)));
  EXPECT_GE(pushes.size(), 20u);
  // Each push carries the latest reading, not a backlog: 200 readings a second wait for 10
  // pushes, and still every push is fresh when it goes out, and its values have moved on.
  std::map<uint64_t, int> lastOf;
  int jumps = 0;
  for (const json& m : pushes) {
    const uint64_t w = m["watch"];
    const int v = m["regs"][0];
    if (lastOf.contains(w) && v - lastOf[w] > 1) jumps++;
    lastOf[w] = v;
    EXPECT_LT(m["_got"].get<int64_t>() - m["at"].get<int64_t>(), 400) << m;
  }
  EXPECT_GT(jumps, 0);
}

}  // namespace
}  // namespace server

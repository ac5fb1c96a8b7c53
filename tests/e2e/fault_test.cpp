// Faults around the real programs: devices that die, go silent or come back, browsers that
// leave in the middle of work or flood their session, the bridge stopped during traffic, and
// a settings folder that cannot be written. Every case starts the bridge and the simulators as
// a user does and talks to them over loopback only.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/conn.h"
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
const std::string kToken = "6661756c742074657374732070616972696e6720746f6b656e2c206e6f742072";

using testsupport::Sha256Hex;

std::string PairingsFile() { return testsupport::PairingsFileFor(kOrigin, kToken); }

// The six digits of the pairing code the bridge shows in its window, as the user reads them
// (empty when none is shown within 5 s).
std::string ShownCode(Process& p) {
  if (!p.WaitStdout("pairing code:", 5s)) return "";
  std::string out = p.Stdout();
  std::string code;
  for (size_t i = out.find("pairing code:"); i < out.size() && code.size() < 6; i++) {
    if (out[i] >= '0' && out[i] <= '9') code += out[i];
  }
  return code;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using Sim = testsupport::SimProcess;

// The bridge, started in a fresh settings folder that holds one pairing for kOrigin.
class Bridge {
 public:
  explicit Bridge(const std::function<void(const TempDir&)>& prepare = nullptr) {
    testsupport::WriteFile(dir_.file("pairings.json"), PairingsFile());
    if (prepare) prepare(dir_);
    port_ = testsupport::FreePort();
    p_ = std::make_unique<Process>(std::vector<std::string>{testsupport::BinaryPath("corvane-voza"), "-dir",
                                                            dir_.path(), "-port", std::to_string(port_), "-no-notify"});
    if (!p_->WaitStdout("is running on", 15s)) ADD_FAILURE() << "the bridge did not start: " << p_->Stdout() << p_->Stderr();
  }
  Process& proc() { return *p_; }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }

  std::unique_ptr<WsClient> Open(const std::string& origin = kOrigin) {
    auto c = WsClient::Connect("127.0.0.1", port_, "/ws", {{"Origin", origin}}, 10s);
    if (!c) {
      ADD_FAILURE() << "cannot open a session: " << c.error().message();
      return nullptr;
    }
    return std::move(*c);
  }
  // A session that has presented the token.
  std::unique_ptr<WsClient> Authed() {
    auto c = Open();
    if (!c) return nullptr;
    json r = Call(*c, json{{"id", 0}, {"op", "auth"}, {"token", kToken}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return c;
  }

  static json Read(WsClient& c, net::Duration timeout = 10s) {
    auto r = c.ReadText(timeout);
    if (!r) return json{{"read_error", r.error().message()}};
    return json::parse(*r, nullptr, false);
  }
  static json Call(WsClient& c, const json& req, net::Duration timeout = 10s) {
    EXPECT_TRUE(c.SendText(req.dump()));
    return Read(c, timeout);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> p_;
};

json ReadRegs(const std::string& host, const std::string& port, int id, int timeoutMs = 1000, int retries = 0) {
  return json{{"id", id},          {"op", "mb"},   {"host", host},         {"port", std::stoi(port)},
              {"unit", 1},         {"fn", 3},      {"addr", 0},            {"count", 4},
              {"timeout", timeoutMs}, {"retries", retries}};
}

bool IsDeviceGone(const std::string& e) {
  return e == "the PLC closed the connection" ||
         (e.rfind("cannot reach the PLC at this address (", 0) == 0 && e.back() == ')');
}

// ---- a device that dies and comes back ----

TEST(FaultTest, SimulatorKilledMidStreamFailsClearlyAndRecoversOnTheSameAddress) {
  Sim first("127.0.0.21:0");
  ASSERT_FALSE(first.addr().empty());
  Bridge b;
  auto c = b.Authed();
  ASSERT_TRUE(c);
  int id = 0;
  for (int i = 0; i < 20; i++) {
    json r = Bridge::Call(*c, ReadRegs(first.host(), first.port(), ++id));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }

  first.Kill();
  // The pooled connection is now dead: the next requests fail, each with one of the texts
  // for a device that went away, and none takes longer than its own time limit.
  int unreachable = 0;
  for (int i = 0; i < 10; i++) {
    auto t0 = Clock::now();
    json r = Bridge::Call(*c, ReadRegs(first.host(), first.port(), ++id, 500));
    EXPECT_LT(Ms(Clock::now() - t0), 3000);
    ASSERT_EQ(r.value("ok", true), false) << r.dump();
    EXPECT_EQ(r.value("code", ""), "io") << r.dump();
    std::string e = r.value("error", "");
    EXPECT_TRUE(IsDeviceGone(e)) << e;
    unreachable += e.rfind("cannot reach", 0) == 0;
  }
  EXPECT_GT(unreachable, 0) << "a dead address must be reported as unreachable";

  // The same address comes back: requests succeed again (with a retry covering the first
  // attempt on a fresh connection), and the session never got stuck.
  Sim again(first.addr());
  ASSERT_EQ(again.addr(), first.addr());
  json ok;
  for (int i = 0; i < 20; i++) {
    ok = Bridge::Call(*c, ReadRegs(first.host(), first.port(), ++id, 500, 1));
    if (ok.value("ok", false)) break;
  }
  EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
  for (int i = 0; i < 20; i++) {
    json r = Bridge::Call(*c, ReadRegs(first.host(), first.port(), ++id));
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  }
  auto t0 = Clock::now();
  json h = Bridge::Call(*c, json{{"id", "h"}, {"op", "hello"}});
  EXPECT_EQ(h.value("ok", false), true);
  EXPECT_LT(Ms(Clock::now() - t0), 1000);
}

// ---- a device that accepts and never answers ----

TEST(FaultTest, SilentDeviceTimesOutEachRequestWhileOtherDevicesAnswer) {
  Sim live("127.0.0.22:0");
  Sim silent("127.0.0.23:0", {"-drop", "100"});  // accepts and never answers
  Bridge b;
  auto c = b.Authed();
  auto other = b.Authed();
  ASSERT_TRUE(c && other);

  // Four requests to the silent device, one second each: they queue on its one connection
  // and end one after the other, each at its own time limit.
  const int kSilent = 4, kLimit = 1000;
  auto t0 = Clock::now();
  for (int i = 0; i < kSilent; i++) ASSERT_TRUE(c->SendText(ReadRegs(silent.host(), silent.port(), 100 + i, kLimit).dump()));

  // Meanwhile the live device answers at once, on the same session and on another one.
  int liveOK = 0;
  double worst = 0;
  std::vector<double> silentEnds;
  for (int i = 0; i < 10; i++) {
    auto s = Clock::now();
    json r = Bridge::Call(*other, ReadRegs(live.host(), live.port(), i));
    worst = std::max(worst, Ms(Clock::now() - s));
    liveOK += r.value("ok", false);
  }
  EXPECT_EQ(liveOK, 10);
  EXPECT_LT(worst, 0.6 * kLimit) << "a silent device slowed requests to another device";

  ASSERT_TRUE(c->SendText(ReadRegs(live.host(), live.port(), 1).dump()));
  int gotLive = 0;
  for (int n = 0; n < kSilent + 1; n++) {
    json r = Bridge::Read(*c, 10s);
    ASSERT_FALSE(r.contains("read_error")) << r.dump();
    if (r["id"] == 1) {
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
      EXPECT_TRUE(silentEnds.empty()) << "the live request waited for a silent one";
      gotLive++;
      continue;
    }
    silentEnds.push_back(Ms(Clock::now() - t0));
    EXPECT_EQ(r.value("ok", true), false) << r.dump();
    EXPECT_EQ(r.value("code", ""), "io");
    EXPECT_EQ(r.value("error", ""), "the PLC did not answer in time");
  }
  EXPECT_EQ(gotLive, 1);
  ASSERT_EQ(silentEnds.size(), size_t(kSilent));
  // Request k ends at about (k + 1) time limits: one at a time, none cut short, none stuck.
  for (int k = 0; k < kSilent; k++) {
    EXPECT_GE(silentEnds[k], (k + 1) * kLimit * 0.9) << k;
    EXPECT_LT(silentEnds[k], (k + 1) * kLimit + 2000) << k;
  }
}

// ---- a browser that leaves with operations running ----

TEST(FaultTest, BrowserLeavingWithOperationsRunningEndsTheSessionAfterThemAndFreesItsPlace) {
  Sim silent("127.0.0.24:0", {"-drop", "100"});
  Bridge b;
  // Fill all 16 places; the last one starts slow operations and then disconnects.
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 15; i++) {
    others.push_back(b.Open());
    ASSERT_TRUE(others.back());
  }
  auto leaver = b.Authed();
  ASSERT_TRUE(leaver);
  auto full = WsClient::Connect("127.0.0.1", b.port(), "/ws", {{"Origin", kOrigin}});
  ASSERT_FALSE(full);
  const auto* refused = full.error().As<testsupport::WsRefused>();
  ASSERT_NE(refused, nullptr) << full.error().message();
  EXPECT_EQ(refused->status, 503);

  const int kLimit = 1500;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(leaver->SendText(ReadRegs(silent.host(), silent.port(), i, kLimit).dump()));
  std::this_thread::sleep_for(200ms);  // the operations are running now
  auto left = Clock::now();
  leaver->Close();
  leaver.reset();

  // The session waits for its running operation (1.5 s) before it ends; the two behind it in
  // the device's line are dropped. Until then its place stays taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(b.proc().Stdout().find("disconnected: " + kOrigin), std::string::npos)
      << "the session ended before its operations finished";
  auto stillFull = WsClient::Connect("127.0.0.1", b.port(), "/ws", {{"Origin", kOrigin}});
  EXPECT_FALSE(stillFull);

  ASSERT_TRUE(b.proc().WaitStdout("disconnected: " + kOrigin, 15s)) << b.proc().Stdout();
  EXPECT_GE(Ms(Clock::now() - left), kLimit * 0.8);
  EXPECT_LT(Ms(Clock::now() - left), 2 * kLimit) << "requests of a page that had gone were carried out";
  // Its place is free again: a new session is accepted and works.
  std::unique_ptr<WsClient> fresh;
  for (int i = 0; i < 50 && !fresh; i++) {
    auto c = WsClient::Connect("127.0.0.1", b.port(), "/ws", {{"Origin", kOrigin}});
    if (c) fresh = std::move(*c);
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fresh) << "the session count did not go back";
  json h = Bridge::Call(*fresh, json{{"id", 1}, {"op", "hello"}});
  EXPECT_EQ(h.value("ok", false), true) << h.dump();
  // The other sessions were not disturbed.
  json o = Bridge::Call(*others[0], json{{"id", 2}, {"op", "hello"}});
  EXPECT_EQ(o.value("ok", false), true) << o.dump();
}

// A page that sends several requests to a slow device and closes: the one the device is working
// on runs to its end, the ones still waiting in the device's line are dropped (nobody would see
// their replies), and the session ends as soon as the running one is over.
TEST(FaultTest, BrowserLeavingDropsItsRequestsStillWaitingForTheDevice) {
  auto ln = net::Listener::Listen("127.0.0.28:0");
  ASSERT_TRUE(ln);
  const std::string host = "127.0.0.28", port = std::to_string((*ln)->Port());
  std::atomic<int> seen{0};
  std::mutex connsMu;
  std::vector<std::unique_ptr<net::Conn>> conns;  // guarded by connsMu
  std::thread device([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      net::Conn& conn = **c;
      {
        std::scoped_lock lock(connsMu);
        conns.push_back(std::move(*c));
      }
      // One request at a time, each answered after 600 ms (four registers: 42, 0, 0, 0).
      for (;;) {
        uint8_t h[7];
        if (!conn.ReadFull(h)) break;
        std::vector<uint8_t> pdu(((h[4] << 8) | h[5]) - 1u);
        if (!conn.ReadFull(pdu)) break;
        seen++;
        std::this_thread::sleep_for(600ms);
        const uint8_t ans[] = {h[0], h[1], 0, 0, 0, 11, h[6], 0x03, 0x08, 0, 42, 0, 0, 0, 0, 0, 0};
        if (!conn.Write(std::span<const uint8_t>(ans, sizeof ans))) break;
      }
    }
  });
  struct Stop {
    std::unique_ptr<net::Listener>& ln;
    std::mutex& mu;
    std::vector<std::unique_ptr<net::Conn>>& conns;
    std::thread& t;
    ~Stop() {
      ln->Close();
      {
        std::scoped_lock lock(mu);
        for (auto& c : conns) c->Close();
      }
      t.join();
    }
  } stop{*ln, connsMu, conns, device};

  Bridge b;
  auto c = b.Authed();
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(c->SendText(ReadRegs(host, port, i, 5000).dump()));
  for (int i = 0; i < 100 && seen.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen.load(), 1);  // the first is out, the others wait in line
  const auto left = Clock::now();
  c->Close();
  c.reset();
  ASSERT_TRUE(b.proc().WaitStdout("disconnected: " + kOrigin, 15s)) << b.proc().Stdout();
  EXPECT_LT(Ms(Clock::now() - left), 1500) << "the session carried out requests of a page that had gone";
  std::this_thread::sleep_for(1500ms);  // time for two more exchanges, were they still in line
  EXPECT_EQ(seen.load(), 1);
  // The device's line is free for the next page at once.
  auto next = b.Authed();
  ASSERT_TRUE(next);
  const auto t0 = Clock::now();
  json r = Bridge::Call(*next, ReadRegs(host, port, 9, 5000));
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_LT(Ms(Clock::now() - t0), 1500);
  EXPECT_EQ(seen.load(), 2);
}

// ---- a session flooded past its request limit ----

TEST(FaultTest, FloodedSessionGetsRateLimitedRepliesAndCarriesOnLikeTheOthers) {
  Sim live("127.0.0.25:0");
  Bridge b;
  auto flood = b.Authed();
  auto calm = b.Authed();
  ASSERT_TRUE(flood && calm);

  // 1000 requests in one burst, all written before any reply is read.
  const int kBurst = 1000;
  std::thread writer([&] {
    for (int i = 0; i < kBurst; i++) {
      if (!flood->SendText(json{{"id", i}, {"op", "hello"}}.dump())) return;
    }
  });
  // The calm session is served normally meanwhile.
  for (int i = 0; i < 20; i++) {
    json r = Bridge::Call(*calm, ReadRegs(live.host(), live.port(), i));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
  }
  int ok = 0, limited = 0, other = 0;
  for (int i = 0; i < kBurst; i++) {
    json r = Bridge::Read(*flood, 10s);
    if (r.contains("read_error")) {
      ADD_FAILURE() << "reply " << i << ": " << r.dump();
      break;
    }
    if (r.value("ok", false)) ok++;
    else if (r.value("code", "") == "rate_limited" && r.value("error", "") == "too many requests") limited++;
    else other++;
  }
  writer.join();
  EXPECT_GE(ok, 399);  // the bucket's 400 less the auth request
  EXPECT_GT(limited, 0);
  EXPECT_EQ(ok + limited, kBurst);
  EXPECT_EQ(other, 0);

  // After a pause the flooded session works again, devices included.
  std::this_thread::sleep_for(1s);
  json h = Bridge::Call(*flood, ReadRegs(live.host(), live.port(), 5000));
  EXPECT_EQ(h.value("ok", false), true) << h.dump();
  json c = Bridge::Call(*calm, json{{"id", 1}, {"op", "hello"}});
  EXPECT_EQ(c.value("ok", false), true) << c.dump();
}

// ---- the bridge stopped during traffic ----

TEST(FaultTest, SigtermDuringTrafficExitsZeroAndLeavesPairingsIntact) {
  Sim live("127.0.0.26:0");
  Bridge b;
  std::atomic<bool> stop{false};
  std::vector<std::thread> traffic;
  std::atomic<int> replies{0};
  // The traffic ends with the case, also when an assertion ends it early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, traffic};
  for (int s = 0; s < 4; s++) {
    traffic.emplace_back([&] {
      auto c = b.Authed();
      if (!c) return;
      for (int i = 0; !stop; i++) {
        if (!c->SendText(ReadRegs(live.host(), live.port(), i).dump())) return;
        auto r = c->ReadText(5s);
        if (!r) return;  // the bridge went away
        replies++;
      }
    });
  }
  // A second browser pairs while the traffic runs, so that the store is being written too.
  auto pairer = b.Open("http://127.0.0.1:3000");
  ASSERT_TRUE(pairer);
  json begun = Bridge::Call(*pairer, json{{"id", 1}, {"op", "pair_begin"}});
  ASSERT_EQ(begun.value("ok", false), true) << begun.dump();
  std::string code = ShownCode(b.proc());
  ASSERT_EQ(code.size(), 6u) << b.proc().Stdout();
  json fin = Bridge::Call(*pairer, json{{"id", 2}, {"op", "pair_finish"}, {"code", code}});
  ASSERT_EQ(fin.value("ok", false), true) << fin.dump();

  // A slow machine (or Wine) may need a while for the 200 exchanges.
  for (int i = 0; i < 1000 && replies < 200; i++) std::this_thread::sleep_for(20ms);
  ASSERT_GE(replies.load(), 200);
  b.proc().Signal(SIGTERM);
  auto status = b.proc().Wait(10s);
  stop = true;
  for (auto& t : traffic) t.join();
  ASSERT_TRUE(status.has_value()) << "the bridge did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(b.proc().Stdout().find("stopping"), std::string::npos);

  json store = json::parse(testsupport::ReadFile(b.dir().file("pairings.json")), nullptr, false);
  ASSERT_FALSE(store.is_discarded());
  ASSERT_TRUE(store.is_object());
  EXPECT_EQ(store[kOrigin]["hash"], Sha256Hex(kToken));
  EXPECT_TRUE(store.contains("http://127.0.0.1:3000"));
  EXPECT_FALSE(std::filesystem::exists(b.dir().file("pairings.json.tmp")));
}

// ---- a settings folder that cannot be written ----

TEST(FaultTest, PairFinishThatCannotSaveReportsTheWriteErrorAndKeepsTheOldFile) {
  // Root ignores file permissions, so the folder is made unwritable for the store another
  // way: its temporary file's name is taken by a folder, so the file cannot be created.
  Bridge b([](const TempDir& d) { std::filesystem::create_directory(d.file("pairings.json.tmp")); });
  const std::string before = testsupport::ReadFile(b.dir().file("pairings.json"));
  auto c = b.Open("http://127.0.0.1:3000");
  ASSERT_TRUE(c);
  json begun = Bridge::Call(*c, json{{"id", 1}, {"op", "pair_begin"}});
  ASSERT_EQ(begun.value("ok", false), true) << begun.dump();
  std::string code = ShownCode(b.proc());
  ASSERT_EQ(code.size(), 6u) << b.proc().Stdout();
  json fin = Bridge::Call(*c, json{{"id", 2}, {"op", "pair_finish"}, {"code", code}});
  EXPECT_EQ(fin.value("ok", true), false) << fin.dump();
  EXPECT_EQ(fin.value("code", ""), "bad_code") << fin.dump();
  // The page is told the reason without the path; the log has the whole of it.
  // The system's words for a folder where the file should be.
  const std::string why = testsupport::UnderWine() ? "access denied" : "is a directory";
  EXPECT_EQ(fin.value("error", ""), "Corvane Voza cannot save its pairings: " + why) << fin.dump();
  EXPECT_TRUE(b.proc().WaitStdout("cannot save pairings: open " + b.dir().file("pairings.json.tmp") + ": " + why + "\n", 10s))
      << b.proc().Stdout();
  EXPECT_FALSE(fin.contains("result"));
  // The token was not handed out, the session is not authenticated, and the old file is
  // exactly as it was.
  json m = Bridge::Call(*c, json{{"id", 3}, {"op", "mb"}, {"host", "127.0.0.1"}, {"fn", 3}, {"count", 1}});
  EXPECT_EQ(m.value("code", ""), "not_paired") << m.dump();
  EXPECT_EQ(testsupport::ReadFile(b.dir().file("pairings.json")), before);
  EXPECT_TRUE(std::filesystem::is_directory(b.dir().file("pairings.json.tmp")));
  // The first browser's pairing still works.
  auto first = b.Authed();
  ASSERT_TRUE(first);
}

// ---- a simulator that misbehaves on purpose, and the same device without the fault ----

TEST(FaultTest, SimulatorFaultsReachThePageAsClearErrorsAndTheBridgeRecoversAfterThem) {
  struct Case {
    std::vector<std::string> flags;
    int answeredFirst;  // requests answered before the fault shows
    std::string code, error, logged;
  };
  const Case cases[] = {
      {{"-delay", "700", "-jitter", "50"}, 0, "io", "the PLC did not answer in time", "fault: answer to unit 1 function 3 at 0 delayed"},
      {{"-drop", "100"}, 0, "io", "the PLC did not answer in time", "fault: no answer to unit 1 function 3 at 0 (drop 100%)"},
      {{"-exception", "3:2:4"}, 0, "exception", "the PLC refused the request: device failure",
       "fault: exception 4 for unit 1 function 3 at 0"},
      {{"-garble", "100"}, 0, "io", "answer to the wrong function (35, expected 3)", "garbled (wrong function code)"},
  };
  Bridge b;
  auto c = b.Authed();
  ASSERT_TRUE(c);
  int id = 0;
  for (const auto& f : cases) {
    SCOPED_TRACE(f.flags[0]);
    std::string addr;
    {
      Sim faulty("127.0.0.31:0", f.flags);
      ASSERT_FALSE(faulty.addr().empty());
      addr = faulty.addr();
      for (int i = 0; i < f.answeredFirst; i++) {
        json r = Bridge::Call(*c, ReadRegs(faulty.host(), faulty.port(), ++id, 300));
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
      }
      json r = Bridge::Call(*c, ReadRegs(faulty.host(), faulty.port(), ++id, 300));
      EXPECT_EQ(r.value("ok", true), false) << r.dump();
      EXPECT_EQ(r.value("code", ""), f.code) << r.dump();
      EXPECT_EQ(r.value("error", ""), f.error) << r.dump();
      EXPECT_TRUE(faulty.proc().WaitStderr(f.logged, 2s)) << faulty.proc().Stderr();
      faulty.Kill();
    }
    // The fault stops: the same device without it answers the same session again (one retry
    // covers the connection the bridge still holds to the stopped one).
    Sim good(addr);
    ASSERT_EQ(good.addr(), addr);
    for (int i = 0; i < 3; i++) {
      json r = Bridge::Call(*c, ReadRegs(good.host(), good.port(), ++id, 1000, 1));
      EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }
    good.Kill();
  }
}

// ---- a device that hangs up after its answers ----

// A PLC that closes its connection after each answer (or every second one): the close is in
// before the next request, so that request goes out on a new connection and no read fails,
// without any retry.
TEST(FaultTest, DeviceClosingAfterItsAnswersCostsNoFailedRead) {
  Bridge b;
  auto c = b.Authed();
  ASSERT_TRUE(c);
  int id = 0;
  for (const char* after : {"1", "2"}) {
    SCOPED_TRACE(std::string("-close-after ") + after);
    Sim sim("127.0.0.32:0", {"-close-after", after});
    ASSERT_FALSE(sim.addr().empty());
    for (int i = 0; i < 6; i++) {
      json r = Bridge::Call(*c, ReadRegs(sim.host(), sim.port(), ++id, 1000, 0));
      EXPECT_EQ(r.value("ok", false), true) << "read " << i << ": " << r.dump();
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(sim.proc().WaitStderr(std::string("closed after ") + after + " answers", 2s)) << sim.proc().Stderr();
    sim.Kill();
  }
}

// ---- stopping while a device keeps silent ----

// SIGTERM while exchanges wait for a device that never answers (10 s limit, 5 retries: a
// minute each): the bridge stops at once instead of waiting for them.
TEST(FaultTest, SigtermDuringExchangesWithASilentDeviceExitsAtOnce) {
  auto silent = net::Listener::Listen("127.0.0.27:0");  // accepts and never answers
  ASSERT_TRUE(silent);
  const std::string host = "127.0.0.27", port = std::to_string((*silent)->Port());
  Bridge b;
  auto c = b.Authed();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c->SendText(ReadRegs(host, port, i, 10000, 5).dump()));
  std::this_thread::sleep_for(300ms);  // the requests are out

  auto start = std::chrono::steady_clock::now();
  b.proc().Signal(SIGTERM);
  auto status = b.proc().Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the bridge did not stop";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(b.proc().Stdout().find("stopping"), std::string::npos);
}

}  // namespace

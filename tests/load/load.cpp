// The load test: the real bridge and four simulators on distinct loopback addresses
// (127.0.0.11 to 127.0.0.14), 16 browser sessions with 8 `mb` operations in flight each, for
// a bounded time and a bounded number of requests. Every session stays under its request
// limit (paced at --rate requests per second), so every request must succeed.
//
// Reports replies per second, latency, errors by code, and the bridge's peak resident size
// and open file descriptors at the start and the end; fails (exit 1) on any error, on a
// reply that never came, or when descriptors or memory keep growing.
//
// Usage: cv-load --bridge PATH --sim PATH [--seconds 20] [--sessions 16] [--inflight 8]
//                [--rate 180] [--max-requests 2000000]
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Process;
using testsupport::WsClient;

namespace {

const char* kOrigin = "http://localhost:5173";
const char* kToken = "4c6f61642074657374206f6e6c793a206e6f742061207265616c20746f6b656e";

struct Options {
  std::string bridge, sim;
  double seconds = 20;
  int sessions = 16;
  int inflight = 8;
  double rate = 180;  // per session; the bridge allows 200 per second after a burst of 400
  long maxRequests = 2000000;
};

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"), or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "load: %s\n", why.c_str());
  std::exit(1);
}

// What all sessions share: counts and latencies.
struct Tally {
  std::mutex mu;
  std::map<std::string, long> errors;  // by reply code, or by failure
  std::vector<double> latencyMs;       // a sample of every 16th reply
  std::atomic<long> sent{0}, replies{0};
};

// One session: a sender paced at `rate` that keeps at most `inflight` requests outstanding,
// and a reader that matches replies to requests by id.
class Session {
 public:
  Session(int index, int bridgePort, const std::vector<std::string>& devices, const Options& o, Tally& t)
      : index_(index), devices_(devices), o_(o), t_(t) {
    auto c = WsClient::Connect("127.0.0.1", bridgePort, "/ws", {{"Origin", kOrigin}}, 10s);
    if (!c) Die("cannot open session " + std::to_string(index) + ": " + c.error().message());
    c_ = std::move(*c);
    if (!c_->SendText(std::string(R"({"id":"auth","op":"auth","token":")") + kToken + "\"}")) Die("auth send");
    auto r = c_->ReadText(10s);
    if (!r || r->find("\"authed\":true") == std::string::npos) Die("auth refused: " + (r ? *r : r.error().message()));
  }

  // Sends until `until` (or the budget is spent), then waits for every reply. The session
  // stays open, so it can run again.
  void Run(Clock::time_point until, std::atomic<long>& budget) {
    {
      std::scoped_lock lock(mu_);
      done_ = false;
    }
    std::thread reader([this] { read(); });
    auto next = Clock::now();
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o_.rate));
    long id = 0;
    while (Clock::now() < until && budget.fetch_sub(1) > 0) {
      std::this_thread::sleep_until(next);
      next += gap;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 10s, [this] { return int(sent_.size()) < o_.inflight || broken_; })) {
          note("a reply did not come within 10 s");
          break;
        }
        if (broken_) break;
        sent_[++id] = Clock::now();
      }
      if (!c_->SendText(request(id))) {
        note("send failed");
        break;
      }
      t_.sent++;
    }
    {
      std::unique_lock lock(mu_);
      done_ = true;
      if (!cv_.wait_for(lock, 15s, [this] { return sent_.empty() || broken_; })) {
        note("replies missing at the end");
        c_->Close();  // wakes the reader
      }
    }
    reader.join();
  }

 private:
  // Reads of ten holding registers, reads of coils and writes of one register, spread over
  // the four devices.
  std::string request(long id) const {
    const std::string& dev = devices_[(index_ + id) % devices_.size()];
    size_t colon = dev.rfind(':');
    std::string head = "{\"id\":" + std::to_string(id) + R"(,"op":"mb","host":")" + dev.substr(0, colon) +
                       "\",\"port\":" + dev.substr(colon + 1) + ",\"unit\":1,\"timeout\":2000,";
    switch (id % 4) {
      case 0: return head + R"("fn":1,"addr":0,"count":16})";
      case 1: return head + R"("fn":6,"addr":)" + std::to_string(100 + index_) + ",\"values\":[" + std::to_string(id % 65536) + "]}";
      default: return head + R"("fn":3,"addr":0,"count":10})";
    }
  }

  void read() {
    auto quietSince = Clock::now();
    for (;;) {
      // Short reads, so that the reader notices the end of a run even when the last reply
      // came before the sender said it was done.
      auto r = c_->ReadText(250ms);
      std::unique_lock lock(mu_);
      if (!r && r.error().Is(net::ErrTimeout)) {
        if (done_ && sent_.empty()) return;
        if (Clock::now() - quietSince < 20s) continue;
      }
      quietSince = Clock::now();
      if (!r) {
        if (!(done_ && sent_.empty())) note("read failed: " + r.error().message());
        broken_ = true;
        cv_.notify_all();
        return;
      }
      long id = std::atol(r->c_str() + r->find(':') + 1);  // {"id":N,...
      auto it = sent_.find(id);
      if (it == sent_.end()) {
        note("a reply to no request");
        continue;
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
      sent_.erase(it);
      long n = ++t_.replies;
      if (r->find("\"ok\":true") == std::string::npos) {
        size_t p = r->find("\"code\":\"");
        note(p == std::string::npos ? "bad reply" : r->substr(p + 8, r->find('"', p + 8) - p - 8));
      }
      if (n % 16 == 0) {
        std::scoped_lock g(t_.mu);
        t_.latencyMs.push_back(ms);
      }
      cv_.notify_all();
      if (done_ && sent_.empty()) return;
    }
  }

  void note(const std::string& what) {
    std::scoped_lock g(t_.mu);
    t_.errors[what]++;
  }

  const int index_;
  const std::vector<std::string>& devices_;
  const Options& o_;
  Tally& t_;
  std::unique_ptr<WsClient> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, Clock::time_point> sent_;  // guarded by mu_: requests without a reply yet
  bool done_ = false, broken_ = false;      // guarded by mu_
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--bridge") o.bridge = v;
    else if (k == "--sim") o.sim = v;
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--sessions") o.sessions = std::stoi(v);
    else if (k == "--inflight") o.inflight = std::stoi(v);
    else if (k == "--rate") o.rate = std::stod(v);
    else if (k == "--max-requests") o.maxRequests = std::stol(v);
    else Die("unknown option " + k);
  }
  if (o.bridge.empty() || o.sim.empty()) Die("usage: cv-load --bridge PATH --sim PATH [--seconds N] ...");
  if (o.sessions < 1 || o.sessions > 16 || o.inflight < 1 || o.inflight > 8 || o.rate <= 0 || o.seconds <= 0 ||
      o.seconds > 3600)
    Die("options out of range (sessions 1..16, inflight 1..8, seconds up to 3600)");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // Whatever happens, this program ends by itself.
  std::thread([limit = o.seconds + 120] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    Die("the load test overran its time limit");
  }).detach();

  testsupport::TempDir dir;
  testsupport::SeedPairing(dir.path(), kOrigin, kToken);

  // Four simulators, each on its own loopback address and a port of the system's choosing.
  std::vector<std::unique_ptr<Process>> sims;
  std::vector<std::string> devices;
  for (int i = 11; i <= 14; i++) {
    std::string host = "127.0.0." + std::to_string(i);
    sims.push_back(std::make_unique<Process>(std::vector<std::string>{o.sim, "-addr", host + ":0", "-demo=false"}));
    const std::string marker = "Modbus TCP on ";
    if (!sims.back()->WaitStderr(" (unit", 10s)) Die("simulator on " + host + " did not start: " + sims.back()->Stderr());
    std::string err = sims.back()->Stderr();
    size_t p = err.find(marker) + marker.size();
    devices.push_back(err.substr(p, err.find(' ', p) - p));
  }

  int port = testsupport::FreePort();
  Process bridge({o.bridge, "-dir", dir.path(), "-port", std::to_string(port), "-no-notify"});
  if (!bridge.WaitStdout("is running on", 15s)) Die("the bridge did not start: " + bridge.Stdout() + bridge.Stderr());
  const pid_t pid = bridge.pid();
  int fdIdle = OpenFds(pid);

  Tally t;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < o.sessions; i++) sessions.push_back(std::make_unique<Session>(i, port, devices, o, t));

  // A short warm-up opens the device connections; the start figures are taken after it.
  std::atomic<long> budget{o.maxRequests};
  auto runAll = [&](Clock::time_point until) {
    std::vector<std::thread> th;
    for (auto& s : sessions) th.emplace_back([&, until] { s->Run(until, budget); });
    for (auto& x : th) x.join();
  };
  {
    std::atomic<long> warm{long(o.sessions) * 4};
    std::vector<std::thread> th;
    for (auto& s : sessions) th.emplace_back([&] { s->Run(Clock::now() + 300ms, warm); });
    for (auto& x : th) x.join();
  }
  long sentBefore = t.sent, repliesBefore = t.replies;
  int fdStart = OpenFds(pid);
  long rssStart = StatusKiB(pid, "VmRSS");

  auto t0 = Clock::now();
  runAll(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds)));
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  int fdEnd = OpenFds(pid);  // sessions still open, every reply in
  long rssEnd = StatusKiB(pid, "VmRSS"), hwm = StatusKiB(pid, "VmHWM");
  sessions.clear();

  // Once the sessions are gone, the descriptors go back to the idle count plus the pooled
  // device connections.
  int fdAfter = fdEnd;
  for (int i = 0; i < 50; i++) {
    fdAfter = OpenFds(pid);
    if (fdAfter <= fdIdle + int(devices.size())) break;
    std::this_thread::sleep_for(100ms);
  }
  bool alive = !bridge.Wait(0ms).has_value();
  bridge.Signal(SIGTERM);
  auto status = bridge.Wait(10s);

  long replies = t.replies - repliesBefore, sent = t.sent - sentBefore;
  std::printf("load test: %d sessions x %d in flight, %d devices, %.1f s\n", o.sessions, o.inflight,
              int(devices.size()), elapsed);
  std::printf("  requests sent        %ld\n", sent);
  std::printf("  replies              %ld (%.0f per second)\n", replies, double(replies) / elapsed);
  std::printf("  latency              p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(t.latencyMs, 0.5),
              Percentile(t.latencyMs, 0.99), Percentile(t.latencyMs, 1.0));
  long errors = 0;
  for (auto& [k, n] : t.errors) errors += n;
  std::printf("  errors               %ld\n", errors);
  for (auto& [k, n] : t.errors) std::printf("    %-40s %ld\n", k.c_str(), n);
  std::printf("  bridge VmHWM         %.1f MiB (VmRSS %.1f MiB at start, %.1f MiB at end)\n", double(hwm) / 1024,
              double(rssStart) / 1024, double(rssEnd) / 1024);
  std::printf("  bridge open fds      %d idle, %d at start, %d at end, %d after the sessions closed\n", fdIdle,
              fdStart, fdEnd, fdAfter);
  std::printf("  bridge exit on SIGTERM: %s\n", status ? std::to_string(*status).c_str() : "did not exit");

  bool ok = errors == 0 && alive && replies == sent && status == 0 && fdEnd <= fdStart + 2 &&
            fdAfter <= fdIdle + int(devices.size()) && rssEnd < rssStart * 2 + 64 * 1024;
  std::printf("%s\n", ok ? "load test passed" : "load test FAILED");
  return ok ? 0 : 1;
}

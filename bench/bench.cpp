// The benchmark table: how fast the bridge and the simulator are, as ratios measured side by
// side in one run on 127.0.0.1. Prints one table (figure, value, goal, met or not) and writes it
// as JSON (and as a Markdown table beside it, for the README).
//
// Every round trip and throughput figure is measured by cv-client, a plain blocking client in
// its own process, against four targets reading the same simulator: the simulator directly
// over Modbus TCP, our bridge, the leanest reference bridge (cv-ref-bridge) and the bridge a
// user would write on Node.js (bench/node). The four are interleaved run by run, in an order
// that rotates every round, so that the machine's noise is the same on every side; the three
// bridges are started afresh for every round, so that no side keeps one lucky or unlucky
// placement of its threads for the whole run.
//
// Beside the round trips, the CPU time each bridge process spends per request over the runs
// (user and system time of all its threads, from the process's own clock).
//
// With WINDOWS_BUILD_DIR (a cross-built folder holding corvane-voza.exe and cv-ref-bridge.exe),
// the two .exe files are measured the same way under Wine, against the same simulator, with
// the same client, beside the Linux bridge. The Wine server must be running already (bench/run
// starts it); CV_BENCH_WINDOWS_SKIPPED, when set, is the reason that part is left out, for the
// JSON.
//
// Usage: cv-bench BUILD_DIR OUT_JSON [SECONDS_PER_LOAD_RUN] [ROUNDS] [WINDOWS_BUILD_DIR]
// (with CV_BENCH_ONLY=dashboard, only the rows of the dashboard, printed, nothing written)
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/modbus_peers.h"
#include "tests/support/pairing_seed.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WsClient;

namespace {

const char* kOrigin = "http://localhost:5173";
const char* kToken = "6f1c0de0c0ffee0ddba11cafe0b0e5aa5eedf00d0123456789abcdef01234567";

struct Row {
  std::string figure;
  double value;
  std::string unit;
  std::string goal;  // empty: reported only
  std::optional<bool> met;
  std::string spread;  // for ratios: the lowest and highest single round
};

std::vector<Row> rows;

void Add(std::string figure, double value, std::string unit, std::string goal = "", std::optional<bool> met = {}) {
  std::fprintf(stderr, "  %-66s %12.3f %s\n", figure.c_str(), value, unit.c_str());
  rows.push_back({std::move(figure), value, std::move(unit), std::move(goal), met});
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The middle value; for an even count, the mean of the two middle ones.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Peak resident size of a process, in MiB.
double PeakRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

double FileMiB(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::unique_ptr<WsClient> Session(int port) {
  auto c = WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", kOrigin}});
  if (!c) {
    std::fprintf(stderr, "cannot open a session: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  (*c)->SendText(std::string(R"({"id":0,"op":"auth","token":")") + kToken + "\"}");
  auto r = (*c)->ReadText(5s);
  if (!r || r->find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "auth failed: %s\n", r ? r->c_str() : r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// Time from process start to the port accepting connections, median of `runs`.
double StartupMs(const std::vector<std::string>& argv, int port, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Process p(argv);
    if (!testsupport::WaitForPort(port, 10s)) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    p.Signal(SIGKILL);
    p.Wait(5s);
  }
  return Percentile(ms, 0.5);
}

// What one cv-client run reports.
struct ClientRun {
  int64_t answered = 0;
  double seconds = 0;
  std::vector<double> latUs;
  std::string regs;  // the registers of the latest answer
  double cpuUs = -1;  // CPU time of the target's process per answered request; -1: not measured
  double rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

std::string clientBin;

// Runs cv-client with these arguments and returns its report; ends the benchmark when it fails.
ClientRun RunClient(const std::vector<std::string>& args, const std::string& what) {
  std::vector<std::string> argv{clientBin};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  auto st = p.Wait(120s);
  if (!st || *st != 0) {
    std::fprintf(stderr, "%s: cv-client failed (%s): %s\n", what.c_str(), st ? std::to_string(*st).c_str() : "time-out",
                 p.Stderr().c_str());
    std::exit(1);
  }
  ClientRun r;
  try {
    auto j = nlohmann::json::parse(p.Stdout());
    r.answered = j.at("answered").get<int64_t>();
    r.seconds = j.at("seconds").get<double>();
    r.regs = j.at("regs").get<std::string>();
    for (const auto& v : j.at("lat_ns")) r.latUs.push_back(v.get<double>() / 1000.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: unreadable cv-client report: %s\n", what.c_str(), e.what());
    std::exit(1);
  }
  return r;
}

// One way of reaching the simulator: directly or through one of the bridges.
struct Target {
  std::string key;    // short name in the JSON
  std::string label;  // name in the table
  std::vector<std::string> args;  // cv-client arguments that pick it
  pid_t pid = 0;      // the process whose CPU time is counted; 0: none
};

// CPU time (user and system, every thread, ended ones included) that a process has used so
// far, in microseconds: the kernel's count in nanoseconds. /proc/PID/stat has the same count
// in ticks of 10 ms, coarser than the 10 to 20 ms of CPU that one run takes.
std::optional<double> CpuUs(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// One cv-client run on a target, with the CPU time the target's process spent over it (from
// just before the client starts to just after it has ended) per answered request.
ClientRun RunOn(const Target& t, const std::vector<std::string>& extra, const std::string& what) {
  auto args = t.args;
  args.insert(args.end(), extra.begin(), extra.end());
  const std::optional<double> before = t.pid > 0 ? CpuUs(t.pid) : std::nullopt;
  ClientRun cr = RunClient(args, what);
  const std::optional<double> after = t.pid > 0 ? CpuUs(t.pid) : std::nullopt;
  if (before && after && cr.answered > 0) cr.cpuUs = (*after - *before) / static_cast<double>(cr.answered);
  return cr;
}

// The three loads every target is measured under.
struct Scenario {
  std::string key;
  std::string label;
  std::vector<std::string> args;
};

// Every session of our bridge may send 400 messages at once and then 200 per second, so every
// run stays within a fresh session's first 390 messages (auth takes one): the figures are the
// bridge's own speed, not its rate limit. Every target gets the same runs.
const int kBudget = 390;

// scenario -> target -> one run per round
using Runs = std::map<std::string, std::map<std::string, std::vector<ClientRun>>>;

// The warm-up of freshly started targets: every target connects to the simulator, everything
// is paged in, and Node.js has compiled its hot code, by one untimed run of every load. The
// first run also checks that the target carries back the registers written.
void WarmUp(const std::vector<Target>& targets, const std::vector<Scenario>& scenarios) {
  for (const auto& t : targets) {
    ClientRun cr = RunOn(t, {"-n", "100"}, "warm-up " + t.key);
    if (cr.regs != "101,202,303,404,505,606,707,808,909,1010") {
      std::fprintf(stderr, "%s answers registers %s instead of those written\n", t.label.c_str(), cr.regs.c_str());
      std::exit(1);
    }
    for (const auto& s : scenarios) RunOn(t, s.args, "warm-up " + s.key + " " + t.key);
  }
}

// Round r: every scenario on every target, the order of the targets rotating with r.
void RunRound(const std::vector<Target>& targets, const std::vector<Scenario>& scenarios, int r, Runs& runs) {
  for (const auto& s : scenarios) {
    for (size_t i = 0; i < targets.size(); ++i) {
      const Target& t = targets[(i + static_cast<size_t>(r)) % targets.size()];
      ClientRun cr = RunOn(t, s.args, s.key + " " + t.key);
      const int64_t want = s.key == "sixteen" ? 16 * kBudget : s.key == "one" ? 300 : kBudget;
      if (cr.answered != want) {
        std::fprintf(stderr, "%s %s: %lld of %lld answered\n", s.key.c_str(), t.key.c_str(),
                     static_cast<long long>(cr.answered), static_cast<long long>(want));
        std::exit(1);
      }
      runs[s.key][t.key].push_back(std::move(cr));
    }
  }
}

// A ratio row: the median of the rounds' own ratios x, with its lowest and highest round.
void AddRatio(const std::string& figure, std::vector<double> x, const std::string& goal = "", double limit = 0) {
  std::optional<bool> met;
  const double value = Median(x);
  if (limit > 0) met = value <= limit;
  Add(figure, value, "x", goal, met);
  if (x.empty()) return;
  std::sort(x.begin(), x.end());
  char t[48];
  std::snprintf(t, sizeof t, "%.2f - %.2f", x.front(), x.back());
  rows.back().spread = t;
}

// Per round, a's figure over b's for one scenario: the median round trips with 1 in flight,
// the time per request (b's rate over a's) under the loads.
std::vector<double> RoundRatios(Runs& runs, const std::string& scenario, const std::string& a, const std::string& b) {
  std::vector<double> x;
  const auto& ra = runs[scenario][a];
  const auto& rb = runs[scenario][b];
  for (size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
    x.push_back(scenario == "one" ? Percentile(ra[i].latUs, 0.5) / Percentile(rb[i].latUs, 0.5) : rb[i].rate() / ra[i].rate());
  }
  return x;
}

// The median round trip of all rounds' runs with 1 in flight together, and its 99th percentile.
double PooledLatency(Runs& runs, const std::string& target, double p) {
  std::vector<double> all;
  for (const auto& cr : runs["one"][target]) all.insert(all.end(), cr.latUs.begin(), cr.latUs.end());
  return Percentile(all, p);
}

// The median over the rounds of one figure of a target's runs.
double RoundMedian(Runs& runs, const std::string& scenario, const std::string& target, double (*f)(const ClientRun&)) {
  std::vector<double> v;
  for (const auto& cr : runs[scenario][target]) v.push_back(f(cr));
  return Median(v);
}

}  // namespace


// "A dashboard": three sessions, each watching the same 200 values scattered over 600 holding
// registers (100 of them shared by all three, 100 each its own), once a second, against a
// simulator that takes 5 ms an answer. Measured: the device's requests a second with watches
// and with every page polling every value itself (one mb per value, 8 in flight a page, as fast
// as the device line carries them), the age of changed values at the page, and the bridge's CPU.
namespace dashboard {

int64_t DeviceRequests(int controlPort) {
  std::string r = testsupport::HttpExchange(controlPort, "GET /counters HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  size_t body = r.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  try {
    return nlohmann::json::parse(r.substr(body + 4)).value("requests", int64_t{-1});
  } catch (...) {
    return -1;
  }
}

std::vector<int> PageAddresses(int page) {
  std::vector<int> a;
  for (int i = 0; i < 100; i++) a.push_back(6 * i);                // shared by the three pages
  for (int i = 0; i < 100; i++) a.push_back(6 * i + 2 + page);     // this page's own
  return a;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Run(const std::string& bridgeBin, const std::string& simBin, double secs) {
  std::fprintf(stderr, "a dashboard\n");
  testsupport::TempDir dir;
  testsupport::SeedPairing(dir.path(), kOrigin, kToken);
  const int simPort = testsupport::FreePort(), controlPort = testsupport::FreePort(), bridgePort = testsupport::FreePort();
  Process sim({simBin, "-addr", "127.0.0.1:" + std::to_string(simPort), "-demo=false", "-delay", "5", "-control",
               "127.0.0.1:" + std::to_string(controlPort)});
  Process bridge({bridgeBin, "-dir", dir.path(), "-port", std::to_string(bridgePort), "-no-notify"});
  if (!testsupport::WaitForPort(simPort, 10s) || !testsupport::WaitForPort(controlPort, 10s) ||
      !testsupport::WaitForPort(bridgePort, 10s)) {
    std::fprintf(stderr, "the dashboard's programs did not start\n");
    std::exit(1);
  }
  const std::string target = R"("host":"127.0.0.1","port":)" + std::to_string(simPort) + R"(,"unit":1)";
  const double window = std::max(3.0, secs);

  // ---- with watches ----
  std::mutex mu;
  std::map<int, std::pair<int, int64_t>> written;  // register -> value written last, when (wall ms, when sent)
  std::vector<double> ages;                         // guarded by mu
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::jthread> readers;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int p = 0; p < 3; p++) {
    pages.push_back(Session(bridgePort));
    std::map<int64_t, int> addrOf;  // watch id -> register
    const auto addrs = PageAddresses(p);
    for (size_t i = 0; i < addrs.size(); i++) {
      pages.back()->SendText("{\"id\":" + std::to_string(i) + ",\"op\":\"watch\"," + target +
                             ",\"fn\":3,\"addr\":" + std::to_string(addrs[i]) + ",\"count\":1,\"every\":1000}");
    }
    // The replies come first, then the values (pushed under the session's limit).
    size_t replies = 0;
    while (replies < addrs.size()) {
      auto m = pages.back()->ReadText(10s);
      if (!m) {
        std::fprintf(stderr, "dashboard: no reply to a watch\n");
        std::exit(1);
      }
      auto j = nlohmann::json::parse(*m);
      if (j.contains("event")) continue;
      if (j.value("ok", false) != true) {
        std::fprintf(stderr, "dashboard: %s\n", m->c_str());
        std::exit(1);
      }
      addrOf[j["result"]["watch"].get<int64_t>()] = addrs[j["id"].get<size_t>()];
      replies++;
    }
    readers.emplace_back([&, c = pages.back().get(), addrOf] {
      while (!stop) {
        auto m = c->ReadText(200ms);
        if (!m) continue;
        const int64_t seen = NowMs();
        auto j = nlohmann::json::parse(*m, nullptr, false);
        if (!j.is_object() || j.value("event", "") != "values") continue;
        auto it = addrOf.find(j["watch"].get<int64_t>());
        if (it == addrOf.end() || !measuring) continue;
        std::scoped_lock lock(mu);
        auto w = written.find(it->second);
        if (w != written.end() && j["regs"][0] == w->second.first) ages.push_back(static_cast<double>(seen - w->second.second));
      }
    });
  }
  // Everyone's first values are in (200 a page, under the push limit), then the line settles.
  std::this_thread::sleep_for(6s);

  // A fourth session changes a register every 100 ms, through the bridge as a page would.
  auto writer = Session(bridgePort);
  int64_t writes = 0;
  const int64_t before = DeviceRequests(controlPort);
  const std::optional<double> cpuBefore = CpuUs(bridge.pid());
  measuring = true;
  const auto t0 = std::chrono::steady_clock::now();
  int value = 1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(window)) {
    const int reg = (value % 2 == 0) ? 6 * (value % 100) : 6 * (value % 100) + 2 + value % 3;
    {
      std::scoped_lock lock(mu);
      written[reg] = {value, NowMs()};
    }
    writer->SendText("{\"id\":" + std::to_string(value) + ",\"op\":\"mb\"," + target + ",\"fn\":6,\"addr\":" +
                     std::to_string(reg) + ",\"values\":[" + std::to_string(value) + "]}");
    (void)writer->ReadText(5s);
    writes++;
    value++;
    std::this_thread::sleep_for(100ms);
  }
  // The last changes may still be on their way: one more interval for them.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int64_t after = DeviceRequests(controlPort);
  const std::optional<double> cpuAfter = CpuUs(bridge.pid());
  std::this_thread::sleep_for(1200ms);
  measuring = false;
  const double watchRate = static_cast<double>(after - before - writes) / elapsed;
  double cpuShare = -1;
  if (cpuBefore && cpuAfter) cpuShare = (*cpuAfter - *cpuBefore) / (elapsed * 1e6) * 100;
  std::vector<double> agesCopy;
  {
    std::scoped_lock lock(mu);
    agesCopy = ages;
  }
  stop = true;
  readers.clear();
  pages.clear();
  writer.reset();
  std::this_thread::sleep_for(500ms);  // the watches end with their sessions

  // ---- every page polling every value itself ----
  std::atomic<int64_t> answered{0};
  std::atomic<bool> polling{true};
  const int64_t pollBefore = DeviceRequests(controlPort);
  const auto p0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> pollers;
    for (int p = 0; p < 3; p++) {
      pollers.emplace_back([&, p] {
        auto c = Session(bridgePort);
        const auto addrs = PageAddresses(p);
        size_t next = 0;
        int inFlight = 0;
        int64_t id = 0;
        while (polling || inFlight > 0) {
          while (polling && inFlight < 8) {
            c->SendText("{\"id\":" + std::to_string(++id) + ",\"op\":\"mb\"," + target + ",\"fn\":3,\"addr\":" +
                        std::to_string(addrs[next]) + ",\"count\":1}");
            next = (next + 1) % addrs.size();
            inFlight++;
          }
          if (!c->ReadText(5s)) break;
          inFlight--;
          answered++;
          // Within the session's budget of 200 messages a second (each page polls as fast as
          // the device line lets it, which is slower).
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    polling = false;
  }
  const double pollElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
  const int64_t pollAfter = DeviceRequests(controlPort);
  const double pollRate = static_cast<double>(pollAfter - pollBefore) / pollElapsed;

  Add("dashboard: device requests a second, watches (3 pages x 200 values, every 1 s)", watchRate, "req/s");
  Add("dashboard: device requests a second, every page polling every value", pollRate, "req/s");
  Add("dashboard: watches / polling, device requests a second", watchRate / pollRate, "x");
  // Polling cannot refresh the dashboard once a second: the device line carries ~200 requests a
  // second at 5 ms each, and a refresh takes 600. Per refresh of the three pages:
  const double pollRefreshes = static_cast<double>(answered.load()) / pollElapsed / 600.0;
  const double perRefresh = watchRate / (pollRate / pollRefreshes);
  Add("dashboard: polling, refreshes of the three pages a second", pollRefreshes, "/s");
  Add("dashboard: watches / polling, device requests per refresh", perRefresh, "x", "<= 0.02", perRefresh <= 0.02);
  const double p99 = Percentile(agesCopy, 0.99);
  Add("dashboard: age of a changed value at the page, 99th percentile (" + std::to_string(agesCopy.size()) + " seen)",
      p99, "ms", "<= 1010", !agesCopy.empty() && p99 <= 1010);
  Add("dashboard: age of a changed value at the page, median", Percentile(agesCopy, 0.5), "ms");
  Add("dashboard: bridge CPU with the dashboard running", cpuShare, "% of a core", "< 1", cpuShare >= 0 && cpuShare < 1);
}

}  // namespace dashboard

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cv-bench BUILD_DIR OUT_JSON [SECONDS] [ROUNDS] [WINDOWS_BUILD_DIR]\n");
    return 2;
  }
  std::string build = argv[1];
  std::string out = argv[2];
  double secs = argc > 3 ? std::stod(argv[3]) : 3.0;
  int rounds = argc > 4 ? std::stoi(argv[4]) : 20;
  const std::string winBuild = argc > 5 ? argv[5] : "";
  std::string bridgeBin = build + "/cmd/corvane-voza/corvane-voza";
  std::string simBin = build + "/cmd/cvl-sim/cvl-sim";
  std::string refBin = build + "/bench/cv-ref-bridge";
  clientBin = build + "/bench/cv-client";
  // The Node.js bridge sits in the source tree beside this program's sources.
  std::string nodeScript = std::string(CV_SOURCE_DIR) + "/bench/node/bridge.js";

  // CV_BENCH_ONLY=dashboard: only the dashboard's rows (a minute instead of the whole table).
  if (const char* only = std::getenv("CV_BENCH_ONLY"); only != nullptr && std::string(only) == "dashboard") {
    dashboard::Run(bridgeBin, simBin, secs);
    return 0;
  }

  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  const std::string loadBefore = LoadAverage();

  testsupport::TempDir dir;
  testsupport::SeedPairing(dir.path(), kOrigin, kToken);
  int simPort = testsupport::FreePort();
  int bridgePort = testsupport::FreePort();

  std::fprintf(stderr, "start-up\n");
  Add("bridge start-up to accepting", StartupMs({bridgeBin, "-dir", dir.path(), "-port", std::to_string(bridgePort), "-no-notify"}, bridgePort, 5), "ms");
  Add("cvl-sim start-up to accepting", StartupMs({simBin, "-addr", "127.0.0.1:" + std::to_string(simPort)}, simPort, 5), "ms");

  Process sim({simBin, "-addr", "127.0.0.1:" + std::to_string(simPort), "-demo=false"});
  Process bridge({bridgeBin, "-dir", dir.path(), "-port", std::to_string(bridgePort), "-no-notify"});
  // The programs are started by path, not looked up: find node on the PATH here.
  std::string nodeBin = "/usr/bin/node";
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      struct stat st {};
      if (!d.empty() && ::stat((d + "/node").c_str(), &st) == 0) {
        nodeBin = d + "/node";
        break;
      }
    }
  }
  for (int port : {simPort, bridgePort}) {
    if (!testsupport::WaitForPort(port, 10s)) {
      std::fprintf(stderr, "a program did not start (port %d)\n", port);
      return 1;
    }
  }
  std::this_thread::sleep_for(300ms);
  double bridgeIdle = PeakRSS(bridge.pid());

  const std::string simAddr = "127.0.0.1:" + std::to_string(simPort);
  auto ws = [&](int port) {
    return std::vector<std::string>{"ws", "-addr", "127.0.0.1:" + std::to_string(port), "-device", simAddr};
  };
  std::vector<Scenario> scenarios = {
      {"one", "1 in flight", {"-n", "300"}},
      {"eight", "8 in flight on one session", {"-n", std::to_string(kBudget), "-inflight", "8"}},
      {"sixteen", "16 sessions, 1 in flight each", {"-n", std::to_string(kBudget), "-conns", "16"}},
  };

  // Known register values, written through the bridge, so that every target is seen to carry
  // the same answer back.
  {
    auto s = Session(bridgePort);
    s->SendText(R"({"id":1,"op":"mb","host":"127.0.0.1","port":)" + std::to_string(simPort) +
                R"(,"unit":1,"fn":16,"addr":0,"values":[101,202,303,404,505,606,707,808,909,1010]})");
    auto r = s->ReadText(5s);
    if (!r || r->find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "cannot write the simulator's registers: %s\n", r ? r->c_str() : r.error().message().c_str());
      return 1;
    }
  }

  // Every round starts the three bridges afresh, each with a warm-up run: where the machine
  // happens to place one process's threads changes its figures by a tenth or more for as long
  // as it runs, so a single process of each would make every figure a draw of that lottery.
  // A fresh set each round makes the medians below medians over as many placements.
  struct RoundPrograms {
    testsupport::TempDir dir;
    std::unique_ptr<Process> bridge, ref, node;
    std::vector<Target> targets;
  };
  auto startRound = [&]() -> std::unique_ptr<RoundPrograms> {
    auto rp = std::make_unique<RoundPrograms>();
    testsupport::SeedPairing(rp->dir.path(), kOrigin, kToken);
    const int bp = testsupport::FreePort(), rfp = testsupport::FreePort(), np = testsupport::FreePort();
    rp->bridge = std::make_unique<Process>(std::vector<std::string>{bridgeBin, "-dir", rp->dir.path(), "-port", std::to_string(bp), "-no-notify"});
    rp->ref = std::make_unique<Process>(std::vector<std::string>{refBin, std::to_string(rfp)});
    rp->node = std::make_unique<Process>(std::vector<std::string>{nodeBin, nodeScript, std::to_string(np)});
    for (int port : {bp, rfp, np}) {
      if (!testsupport::WaitForPort(port, 10s)) {
        std::fprintf(stderr, "a program did not start (port %d)\nnode: %s\n", port, rp->node->Stderr().c_str());
        std::exit(1);
      }
    }
    rp->targets = {
        {"direct", "direct Modbus TCP", {"modbus", "-addr", simAddr}},
        {"bridge", "bridge", ws(bp), rp->bridge->pid()},
        {"ref", "reference bridge", ws(rfp), rp->ref->pid()},
        {"node", "Node.js bridge", ws(np), rp->node->pid()},
    };
    rp->targets[1].args.insert(rp->targets[1].args.end(), {"-token", kToken, "-origin", kOrigin});
    WarmUp(rp->targets, scenarios);
    return rp;
  };

  // The interleaved rounds: every scenario, every target, the order of the targets rotating.
  std::fprintf(stderr, "round trips and throughput, %d interleaved rounds\n", rounds);
  Runs runs;
  std::vector<Target> targets;  // the keys and labels (the same every round)
  double bridgePeak16 = 0;
  for (int r = 0; r < rounds; ++r) {
    auto rp = startRound();
    targets = rp->targets;
    RunRound(rp->targets, scenarios, r, runs);
    bridgePeak16 = std::max(bridgePeak16, PeakRSS(rp->bridge->pid()));
  }

  // Summaries: one request in flight by the round trips of all rounds together; the loads by
  // the median of the rounds' rates.
  std::map<std::string, double> med1, p99, rate8, rate16;
  for (const auto& t : targets) {
    med1[t.key] = PooledLatency(runs, t.key, 0.5);
    p99[t.key] = PooledLatency(runs, t.key, 0.99);
    std::vector<double> r8, r16;
    for (const auto& cr : runs["eight"][t.key]) r8.push_back(cr.rate());
    for (const auto& cr : runs["sixteen"][t.key]) r16.push_back(cr.rate());
    rate8[t.key] = Percentile(r8, 0.5);
    rate16[t.key] = Percentile(r16, 0.5);
  }
  for (const auto& t : targets) Add(t.label + " round trip, 1 in flight, median", med1[t.key], "us");
  for (const auto& t : targets) Add(t.label + " round trip, 1 in flight, 99th percentile", p99[t.key], "us");
  for (const auto& t : targets) Add(t.label + ", 8 in flight on one session", rate8[t.key], "req/s");
  for (const auto& t : targets) Add(t.label + ", 16 sessions with 1 in flight each", rate16[t.key], "req/s");
  // CPU time per request: the median over the rounds of each run's CPU time over its requests.
  auto cpu = [](const ClientRun& cr) { return cr.cpuUs; };
  for (const auto& s : scenarios) {
    for (const auto& t : targets) {
      if (t.pid > 0) Add(t.label + " CPU time per request, " + s.label, RoundMedian(runs, s.key, t.key, cpu), "us");
    }
  }

  // Ratios of the bridge to each reference: round trip over round trip, and for the loads the
  // time per request (the reference's rate over the bridge's). Below 1.0 the bridge is faster.
  // Each ratio is the median of the rounds' own ratios, each from two runs made minutes apart
  // at most: the machine speeds up and slows down over a whole run, and a ratio of figures
  // pooled over all rounds would let that drift in wherever it falls differently on the sides.
  // Against the reference bridge, the CPU time per request too, round by round alike.
  struct Versus {
    std::string key, label, goal;
    double limit;  // 0: reported only
  };
  for (const Versus& v : {Versus{"ref", "reference bridge", "<= 1.0", 1.0}, Versus{"node", "Node.js bridge", "<= 0.5", 0.5},
                          Versus{"direct", "direct", "", 0}}) {
    const std::string name = "bridge / " + v.label + ", ";
    AddRatio(name + "round trip, 1 in flight, median", RoundRatios(runs, "one", "bridge", v.key), v.goal, v.limit);
    AddRatio(name + "time per request, 8 in flight on one session", RoundRatios(runs, "eight", "bridge", v.key), v.goal, v.limit);
    AddRatio(name + "time per request, 16 sessions", RoundRatios(runs, "sixteen", "bridge", v.key), v.goal, v.limit);
    if (v.key != "ref") continue;
    for (const auto& s : scenarios) {
      std::vector<double> x;
      const auto& b = runs[s.key]["bridge"];
      const auto& o = runs[s.key]["ref"];
      for (size_t i = 0; i < b.size() && i < o.size(); ++i) {
        if (b[i].cpuUs >= 0 && o[i].cpuUs > 0) x.push_back(b[i].cpuUs / o[i].cpuUs);
      }
      AddRatio(name + "CPU time per request, " + s.label, x, "<= 1.0", 1.0);
    }
  }
  Add("bridge / reference bridge, round trip, 1 in flight, 99th percentile", p99["bridge"] / p99["ref"], "x");
  Add("bridge resident size with 16 sessions (peak)", bridgePeak16, "MiB", "<= 12", bridgePeak16 <= 12);
  Add("bridge resident size idle (peak)", bridgeIdle, "MiB", "<= 6", bridgeIdle <= 6);

  // The simulator against libmodbus's server under the same load, alternating halves.
  std::fprintf(stderr, "simulator versus libmodbus\n");
  {
    int lmPort = testsupport::FreePort();
    bench::LibmodbusServer lm("127.0.0.1", lmPort);
    if (!lm.ok()) {
      std::fprintf(stderr, "libmodbus server did not start\n");
      return 1;
    }
    const std::string lmAddr = "127.0.0.1:" + std::to_string(lmPort);
    const std::string half = std::to_string(secs / 2);
    for (int conns : {1, 4, 16}) {
      double ours = 0, theirs = 0;
      for (int i = 0; i < 2; ++i) {
        for (const std::string* a : i == 0 ? std::vector{&simAddr, &lmAddr} : std::vector{&lmAddr, &simAddr}) {
          ClientRun cr = RunClient({"modbus", "-addr", *a, "-seconds", half, "-conns", std::to_string(conns), "-count", "125"},
                                   "simulator load");
          (a == &simAddr ? ours : theirs) += cr.rate() / 2;
        }
      }
      std::string goal = conns == 1 ? ">= 1.0" : conns == 16 ? ">= 1.5" : "";
      std::optional<bool> met;
      if (conns == 1) met = ours / theirs >= 1.0;
      if (conns == 16) met = ours / theirs >= 1.5;
      Add("cvl-sim / libmodbus server, " + std::to_string(conns) + " connection(s), 125 registers", ours / theirs, "x", goal, met);
    }
  }
  Add("cvl-sim resident size (peak, after load)", PeakRSS(sim.pid()), "MiB", "<= 4", PeakRSS(sim.pid()) <= 4);

  // A /22 scan of loopback with the simulator answering on three addresses.
  std::fprintf(stderr, "scan\n");
  {
    int scanPort = testsupport::FreePort();
    std::vector<std::unique_ptr<Process>> sims;
    for (const char* host : {"127.0.1.10", "127.0.2.20", "127.0.3.30"}) {
      sims.push_back(std::make_unique<Process>(std::vector<std::string>{simBin, "-addr", std::string(host) + ":" + std::to_string(scanPort)}));
      testsupport::WaitForPort(scanPort, 10s, host);
    }
    auto s = Session(bridgePort);
    auto t0 = std::chrono::steady_clock::now();
    s->SendText(R"({"id":"scan","op":"scan","cidr":"127.0.0.0/22","port":)" + std::to_string(scanPort) + "}");
    auto r = s->ReadText(60s);
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int found = 0;
    if (r) {
      try {
        auto j = nlohmann::json::parse(*r);
        if (j["ok"] == true && j["result"]["devices"].is_array()) found = static_cast<int>(j["result"]["devices"].size());
      } catch (...) {
      }
    }
    if (found != 3) std::fprintf(stderr, "scan found %d devices: %s\n", found, r ? r->c_str() : "no reply");
    Add("/22 loopback scan, 3 devices answering", el, "s", "< 1", el < 1.0 && found == 3);
  }

  // Requests in flight to one slow device: the bridge's line to a simulator that takes 10 ms
  // an answer, with 1, 4 and 8 requests out at once (the page asks with `inflight`). Each
  // level has a simulator of its own, since a device line keeps the highest number asked;
  // the levels take turns over three rounds, and each figure is the median of its rounds.
  std::fprintf(stderr, "requests in flight to a device with a 10 ms delay\n");
  {
    const std::vector<int> levels = {1, 4, 8};
    std::vector<std::unique_ptr<Process>> slow;
    std::vector<std::string> slowAddr;
    for (size_t i = 0; i < levels.size(); ++i) {
      const int p = testsupport::FreePort();
      slowAddr.push_back("127.0.0.1:" + std::to_string(p));
      slow.push_back(std::make_unique<Process>(std::vector<std::string>{simBin, "-addr", slowAddr.back(), "-demo=false", "-delay", "10"}));
      if (!testsupport::WaitForPort(p, 10s)) {
        std::fprintf(stderr, "a slow simulator did not start (port %d)\n", p);
        return 1;
      }
    }
    std::map<int, std::vector<double>> rate;
    for (int r = 0; r < 3; ++r) {
      for (size_t i = 0; i < levels.size(); ++i) {
        const int k = levels[(i + static_cast<size_t>(r)) % levels.size()];
        const size_t at = static_cast<size_t>(std::find(levels.begin(), levels.end(), k) - levels.begin());
        // About half a second each: 45 requests a level of in flight (within a session's budget).
        const std::string n = std::to_string(45 * k);
        ClientRun cr = RunClient({"ws", "-addr", "127.0.0.1:" + std::to_string(bridgePort), "-device", slowAddr[at],
                                  "-token", kToken, "-origin", kOrigin, "-n", n, "-inflight", std::to_string(k),
                                  "-device-inflight", std::to_string(k), "-count", "1"},
                                 "in flight " + std::to_string(k));
        if (cr.answered != 45 * k) {
          std::fprintf(stderr, "in flight %d: %lld of %d answered\n", k, static_cast<long long>(cr.answered), 45 * k);
          return 1;
        }
        rate[k].push_back(cr.rate());
      }
    }
    for (int k : levels) Add("bridge to cvl-sim -delay 10, " + std::to_string(k) + " in flight", Median(rate[k]), "req/s");
    std::vector<double> x4, x8;
    for (size_t r = 0; r < 3; ++r) {
      x4.push_back(rate[4][r] / rate[1][r]);
      x8.push_back(rate[8][r] / rate[1][r]);
    }
    AddRatio("bridge to cvl-sim -delay 10, requests/s at 4 in flight / at 1", x4);
    AddRatio("bridge to cvl-sim -delay 10, requests/s at 8 in flight / at 1", x8);
    rows.back().goal = ">= 6";
    rows.back().met = rows.back().value >= 6;
  }
  dashboard::Run(bridgeBin, simBin, secs);

  Add("corvane-voza binary size", FileMiB(bridgeBin), "MiB");
  Add("cvl-sim binary size", FileMiB(simBin), "MiB");

  // The Windows build under Wine: corvane-voza.exe and cv-ref-bridge.exe, started afresh every
  // round beside a fresh Linux bridge, the three measured in turn as above with the same client
  // against the same simulator. Reported without a goal: how the Windows path compares with
  // the lean program on the same layer, and how much of its round trip Wine adds.
  Runs winRuns;
  std::string windowsNote;  // why the Windows part is missing or incomplete; empty when it ran
  if (winBuild.empty()) {
    const char* why = std::getenv("CV_BENCH_WINDOWS_SKIPPED");
    windowsNote = std::string("skipped: ") + (why != nullptr && *why != 0 ? why : "no Windows build given");
  } else {
    std::fprintf(stderr, "the Windows build under Wine, %d interleaved rounds\n", rounds);
    const auto winStart = std::chrono::steady_clock::now();
    const std::string bridgeExe = winBuild + "/cmd/corvane-voza/corvane-voza.exe";
    const std::string refExe = winBuild + "/bench/cv-ref-bridge.exe";
    // The settings folder as the .exe names it: Wine's drive Z: is the Linux root.
    auto windowsPath = [](std::string p) {
      std::replace(p.begin(), p.end(), '/', '\\');
      return "Z:" + p;
    };
    for (int r = 0; r < rounds && windowsNote.empty(); ++r) {
      testsupport::TempDir exeDir, linuxDir;
      testsupport::SeedPairing(exeDir.path(), kOrigin, kToken);
      testsupport::SeedPairing(linuxDir.path(), kOrigin, kToken);
      const int bp = testsupport::FreePort(), rfp = testsupport::FreePort(), lp = testsupport::FreePort();
      Process bexe({"wine", bridgeExe, "-dir", windowsPath(exeDir.path()), "-port", std::to_string(bp), "-no-notify"});
      Process rexe({"wine", refExe, std::to_string(rfp)});
      Process blin({bridgeBin, "-dir", linuxDir.path(), "-port", std::to_string(lp), "-no-notify"});
      for (auto [port, p, name] : {std::tuple{bp, &bexe, "corvane-voza.exe"}, {rfp, &rexe, "cv-ref-bridge.exe"}, {lp, &blin, "corvane-voza"}}) {
        if (windowsNote.empty() && !testsupport::WaitForPort(port, 30s)) {
          windowsNote = std::string("failed: ") + name + " did not start: " + p->Stderr();
        }
      }
      if (!windowsNote.empty()) break;
      std::vector<Target> wt = {
          {"bridge_exe", "bridge.exe under Wine", ws(bp)},
          {"ref_exe", "reference bridge.exe under Wine", ws(rfp)},
          {"bridge", "bridge", ws(lp)},
      };
      for (int i : {0, 2}) wt[i].args.insert(wt[i].args.end(), {"-token", kToken, "-origin", kOrigin});
      WarmUp(wt, scenarios);
      RunRound(wt, scenarios, r, winRuns);
    }
    std::fprintf(stderr, "  (%.0f s)\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - winStart).count());
  }
  if (windowsNote.empty()) {
    for (const char* t : {"bridge_exe", "ref_exe", "bridge"}) {
      const std::string label = std::string(t) == "bridge_exe" ? "bridge.exe under Wine"
                                : std::string(t) == "ref_exe" ? "reference bridge.exe under Wine"
                                                              : "bridge beside them";
      Add(label + " round trip, 1 in flight, median", PooledLatency(winRuns, t, 0.5), "us");
    }
    auto rate = [](const ClientRun& cr) { return cr.rate(); };
    for (const char* t : {"bridge_exe", "ref_exe"}) {
      const std::string label = std::string(t) == "bridge_exe" ? "bridge.exe under Wine" : "reference bridge.exe under Wine";
      Add(label + ", 8 in flight on one session", RoundMedian(winRuns, "eight", t, rate), "req/s");
      Add(label + ", 16 sessions with 1 in flight each", RoundMedian(winRuns, "sixteen", t, rate), "req/s");
    }
    const std::string name = "bridge.exe / reference bridge.exe under Wine, ";
    AddRatio(name + "round trip, 1 in flight, median", RoundRatios(winRuns, "one", "bridge_exe", "ref_exe"));
    AddRatio(name + "time per request, 8 in flight on one session", RoundRatios(winRuns, "eight", "bridge_exe", "ref_exe"));
    AddRatio(name + "time per request, 16 sessions", RoundRatios(winRuns, "sixteen", "bridge_exe", "ref_exe"));
    AddRatio("bridge.exe under Wine / bridge, round trip, 1 in flight, median (Wine's share)",
             RoundRatios(winRuns, "one", "bridge_exe", "bridge"));
  }
  const std::string loadAfter = LoadAverage();

  // The table, its JSON and its Markdown.
  std::printf("\nbenchmark of %s, %d rounds, load average %s before and %s after\n", date, rounds,
              loadBefore.c_str(), loadAfter.c_str());
  std::printf("%-72s %16s  %-8s %-8s %s\n", "figure", "value", "goal", "met", "single rounds");
  nlohmann::ordered_json j;
  j["date"] = date;
  j["rounds"] = rounds;
  j["load_average"] = {{"before", loadBefore}, {"after", loadAfter}};
  j["windows"] = windowsNote.empty() ? "measured under Wine" : windowsNote;
  j["rows"] = nlohmann::ordered_json::array();
  std::ostringstream md;
  md << "| Figure | Value | Single rounds | Goal |\n|---|---|---|---|\n";
  for (const auto& r : rows) {
    char v[40];
    std::snprintf(v, sizeof v, "%.3f %s", r.value, r.unit.c_str());
    const char* met = !r.met ? "" : *r.met ? "met" : "NOT MET";
    std::printf("%-72s %16s  %-8s %-8s %s\n", r.figure.c_str(), v, r.goal.c_str(), met, r.spread.c_str());
    nlohmann::ordered_json row = {{"figure", r.figure}, {"value", r.value}, {"unit", r.unit}, {"goal", r.goal}};
    row["met"] = r.met ? nlohmann::ordered_json(*r.met) : nlohmann::ordered_json(nullptr);
    if (!r.spread.empty()) row["single_rounds"] = r.spread;
    j["rows"].push_back(row);
    md << "| " << r.figure << " | " << v << " | " << r.spread << " | " << r.goal << (r.met && !*r.met ? " (not met)" : "") << " |\n";
  }
  // Each round's figures too, to show how much they move.
  for (const auto& [s, byTarget] : runs) {
    for (const auto& [t, list] : byTarget) {
      auto& a = j["rounds_detail"][s][t];
      for (const auto& cr : list) {
        a.push_back(s == "one" ? Percentile(cr.latUs, 0.5) : cr.rate());
      }
    }
  }
  j["rounds_detail"]["unit"] = "one: median round trip in us per round; eight, sixteen: req/s per round";
  for (const auto& [s, byTarget] : runs) {
    for (const auto& [t, list] : byTarget) {
      for (const auto& cr : list) {
        if (cr.cpuUs >= 0) j["cpu_rounds_detail"][s][t].push_back(cr.cpuUs);
      }
    }
  }
  j["cpu_rounds_detail"]["unit"] = "CPU time of the target's process per request in us, per round";
  for (const auto& [s, byTarget] : winRuns) {
    for (const auto& [t, list] : byTarget) {
      for (const auto& cr : list) j["windows_rounds_detail"][s][t].push_back(s == "one" ? Percentile(cr.latUs, 0.5) : cr.rate());
    }
  }
  if (!winRuns.empty()) j["windows_rounds_detail"]["unit"] = j["rounds_detail"]["unit"];
  std::ofstream(out) << j.dump(2) << "\n";
  std::string mdPath = out.substr(0, out.rfind('.')) + ".md";
  std::ofstream(mdPath) << "Run of " << date << " (" << rounds << " interleaved rounds; load average " << loadBefore
                        << " before, " << loadAfter << " after):\n\n"
                        << md.str() << (windowsNote.empty() ? "" : "\nThe Windows build under Wine: " + windowsNote + "\n");
  std::printf("\nwritten to %s and %s\n", out.c_str(), mdPath.c_str());
  if (!windowsNote.empty()) std::printf("the Windows build under Wine: %s\n", windowsNote.c_str());
  return windowsNote.rfind("failed", 0) == 0 ? 1 : 0;
}

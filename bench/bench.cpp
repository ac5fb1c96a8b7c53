// The benchmark table: how fast the bridge and the simulator are, as ratios measured side by
// side in one run on 127.0.0.1. Prints one table (figure, value, goal, met or not) and writes
// it as JSON. Usage: cv-bench BUILD_DIR OUT_JSON [SECONDS_PER_LOAD_RUN]
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench/lean_ws.h"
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
  std::string goal;            // empty: reported only
  std::optional<bool> met;
};

std::vector<Row> rows;

void Add(std::string figure, double value, std::string unit, std::string goal = "", std::optional<bool> met = {}) {
  std::fprintf(stderr, "  %-58s %10.3f %s\n", figure.c_str(), value, unit.c_str());
  rows.push_back({std::move(figure), value, std::move(unit), std::move(goal), met});
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Peak and current resident size of a process, in MiB.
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

std::string ReadReq(int id, int simPort) {
  return "{\"id\":" + std::to_string(id) + R"(,"op":"mb","host":"127.0.0.1","port":)" + std::to_string(simPort) +
         R"(,"unit":1,"fn":3,"addr":0,"count":10})";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cv-bench BUILD_DIR OUT_JSON [SECONDS]\n");
    return 2;
  }
  std::string build = argv[1];
  std::string out = argv[2];
  double secs = argc > 3 ? std::stod(argv[3]) : 3.0;
  std::string bridgeBin = build + "/cmd/corvane-voza/corvane-voza";
  std::string simBin = build + "/cmd/cvl-sim/cvl-sim";

  testsupport::TempDir dir;
  testsupport::SeedPairing(dir.path(), kOrigin, kToken);
  int simPort = testsupport::FreePort();
  int bridgePort = testsupport::FreePort();

  std::fprintf(stderr, "start-up\n");
  Add("bridge start-up to accepting", StartupMs({bridgeBin, "-dir", dir.path(), "-port", std::to_string(bridgePort), "-no-notify"}, bridgePort, 5), "ms");
  Add("cvl-sim start-up to accepting", StartupMs({simBin, "-addr", "127.0.0.1:" + std::to_string(simPort)}, simPort, 5), "ms");

  Process sim({simBin, "-addr", "127.0.0.1:" + std::to_string(simPort), "-demo=false"});
  Process bridge({bridgeBin, "-dir", dir.path(), "-port", std::to_string(bridgePort), "-no-notify"});
  if (!testsupport::WaitForPort(simPort, 10s) || !testsupport::WaitForPort(bridgePort, 10s)) {
    std::fprintf(stderr, "the programs did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  double bridgeIdle = PeakRSS(bridge.pid());

  // Every session may send 400 messages at once and then 200 per second, so each measured run
  // below stays within a fresh session's first 390 messages (auth takes one): the figures are
  // the bridge's own speed, not its rate limit.
  const int kBudget = 390;

  // Round trips with one request in flight: direct, then through the bridge, interleaved in
  // blocks so that both see the same machine.
  std::fprintf(stderr, "round trips\n");
  bench::DirectClient direct("127.0.0.1", simPort);
  std::vector<double> dT, bT;
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < 300; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!direct.ReadHolding(0, 10)) return 1;
      dT.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    auto ws = Session(bridgePort);
    bench::LeanWs lean(ws->conn().fd());
    std::string reply;
    for (int i = 0; i < 300; ++i) {
      std::string req = ReadReq(i + 1, simPort);
      auto t0 = std::chrono::steady_clock::now();
      if (!lean.SendText(req) || !lean.ReadText(&reply) || reply.find("\"regs\"") == std::string::npos) {
        std::fprintf(stderr, "bridge read failed: %s\n", reply.c_str());
        return 1;
      }
      bT.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  double dMed = Percentile(dT, 0.5), bMed = Percentile(bT, 0.5);
  double dP99 = Percentile(dT, 0.99), bP99 = Percentile(bT, 0.99);
  Add("direct Modbus TCP round trip, median", dMed, "us");
  Add("bridge mb round trip, median", bMed, "us");
  Add("bridge / direct round trip, median", bMed / dMed, "x", "<= 2.2", bMed / dMed <= 2.2);
  Add("bridge / direct round trip, 99th percentile", bP99 / dP99, "x");

  // Throughput: direct sequential versus 8 in flight on one session (median of 10 sessions).
  std::fprintf(stderr, "throughput\n");
  double directRate = bench::LoadRate("127.0.0.1", simPort, 1, 10, secs);
  std::vector<double> rates8;
  for (int run = 0; run < 10; ++run) {
    auto ws = Session(bridgePort);
    bench::LeanWs lean(ws->conn().fd());
    std::string reply;
    int sent = 0, got = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (; sent < 8; ++sent) lean.SendText(ReadReq(sent + 1, simPort));
    while (got < kBudget) {
      if (!lean.ReadText(&reply) || reply.find("\"regs\"") == std::string::npos) {
        std::fprintf(stderr, "bridge read failed: %s\n", reply.c_str());
        return 1;
      }
      ++got;
      if (sent < kBudget) lean.SendText(ReadReq(++sent, simPort));
    }
    rates8.push_back(got / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double rate8 = Percentile(rates8, 0.5);
  Add("direct sequential reads per second", directRate, "req/s");
  Add("bridge, 8 in flight on one session, per second", rate8, "req/s");
  Add("bridge 8-in-flight / direct sequential throughput", rate8 / directRate, "x", ">= 0.9", rate8 / directRate >= 0.9);
  {
    std::vector<std::unique_ptr<WsClient>> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(Session(bridgePort));
    std::atomic<int64_t> total{0};
    std::vector<std::thread> ts;
    auto t0 = std::chrono::steady_clock::now();
    for (auto& s : sessions) {
      ts.emplace_back([&, c = s.get()] {
        bench::LeanWs lean(c->conn().fd());
        std::string reply;
        int n = 0;
        for (int i = 0; i < kBudget; ++i) {
          if (!lean.SendText(ReadReq(i + 1, simPort)) || !lean.ReadText(&reply)) break;
          if (reply.find("\"regs\"") == std::string::npos) break;
          ++n;
        }
        total += n;
      });
    }
    for (auto& t : ts) t.join();
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Add("bridge, 16 sessions with 1 in flight each, per second", static_cast<double>(total) / el, "req/s");
    if (total != 16 * kBudget) std::fprintf(stderr, "16 sessions: %lld of %d reads answered\n", static_cast<long long>(total.load()), 16 * kBudget);
    Add("bridge resident size with 16 sessions (peak)", PeakRSS(bridge.pid()), "MiB", "<= 12", PeakRSS(bridge.pid()) <= 12);
  }
  Add("bridge resident size idle (peak)", bridgeIdle, "MiB", "<= 6", bridgeIdle <= 6);

  // The simulator against libmodbus's server under the same load.
  std::fprintf(stderr, "simulator versus libmodbus\n");
  {
    int lmPort = testsupport::FreePort();
    bench::LibmodbusServer lm("127.0.0.1", lmPort);
    if (!lm.ok()) {
      std::fprintf(stderr, "libmodbus server did not start\n");
      return 1;
    }
    for (int conns : {1, 4, 16}) {
      double ours = bench::LoadRate("127.0.0.1", simPort, conns, 125, secs);
      double theirs = bench::LoadRate("127.0.0.1", lmPort, conns, 125, secs);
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
    auto ws = Session(bridgePort);
    auto t0 = std::chrono::steady_clock::now();
    ws->SendText(R"({"id":"scan","op":"scan","cidr":"127.0.0.0/22","port":)" + std::to_string(scanPort) + "}");
    auto r = ws->ReadText(60s);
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

  Add("corvane-voza binary size", FileMiB(bridgeBin), "MiB");
  Add("cvl-sim binary size", FileMiB(simBin), "MiB");

  // The table.
  std::printf("\n%-60s %12s  %-8s %s\n", "figure", "value", "goal", "met");
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    char v[32];
    std::snprintf(v, sizeof v, "%.3f %s", r.value, r.unit.c_str());
    std::printf("%-60s %12s  %-8s %s\n", r.figure.c_str(), v, r.goal.c_str(), !r.met ? "" : *r.met ? "met" : "NOT MET");
    nlohmann::ordered_json row = {{"figure", r.figure}, {"value", r.value}, {"unit", r.unit}, {"goal", r.goal}};
    row["met"] = r.met ? nlohmann::ordered_json(*r.met) : nlohmann::ordered_json(nullptr);
    j.push_back(row);
  }
  std::ofstream(out) << j.dump(2) << "\n";
  std::printf("\nwritten to %s\n", out.c_str());
  return 0;
}

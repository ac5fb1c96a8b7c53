// cvl-sim: a Modbus device simulator that stands in for a PLC. It serves an in-memory device
// over Modbus TCP (or Modbus RTU on a serial line) and, unless told otherwise, keeps a few of
// its values changing, so the bridge and the web application can be tried without hardware.
// A register map gives it starting values and several units; faults make it misbehave on
// purpose; -save keeps its tables across restarts. Runs until it is interrupted or
// terminated, and then ends with status 0 (after saving, with -save).
#include <atomic>
#include <chrono>
#include <random>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/logger.h"
#include "base/text.h"
#include "cmd/cvl-sim/sim_control.h"
#include "cmd/cvl-sim/sim_faults.h"
#include "cmd/cvl-sim/sim_map.h"
#include "cmd/cvl-sim/sim_stop.h"
#include "modbus/device.h"
#include "modbus/rtu_device.h"
#include "modbus/serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

bool supportedSpeed(int64_t baud) {
  for (int s : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    if (s == baud) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, mapFile, rtuPort, rtuTCPAddr, parity, exceptionText, saveFile, controlAddr;
  int64_t unit = 0, baud = 0, delay = 0, jitter = 0, drop = 0, closeAfter = 0, garble = 0;
  bool demo = true, showVersion = false, logTraffic = false;
  base::FlagSet flags("cvl-sim");
  flags.String(&addr, "addr", "0.0.0.0:5020", "listen address");
  flags.Int(&unit, "unit", 0, "answer only this unit id (0 = any)");
  flags.Bool(&demo, "demo", true, "change some values over time");
  flags.String(&mapFile, "map", "", "register map (a JSON file): starting values, units, identification, faults");
  flags.String(&rtuPort, "rtu", "", "serve Modbus RTU on this serial port instead of Modbus TCP");
  flags.String(&rtuTCPAddr, "rtu-over-tcp", "",
               "serve Modbus RTU frames over TCP on this address (as a serial device server does) instead of Modbus TCP");
  flags.Int(&baud, "baud", 19200, "line speed for -rtu");
  flags.String(&parity, "parity", "none", "parity for -rtu: none, even or odd");
  flags.Int(&delay, "delay", 0, "delay every answer this many milliseconds");
  flags.Int(&jitter, "jitter", 0, "vary each delay by up to this many milliseconds either way");
  flags.Int(&drop, "drop", 0, "leave this percentage of requests without an answer");
  flags.String(&exceptionText, "exception", "",
               "answer exception CODE to function FN at address ADDR (FN:ADDR:CODE, several separated by commas)");
  flags.Int(&closeAfter, "close-after", 0, "close each connection after this many answers (Modbus TCP)");
  flags.Int(&garble, "garble", 0, "garble this percentage of answers (RTU: a wrong checksum)");
  flags.String(&saveFile, "save", "", "read the tables from this file at start and write them back on stop");
  flags.String(&controlAddr, "control", "",
               "serve the control interface (HTTP and JSON) on this loopback address, for example 127.0.0.1:5021");
  flags.Bool(&logTraffic, "log", false, "log every request and its answer in hex");
  flags.Bool(&showVersion, "version", false, "print the version");

  const std::string usage = "Usage of cvl-sim:\n" + flags.Defaults() + sim::ControlUsage();
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::ParseResult::Ok:
      break;
    case base::FlagSet::ParseResult::Help:  // asked for: standard output
      std::fputs(usage.c_str(), stdout);
      return 0;
    case base::FlagSet::ParseResult::Error:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), usage.c_str());
      return 2;
  }
  // Parsing stops at the first argument that is not a flag: anything there would silently
  // drop the flags after it.
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "unexpected argument %s: cvl-sim takes flags only (a map is given with -map FILE)\n%s",
                 base::Quote(flags.Args().front()).c_str(), usage.c_str());
    return 2;
  }

  if (showVersion) {
    std::printf("cvl-sim (Corvane Voza) %s\n", CV_VERSION);
    return 0;
  }

  // Values that parse but make no sense end the program like a value that does not parse.
  auto badValue = [&](const std::string& flag, const std::string& value, const std::string& why) {
    std::fprintf(stderr, "invalid value %s for flag -%s: %s\n%s", base::Quote(value).c_str(), flag.c_str(), why.c_str(),
                 usage.c_str());
    return 2;
  };
  if (unit < 0 || unit > 255) return badValue("unit", std::to_string(unit), "use a unit id 0..255 (0 = any)");
  if (!supportedSpeed(baud)) {
    return badValue("baud", std::to_string(baud), "use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400");
  }
  if (parity != "none" && parity != "even" && parity != "odd") return badValue("parity", parity, "use none, even or odd");
  if (delay < 0 || delay > 600000) return badValue("delay", std::to_string(delay), "use 0..600000");
  if (jitter < 0 || jitter > 600000) return badValue("jitter", std::to_string(jitter), "use 0..600000");
  if (drop < 0 || drop > 100) return badValue("drop", std::to_string(drop), "use a percentage 0..100");
  if (garble < 0 || garble > 100) return badValue("garble", std::to_string(garble), "use a percentage 0..100");
  if (closeAfter < 0 || closeAfter > 1000000000) return badValue("close-after", std::to_string(closeAfter), "use 0 or more");
  std::vector<modbus::FaultSettings::Exception> exceptions;
  if (!exceptionText.empty()) {
    std::string why;
    if (!modbus::ParseExceptionFaults(exceptionText, &exceptions, &why)) return badValue("exception", exceptionText, why);
  }
  if (!rtuPort.empty() && !rtuTCPAddr.empty()) {
    std::fprintf(stderr, "-rtu and -rtu-over-tcp cannot be used together: choose the serial line or TCP\n%s",
                 usage.c_str());
    return 2;
  }
  // RTU framing either way: the faults and the unsupported -close-after are those of a line.
  const bool rtu = !rtuPort.empty() || !rtuTCPAddr.empty();

  auto log = base::Logger::ToStderr();
  auto dev = modbus::NewServer(static_cast<uint8_t>(unit & 0xFF));

  modbus::FaultSettings faults;
  sim::Mover mover(std::random_device{}());
  if (!mapFile.empty()) {
    auto m = sim::LoadMap(mapFile);
    if (!m) {
      log->Log(m.error().message());
      return 2;
    }
    if (unit != 0 && !m->units.empty() && m->units.count(static_cast<uint8_t>(unit)) == 0) {
      std::string ids;
      for (const auto& [id, _] : m->units) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      return badValue("unit", std::to_string(unit), fmt::format("the map has units {} only", ids));
    }
    sim::ApplyMap(*m, *dev);
    sim::AddMotions(*m, *dev, mover);
    if (m->faults) faults = *m->faults;
    // A map keeps its own values unless it asks for the demo.
    if (!m->demo || !*m->demo) demo = false;
  }
  if (!saveFile.empty()) {
    if (auto ok = sim::CheckSavePath(saveFile, mapFile); !ok) {
      log->Log(ok.error().message());
      return 2;
    }
  }
  if (!saveFile.empty() && std::filesystem::exists(saveFile)) {
    auto saved = sim::LoadMap(saveFile);
    if (!saved) {
      log->Log(saved.error().message());
      return 2;
    }
    sim::ApplySaved(*saved, *dev);
  }
  // The command line wins over the map for every fault it names.
  if (delay > 0) faults.delayMs = static_cast<int>(delay);
  if (jitter > 0) faults.jitterMs = static_cast<int>(jitter);
  if (drop > 0) faults.dropPercent = static_cast<int>(drop);
  if (garble > 0) faults.garblePercent = static_cast<int>(garble);
  if (closeAfter > 0) faults.closeAfter = static_cast<int>(closeAfter);
  faults.exceptions.insert(faults.exceptions.end(), exceptions.begin(), exceptions.end());
  if (rtu && faults.closeAfter > 0) {
    log->Log(rtuPort.empty() ? "-close-after needs Modbus TCP: it is not offered with -rtu-over-tcp"
                             : "-close-after needs Modbus TCP: a serial line has no connection to close");
    return 2;
  }
  if (faults != modbus::FaultSettings{}) {
    dev->Faults = std::make_shared<modbus::FaultInjector>(
        faults, [log](std::string_view line) { log->Log(line); }, rtu ? "wrong checksum" : "wrong function code");
  }
  dev->Log = [log](std::string_view line) { log->Log(line); };
  auto traffic = std::make_shared<sim::TrafficRing>();
  if (logTraffic || !controlAddr.empty()) {
    dev->Traffic = [log, traffic, logTraffic](const modbus::Server::Exchange& e) {
      const std::string line = sim::FormatExchange(e);
      if (logTraffic) log->Log(line);
      traffic->Add(base::Logger::Prefix() + line);
    };
  }

  // A stop request ends the program in order, with status 0, at the next tick (after saving,
  // with -save).
  sim::CatchStopRequests();

  // The demo is a few moving values of its own, on every device.
  if (demo) {
    for (const sim::Motion& m : sim::DemoMotions()) {
      if (dev->Units.empty()) mover.Add(dev.get(), m);
      for (auto& [id, tables] : dev->Units) mover.Add(tables.get(), m);
    }
  }
  mover.TickLocked(0);  // nobody is served yet

  std::unique_ptr<modbus::SerialLine> line;
  std::jthread rtuThread;
  std::atomic<bool> lineDone{false};
  std::string lineError;  // written by the RTU thread before lineDone
  std::unique_ptr<modbus::RTUOverTCPServer> rtuTCP;
  if (!rtuTCPAddr.empty()) {
    rtuTCP = std::make_unique<modbus::RTUOverTCPServer>(*dev);
    auto where = rtuTCP->Listen(rtuTCPAddr);
    if (!where) {
      log->Log(where.error().message());
      return 1;
    }
    log->Logf("Corvane Zera rizudavad: Modbus RTU over TCP on {} (unit {}, 0 = any)", *where, unit);
  } else if (rtu) {
    const modbus::Parity par = parity == "even" ? modbus::Parity::Even
                               : parity == "odd" ? modbus::Parity::Odd
                                                 : modbus::Parity::None;
    auto opened = modbus::OpenSerialLine(rtuPort, static_cast<int>(baud), par);
    if (!opened) {
      log->Log(opened.error().message());
      return 1;
    }
    line = std::move(*opened);
    log->Logf("Corvane Zera rizudavad: Modbus RTU on {} at {} baud, 8{}1 (unit {}, 0 = any)", rtuPort, baud,
              static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0]))), unit);
    rtuThread = std::jthread([&, b = static_cast<int>(baud)](std::stop_token st) {
      auto r = modbus::ServeRTU(*dev, *line, b, st, rtuPort);
      if (!r) lineError = r.error().message();
      lineDone = true;
    });
  } else {
    auto where = dev->Listen(addr);
    if (!where) {
      log->Log(where.error().message());
      return 1;
    }
    log->Logf("Corvane Zera rizudavad: Modbus TCP on {} (unit {}, 0 = any)", *where, unit);
  }
  if (!dev->Units.empty()) {
    std::string ids;
    for (const auto& [id, _] : dev->Units) {
      if (dev->TablesFor(id) != nullptr) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    log->Logf("{} {} answer{}; other unit ids get no answer", ids.find(',') == std::string::npos ? "unit" : "units", ids,
              ids.find(',') == std::string::npos ? "s" : "");
  }
  if (dev->Faults.load()) log->Log("faults: " + sim::FaultSummary(faults, rtu));
  if (!controlAddr.empty()) {
    // Lives as long as the process: its connection threads may be answering until the end.
    auto* control = new sim::Control(*dev, *traffic, [&dev, log, rtu](const modbus::FaultSettings& f) {
      return sim::ReplaceFaults(*dev, f, rtu, log);
    });
    auto where = control->Listen(controlAddr);
    if (!where) {
      log->Log(where.error().message());
      return 1;
    }
    log->Logf("control interface on http://{}/", *where);
  }

  // Every 100 ms on a fixed schedule from the start, so late wake-ups do not add up.
  const auto start = Clock::now();
  constexpr auto kTick = std::chrono::milliseconds(100);
  for (int64_t n = 1;; n++) {
    std::this_thread::sleep_until(start + n * kTick);
    const bool stopped = sim::StopRequested();
    if (stopped || lineDone) {
      int status = 0;
      if (lineDone && !stopped) {
        log->Log(lineError.empty() ? "the serial line closed" : lineError);
        status = 1;
      }
      if (rtuThread.joinable()) {
        rtuThread.request_stop();
        rtuThread.join();
      }
      if (rtuTCP) rtuTCP->Close();
      if (!saveFile.empty()) {
        if (auto s = sim::SaveTables(*dev, saveFile); !s) {
          log->Log(s.error().message());
          return 1;
        }
        log->Logf("tables saved to {}", saveFile);
      }
      return status;
    }
    if (mover.empty()) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const double t = static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
    dev->Lock();
    mover.TickLocked(t);
    dev->Unlock();
  }
}

// cvl-sim: a Modbus TCP device simulator that stands in for a PLC. It serves one in-memory
// device and, unless told otherwise, keeps a few of its values changing, so the bridge and the
// web application can be tried without hardware. Runs until the process is ended from outside.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/logger.h"
#include "modbus/device.h"

namespace {

using Clock = std::chrono::steady_clock;

// One demo step at `t` seconds after the start. Requires the device's lock.
void demoTickLocked(modbus::Server& dev, double t) {
  dev.Coils[0] = static_cast<uint8_t>(static_cast<int64_t>(std::trunc(t)) % 2);
  dev.Holding[0] = static_cast<uint16_t>(dev.Holding[0] + 1);
  const float v = static_cast<float>(50.0 + 25.0 * std::sin(t * 0.5));
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  dev.Holding[2] = static_cast<uint16_t>(bits >> 16);
  dev.Holding[3] = static_cast<uint16_t>(bits);
  dev.Discrete[0] = dev.Coils[0];
  dev.Input[0] = dev.Holding[0];
}

// Every 100 ms on a fixed schedule from `start`, so late wake-ups do not add up.
[[noreturn]] void demoLoop(modbus::Server& dev, Clock::time_point start) {
  constexpr auto kTick = std::chrono::milliseconds(100);
  for (int64_t n = 1;; n++) {
    std::this_thread::sleep_until(start + n * kTick);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const double t = static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
    dev.Lock();
    demoTickLocked(dev, t);
    dev.Unlock();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  int64_t unit = 0;
  bool demo = true;
  base::FlagSet flags("cvl-sim");
  flags.String(&addr, "addr", "0.0.0.0:5020", "listen address");
  flags.Int(&unit, "unit", 0, "answer only this unit id (0 = any)");
  flags.Bool(&demo, "demo", true, "change some values over time");

  const std::string usage = "Usage of cvl-sim:\n" + flags.Defaults();
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::ParseResult::Ok:
      break;
    case base::FlagSet::ParseResult::Help:
      std::fputs(usage.c_str(), stderr);
      return 0;
    case base::FlagSet::ParseResult::Error:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), usage.c_str());
      return 2;
  }

  auto log = base::Logger::ToStderr();
  auto dev = modbus::NewServer(static_cast<uint8_t>(unit & 0xFF));
  auto where = dev->Listen(addr);
  if (!where) {
    log->Log(where.error().message());
    return 1;
  }
  log->Logf("Corvane Zera rizudavad: Modbus TCP on {} (unit {}, 0 = any)", *where, unit);

  if (!demo) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  demoLoop(*dev, Clock::now());
}

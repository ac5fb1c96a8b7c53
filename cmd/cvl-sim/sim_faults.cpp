/*
 * Describes fault settings in one line and swaps the fault injector of a running device.
 * ReplaceFaults refuses what the line type cannot do, then stores either null or a newly built
 * injector, and logs the result.
 */
#include "cmd/cvl-sim/sim_faults.h"

#include <fmt/format.h>

namespace sim {

std::string FaultSummary(const modbus::FaultSettings& f, bool rtu) {
  std::vector<std::string> parts;
  // Jitter alone still prints a delay: "answers delayed 0 ms (plus or minus 50 ms)".
  if (f.delayMs > 0 || f.jitterMs > 0) {
    parts.push_back(f.jitterMs > 0 ? fmt::format("answers delayed {} ms (plus or minus {} ms)", f.delayMs, f.jitterMs)
                                   : fmt::format("answers delayed {} ms", f.delayMs));
  }
  if (f.dropPercent > 0) parts.push_back(fmt::format("no answer to {}% of requests", f.dropPercent));
  for (const auto& e : f.exceptions) parts.push_back(fmt::format("exception {} for function {} at {}", e.code, e.fn, e.addr));
  if (f.closeAfter > 0) parts.push_back(fmt::format("each connection closed after {} answers", f.closeAfter));
  if (f.garblePercent > 0) {
    parts.push_back(fmt::format("{}% of answers garbled ({})", f.garblePercent, rtu ? "wrong checksum" : "wrong function code"));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}


base::Result<std::string> ReplaceFaults(modbus::Server& dev, const modbus::FaultSettings& f, bool rtu,
                                        std::shared_ptr<base::Logger> log) {
  // Checked before anything is stored, so a refusal leaves the old faults working.
  if (rtu && f.closeAfter > 0) return base::Err("close_after needs Modbus TCP: a serial line has no connection to close");
  if (f == modbus::FaultSettings{}) {
    dev.Faults.store(nullptr);
    log->Log("faults cleared");
    return std::string("none");
  }
  // The new injector is complete before it is stored. Its callback holds its own reference to the
  // logger, so the logger lives as long as the injector.
  dev.Faults = std::make_shared<modbus::FaultInjector>(
      f, [log](std::string_view line) { log->Log(line); }, rtu ? "wrong checksum" : "wrong function code");
  std::string summary = FaultSummary(f, rtu);
  log->Log("faults: " + summary);
  return summary;
}

}  // namespace sim

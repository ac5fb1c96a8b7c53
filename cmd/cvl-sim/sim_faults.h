// The faults of a running simulator: their one-line summary for the log, and their
// replacement while requests are being answered. Any thread may call these.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "modbus/device.h"
#include "modbus/device_faults.h"

namespace sim {

// "answers delayed 200 ms, no answer to 5% of requests"; `rtu` says how a garbled answer looks.
std::string FaultSummary(const modbus::FaultSettings& f, bool rtu);

// Makes `f` the faults of `dev` from its next request on (none, when `f` is empty) and logs
// the change; returns the summary ("none" when cleared), or why they cannot apply.
base::Result<std::string> ReplaceFaults(modbus::Server& dev, const modbus::FaultSettings& f, bool rtu,
                                        std::shared_ptr<base::Logger> log);

}  // namespace sim

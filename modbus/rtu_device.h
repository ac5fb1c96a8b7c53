// The device side of Modbus RTU: a Server's devices answering on a serial line, as a PLC on
// an RS-485 bus does. Only the simulator (and tests) use it.
#pragma once

#include <stop_token>

#include "base/error.h"
#include "modbus/device.h"
#include "modbus/rtu.h"

namespace modbus {

// How long a line at `baud` must stay quiet to end a frame: 3.5 character times (11 bits a
// character), and a fixed 1.75 ms above 19200 baud.
net::Duration FrameGap(int baud);

// Answers requests on `line` from the devices of `dev` (Units, Unit filter, Faults as over
// TCP) until `stop` is requested (checked at least every 100 ms) or the line fails; returns
// the line's error then. A request ends when its function's length has arrived or the line
// has been quiet for FrameGap; a frame with a wrong checksum or for a unit id we do not answer
// is ignored, as a device on a shared bus does; unit id 0 (broadcast) carries writes to every
// device and is never answered. A garbled answer carries a wrong checksum. `port` names the
// line in the traffic the server reports.
base::Result<> ServeRTU(Server& dev, SerialPort& line, int baud, std::stop_token stop, std::string_view port = "");

}  // namespace modbus

// An open serial line with the settings Modbus RTU uses (the speed, 8 data bits, the parity,
// 1 stop bit), for both sides of a line: the bridge's RTU client and the simulator's RTU
// device. The system's own port API sits behind OpenSerialLine (termios on POSIX, the Win32
// communications API on Windows).
//
// Threads: one reader and one writer may use a line at the same time; Close may come from any
// thread while a read or write waits, and wakes it (that call then fails).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "modbus/rtu.h"

namespace modbus {

enum class Parity { None, Even, Odd };

// What RTUClient needs of a port, plus the modem control lines.
class SerialLine : public SerialPort {
 public:
  virtual base::Result<> SetDTR(bool on) = 0;
  virtual base::Result<> SetRTS(bool on) = 0;
};

// Opens the port `name` (a device path such as "/dev/ttyUSB0" or a pty on POSIX, "COM3" on
// Windows) for this program alone. `baud` must be one of 1200, 2400, 4800, 9600, 19200,
// 38400, 57600, 115200, 230400. Errors carry the system's own words ("open COM3: access is
// denied"); a port that another program holds gives an error that IsPortBusy recognises, and
// a port that is not there (any more) one that IsPortGone recognises.
base::Result<std::unique_ptr<SerialLine>> OpenSerialLine(const std::string& name, int baud, Parity parity);

// The detail of the error OpenSerialLine gives when another program holds the port.
struct PortBusy {};
inline bool IsPortBusy(const base::Error& e) { return e.As<PortBusy>() != nullptr; }

// The detail of a Read or Write error (or of an opening's) that says the device itself has
// gone: a USB adapter pulled out, the other end of a pty closed. The open line is of no more
// use; the port may come back under the same name, and only a new opening reaches it. A read
// that times out and a line closed by Close are not this.
struct PortGone {};
inline bool IsPortGone(const base::Error& e) { return e.As<PortGone>() != nullptr; }

}  // namespace modbus

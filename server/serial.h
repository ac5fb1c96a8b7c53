// The serial port pool: one open port and one RTUClient per port name, opened with checked
// line settings, reopened for other settings, closed when idle for more than 120 seconds,
// dropped on request and all closed when the bridge stops. Also lists the computer's ports.
// Any thread may call it; mu_ guards the map and is never held during an exchange.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "modbus/rtu.h"
#include "net/conn.h"

namespace server {

enum class Parity { None, Even, Odd };

// An open serial port as the pool needs it: what RTUClient needs, plus the control lines.
class OpenPort : public modbus::SerialPort {
 public:
  virtual base::Result<> SetDTR(bool on) = 0;
  virtual base::Result<> SetRTS(bool on) = 0;
};

// How ports are found and opened (the production one: libserialport listing plus the paths in
// CORVANE_VOZA_SERIAL_PORTS; POSIX termios opening). Tests pass their own.
class PortProvider {
 public:
  virtual ~PortProvider() = default;
  virtual base::Result<std::vector<std::string>> List() = 0;
  // 8 data bits, 1 stop bit, the speed and parity.
  virtual base::Result<std::unique_ptr<OpenPort>> Open(const std::string& name, int baud, Parity parity) = 0;
};
std::shared_ptr<PortProvider> SystemPortProvider();

class serialPool {
 public:
  explicit serialPool(std::shared_ptr<PortProvider> provider);
  ~serialPool();  // stops the reaper, closes every port

  base::Result<std::vector<std::string>> listSerial();
  base::Result<std::shared_ptr<modbus::RTUClient>> get(const std::string& name, int64_t baud, const std::string& parity);
  base::Result<modbus::Bytes> raw(const std::string& name, int64_t baud, std::span<const uint8_t> frame,
                                  net::Duration timeout, bool boot);
  void drop(const std::string& name);
  void closeAll();

  // ... the serial module completes this class (serialConn, conn, the reaper, clock hooks).
};

std::unique_ptr<serialPool> newSerialPool();

}  // namespace server

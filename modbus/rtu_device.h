// The device side of Modbus RTU: a Server's devices answering on a serial line, as a PLC on
// an RS-485 bus does. Only the simulator (and tests) use it.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "modbus/device.h"
#include "modbus/rtu.h"
#include "net/conn.h"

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

namespace modbus {

// The device side of Modbus RTU over TCP, as a serial device server in "RTU over TCP" mode
// offers it: RTU frames (unit, PDU, CRC) with no MBAP header, each TCP connection a line of
// its own served by ServeRTU on a thread of its own (at most kMaxConns at once; more are
// closed at once). Any thread may call Listen (once) and Close; the destructor closes.
class RTUOverTCPServer {
 public:
  static constexpr size_t kMaxConns = 32;
  explicit RTUOverTCPServer(Server& dev);
  ~RTUOverTCPServer();
  RTUOverTCPServer(const RTUOverTCPServer&) = delete;
  RTUOverTCPServer& operator=(const RTUOverTCPServer&) = delete;

  // Listens on "host:port" and starts accepting; returns the address the listener reports.
  base::Result<std::string> Listen(std::string_view addr);
  // Stops listening, ends every connection and waits for their threads.
  void Close();

 private:
  struct conn;
  void acceptLoop(std::stop_token stop);

  Server& dev_;
  std::unique_ptr<net::Listener> ln_;
  std::mutex mu_;
  std::list<std::shared_ptr<conn>> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace modbus

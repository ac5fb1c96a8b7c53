// The simulator's control interface: a small HTTP server on a loopback address that reads and
// writes any table of any unit while the simulator runs (input registers and discrete inputs
// included), reports the counters and the last exchanges, and replaces the faults. JSON in
// and out; every refusal is a 4xx answer {"error": "sentence"}.
//
//   GET  /units/UNIT/TABLE/ADDR?count=N   {"values":[...]}   TABLE: coils, discrete, input, holding
//   PUT  /units/UNIT/TABLE/ADDR           {"values":[...]}   written from ADDR on
//   GET  /counters                        requests by function, exceptions sent, faults applied
//   GET  /log?last=N                      {"lines":[...]}: the last exchanges, oldest first
//   PUT  /faults                          the members of a map's "faults"; {} clears them
//
// Only requests addressed to a loopback name (Host 127.0.0.1, localhost or [::1]) are served,
// so that a web page cannot reach it through a name of its own that points here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/cvl-sim/sim_traffic.h"
#include "modbus/device.h"
#include "modbus/device_faults.h"

namespace sim {

// What the program's usage text says of the interface.
const char* ControlUsage();

// One request to the interface, as the handler needs it.
struct ControlRequest {
  std::string method;  // "GET", "PUT", ...
  std::string path;    // the target without its query: "/units/1/holding/0"
  std::string query;   // after "?", empty when none
  std::string host;    // the Host header
  std::string body;
};

// The answer: a status and a JSON body; Allow set on a 405.
struct ControlAnswer {
  int status = 200;
  std::string allow;
  std::string body;
};

// Serves the interface for one device on the device's own loop (modbus::Server::Context), each
// connection a Beast HTTP/1.1 state machine on its own strand. It serves until the device
// closes, which stops that loop; destroy it only after that (the simulator keeps it for the
// life of the process). The device, the ring and the callback must outlive it; the callback
// runs on the loop's thread.
class Control {
 public:
  // Called with new fault settings; returns their summary for the answer ("none" when clear),
  // or why they cannot apply here.
  using SetFaults = std::function<base::Result<std::string>(const modbus::FaultSettings&)>;

  Control(modbus::Server& dev, TrafficRing& traffic, SetFaults setFaults);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Listens on `addr` (a loopback address and port) and starts serving; returns the address
  // it listens on. A host that is not a loopback address is refused. Call at most once.
  base::Result<std::string> Listen(const std::string& addr);

  // The answer to one request, without a socket (the tests' way in as well as the server's).
  ControlAnswer Handle(const ControlRequest& r);

 private:
  struct serving;  // the acceptor (sim_control.cpp)
  // Loop thread. Takes the next connection, and so on until the loop stops.
  void accept();

  modbus::Server& dev_;
  TrafficRing& traffic_;
  const SetFaults setFaults_;
  std::unique_ptr<serving> srv_;
};

}  // namespace sim

// The simulator's traffic log: each request and its answer on one line, in hex, with the
// transport, the peer, the unit, the function and how long the answer took; and the last of
// those lines kept for the control interface. Any thread may call these.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/device.h"

namespace sim {

// "tcp 127.0.0.1:40123 unit 1 function 3: 00 01 00 00 00 06 01 03 00 00 00 01 -> 00 01 00 00
// 00 05 01 03 02 00 2a (0.1 ms)"; a request left without an answer ends "-> no answer".
std::string FormatExchange(const modbus::Server::Exchange& e);

// The last lines, oldest first; at most kKeep of them.
class TrafficRing {
 public:
  static constexpr size_t kKeep = 1000;
  void Add(std::string line);
  // The newest n lines (all of them when fewer), oldest first.
  std::vector<std::string> Last(size_t n);

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

}  // namespace sim

// Modbus peers for the benchmarks: a minimal blocking Modbus TCP client over one socket (the
// physical reference for a direct round trip), and a Modbus TCP server written with
// libmodbus's own API (the reference for the simulator's throughput).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// One blocking connection with no-delay, sending read-holding-registers requests.
class DirectClient {
 public:
  DirectClient(const std::string& host, int port);
  ~DirectClient();
  bool ok() const { return fd_ >= 0; }
  // One read of `count` holding registers from `addr`; false on any failure.
  bool ReadHolding(uint16_t addr, uint16_t count);

 private:
  int fd_ = -1;
  uint16_t tid_ = 0;
  std::vector<uint8_t> buf_;
};

// A libmodbus TCP server on host:port serving every connection from one select loop, the way
// libmodbus's own multi-client example does.
class LibmodbusServer {
 public:
  LibmodbusServer(const std::string& host, int port);
  ~LibmodbusServer();
  bool ok() const { return listening_; }

 private:
  void loop();
  std::string host_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

// Requests per second that `connections` direct clients achieve together, each reading
// `count` holding registers in a loop for `seconds`.
double LoadRate(const std::string& host, int port, int connections, uint16_t count, double seconds);

}  // namespace bench

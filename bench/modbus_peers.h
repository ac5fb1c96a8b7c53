// A Modbus TCP server written with libmodbus's own API: the reference for the simulator's
// throughput in the benchmarks. (The clients of the benchmarks are cv-client, in its own process.)
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace bench {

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

}  // namespace bench

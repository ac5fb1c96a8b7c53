// libmodbus's own Modbus TCP server (a peer nobody here wrote) on 127.0.0.1 and a port the
// system chooses, answering from a mapping with modbus_reply on a thread of its own: one client
// connection at a time, its requests one after the other as they arrive. Every value starts
// at 0; a test sets or reads the mapping's tables while no request is in flight.
#pragma once

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class LibmodbusTCPServer {
 public:
  // The sizes of the four tables: coils, discrete inputs, holding and input registers.
  explicit LibmodbusTCPServer(int bits = 100, int inputBits = 100, int registers = 100, int inputRegisters = 100) {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map = modbus_mapping_new(bits, inputBits, registers, inputRegisters);
    listen_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (listen_ >= 0 && getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
    addr = "127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LibmodbusTCPServer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
    modbus_mapping_free(map);
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  LibmodbusTCPServer(const LibmodbusTCPServer&) = delete;
  LibmodbusTCPServer& operator=(const LibmodbusTCPServer&) = delete;

  int port = 0;      // 0: the server could not listen
  std::string addr;  // "127.0.0.1:PORT"
  modbus_mapping_t* map = nullptr;

 private:
  void loop() {
    int conn = -1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_ && listen_ >= 0) {
      const int fd = conn >= 0 ? conn : listen_;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(fd, &rd);
      timeval tv{0, 50'000};
      if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      if (conn < 0) {
        conn = modbus_tcp_accept(ctx_, &listen_);
        continue;
      }
      const int rc = modbus_receive(ctx_, q);
      if (rc > 0) {
        modbus_reply(ctx_, q, rc, map);
      } else if (rc < 0) {
        ::close(conn);
        conn = -1;
      }
    }
    if (conn >= 0) ::close(conn);
  }

  modbus_t* ctx_ = nullptr;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace testsupport

/*
 * Runs a libmodbus server on a thread of its own. The constructor starts the loop and waits until
 * it listens, for about a second at most (200 waits of 5 ms). The loop serves the connections with
 * one context and one register mapping, so they share the same data. The destructor raises the
 * stop flag, which the loop sees after at most one 100 ms select, and joins the thread.
 */
#include "bench/modbus_peers.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace bench {

LibmodbusServer::LibmodbusServer(const std::string& host, int port) : host_(host), port_(port) {
  thread_ = std::thread([this] { loop(); });
  for (int i = 0; i < 200 && !listening_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

LibmodbusServer::~LibmodbusServer() {
  stop_.store(true);
  thread_.join();
}

void LibmodbusServer::loop() {
  modbus_t* ctx = modbus_new_tcp(host_.c_str(), port_);
  modbus_mapping_t* map = modbus_mapping_new(65535, 65535, 65535, 65535);
  int server = modbus_tcp_listen(ctx, 32);
  if (server < 0) {
    modbus_mapping_free(map);
    modbus_free(ctx);
    return;
  }
  listening_.store(true);
  fd_set refset;
  FD_ZERO(&refset);
  FD_SET(server, &refset);
  int fdmax = server;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stop_.load()) {
    // select overwrites the set it is given, so it gets a copy and refset keeps the full list.
    fd_set rdset = refset;
    timeval tv{0, 100'000};
    int n = ::select(fdmax + 1, &rdset, nullptr, nullptr, &tv);
    if (n <= 0) continue;
    for (int fd = 0; fd <= fdmax; ++fd) {
      if (!FD_ISSET(fd, &rdset)) continue;
      if (fd == server) {
        int c = ::accept(server, nullptr, nullptr);
        if (c >= 0) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          FD_SET(c, &refset);
          if (c > fdmax) fdmax = c;
        }
        continue;
      }
      modbus_set_socket(ctx, fd);
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        modbus_reply(ctx, query, rc, map);
      } else if (rc == -1) {
        ::close(fd);
        // A closed descriptor left in the set would make every later select fail.
        FD_CLR(fd, &refset);
      }
    }
  }
  for (int fd = 0; fd <= fdmax; ++fd) {
    if (FD_ISSET(fd, &refset)) ::close(fd);
  }
  modbus_mapping_free(map);
  modbus_set_socket(ctx, -1);
  modbus_free(ctx);
}

}  // namespace bench

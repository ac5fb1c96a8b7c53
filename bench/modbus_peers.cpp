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

namespace {

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

DirectClient::DirectClient(const std::string& host, int port) : buf_(300) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

DirectClient::~DirectClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirectClient::ReadHolding(uint16_t addr, uint16_t count) {
  ++tid_;
  uint8_t f[12] = {static_cast<uint8_t>(tid_ >> 8), static_cast<uint8_t>(tid_), 0, 0, 0, 6, 1, 3,
                   static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), static_cast<uint8_t>(count >> 8),
                   static_cast<uint8_t>(count)};
  if (::send(fd_, f, sizeof f, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof f)) return false;
  if (!ReadAll(fd_, buf_.data(), 7)) return false;
  size_t len = static_cast<size_t>(buf_[4] << 8 | buf_[5]);
  if (len < 2 || len > 260) return false;
  return ReadAll(fd_, buf_.data() + 7, len - 1) && buf_[7] == 3;
}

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

double LoadRate(const std::string& host, int port, int connections, uint16_t count, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < connections; ++i) {
    ts.emplace_back([&] {
      DirectClient c(host, port);
      int64_t n = 0;
      while (c.ok() && !stop.load() && c.ReadHolding(0, count)) ++n;
      total += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : ts) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace bench

// An in-memory Modbus TCP device: the four data tables in full, a listener, one thread per
// client connection, and the basic device identification. The simulator runs one; tests run
// them as the device behind the bridge. Any thread may call Lock/Unlock, Handle and Close.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace modbus {

// Owns the tables, the listener, the accept thread and one thread per open connection.
// mu_ guards the four tables and is held for the whole of one request; the embedding program
// takes it through Lock/Unlock while it changes entries. Unit and ID are set before Listen and
// only read afterwards. connMu_ guards the list of connections.
class Server {
 public:
  static constexpr size_t kTableSize = 65536;
  // Largest answer PDU that Handle builds: the identification with three 255-byte texts.
  static constexpr size_t kMaxAnswer = 7 + 3 * (2 + 255);

  explicit Server(uint8_t unit);
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" and starts accepting; returns the address the listener reports
  // ("127.0.0.1:40123"). On failure nothing is started. Call at most once.
  base::Result<std::string> Listen(std::string_view addr);

  // Answers one request PDU; never fails (every problem is an exception answer). Takes mu_.
  Bytes Handle(std::span<const uint8_t> pdu);
  // The same, writing the answer into `out` (at least kMaxAnswer bytes); returns its length.
  size_t HandleInto(std::span<const uint8_t> pdu, uint8_t* out);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Stops listening, closes every open connection and waits for their threads. The tables
  // stay readable. Safe to call more than once; never call it while holding Lock (a
  // connection thread may be waiting for that lock).
  void Close();

  // Table entry i is Modbus address i. Guarded by mu_ once the server is listening.
  std::array<uint8_t, kTableSize> Coils{};
  std::array<uint8_t, kTableSize> Discrete{};
  std::array<uint16_t, kTableSize> Holding{};
  std::array<uint16_t, kTableSize> Input{};

  uint8_t Unit = 0;  // 0 answers every unit id, any other value only that one
  DeviceID ID;       // Vendor "Corvane", Product "Zera Rizudavad", Revision "1.0"

  // Request PDUs that reached Handle, exceptions included. Changed under mu_; readable any time.
  std::atomic<int64_t> Requests{0};

 private:
  struct connSlot {
    std::unique_ptr<net::Conn> conn;
    std::jthread th;
    bool done = false;  // guarded by connMu_: serve has returned
  };

  void acceptLoop();
  // The request loop of one connection, on its own thread.
  void serve(net::Conn& c);
  // Requires mu_. The answer to `pdu` in `out`; returns its length.
  size_t handleLocked(std::span<const uint8_t> pdu, uint8_t* out);
  // Joins and forgets connections whose loop has ended.
  void reapDone();

  std::mutex mu_;
  std::unique_ptr<net::Listener> ln_;  // set by Listen, then constant
  std::jthread accept_;
  std::mutex closeMu_;  // makes Close one at a time
  std::mutex connMu_;
  std::list<connSlot> conns_;  // guarded by connMu_
  bool closing_ = false;       // guarded by connMu_
};

// A server with every entry 0, this unit filter and the built-in identity; not listening yet.
std::unique_ptr<Server> NewServer(uint8_t unit);

}  // namespace modbus

// An in-memory Modbus device: the four data tables in full, a Modbus TCP listener served by an
// event loop of its own, and the basic device identification; optionally several units, each
// with its own tables (a gateway with devices behind it), and injected faults. The simulator
// runs one, over Modbus TCP or (modbus/rtu_device.h) on a serial line; tests run them as the
// device behind the bridge. Any thread may call Lock/Unlock, Handle and Close; the callbacks
// (Traffic, Log, the faults' log) are called on the loop's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "modbus/device_faults.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace modbus {

inline constexpr size_t kTableSize = 65536;

// The four tables of one device and its identification. Table entry i is Modbus address i.
struct Tables {
  std::array<uint8_t, kTableSize> Coils{};
  std::array<uint8_t, kTableSize> Discrete{};
  std::array<uint16_t, kTableSize> Holding{};
  std::array<uint16_t, kTableSize> Input{};
  DeviceID ID{"Corvane", "Zera Rizudavad", "1.0"};

  // Addresses first..last (inclusive) that the device does not have, as real devices have
  // gaps in their maps: a request that touches one gets exception 2. Set before serving.
  struct Range {
    uint16_t first = 0, last = 0;
    bool operator==(const Range&) const = default;
  };
  std::vector<Range> MissingCoils, MissingDiscrete, MissingHolding, MissingInput;
};

// Owns the tables and, once listening, an io_context run by one thread of its own (loop_): the
// acceptor and every open connection live there, each connection an asynchronous state
// machine (read a request, decide its faults, wait out a delay on a timer, write the answer)
// on its own strand. mu_ guards the four tables and is held for the whole of one request; the
// embedding program takes it through Lock/Unlock while it changes entries (briefly: while it
// holds it, no connection is answered). Unit and ID are set before Listen and only read
// afterwards.
//
// Without Units the server is one device with its own tables (the ones it inherits). Once
// Units names unit ids, each of them is a device of its own and every other unit id goes
// unanswered; Unit still filters among them. Units is set before Listen (or ServeRTU) and
// only read afterwards; Faults may be replaced at any time. The tables of every unit are
// guarded by mu_ like the server's own.
class Server : public Tables {
 public:
  static constexpr size_t kTableSize = modbus::kTableSize;
  // Largest answer PDU that Handle builds: the identification with three 255-byte texts.
  static constexpr size_t kMaxAnswer = 7 + 3 * (2 + 255);

  explicit Server(uint8_t unit);
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" and starts accepting; returns the address the listener reports
  // ("127.0.0.1:40123"). On failure nothing is listening. Call at most once.
  base::Result<std::string> Listen(std::string_view addr);

  // The loop that serves Modbus TCP, started on first use (here or by Listen) and run by one
  // thread of the server's own until Close. The embedding program may serve its own sockets
  // on it (the simulator's control interface does); whatever it puts there must stop touching
  // the server once Close has begun, and must not block.
  boost::asio::io_context& Context();

  // Answers one request PDU from the server's own tables; never fails (every problem is an
  // exception answer). Takes mu_.
  Bytes Handle(std::span<const uint8_t> pdu);
  // The same, writing the answer into `out` (at least kMaxAnswer bytes); returns its length.
  size_t HandleInto(std::span<const uint8_t> pdu, uint8_t* out);
  // The same for the tables of one device (the server itself or one of Units).
  size_t HandleInto(Tables& t, std::span<const uint8_t> pdu, uint8_t* out);

  // The device that answers `unit`, or nullptr when that unit id goes unanswered.
  Tables* TablesFor(uint8_t unit);
  // Adds a unit with all entries 0 and the built-in identity (or returns the one there is).
  Tables& AddUnit(uint8_t unit);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Stops listening, closes every open connection, then stops the loop (with anything else
  // on it) and waits for its thread. The tables stay readable. Safe to call more than once;
  // never call it while holding Lock (the loop may be waiting for that lock), nor on the loop.
  void Close();

  // The inherited tables (Coils, Discrete, Holding, Input) are guarded by mu_ once the server
  // is listening; ID is Vendor "Corvane", Product "Zera Rizudavad", Revision "1.0".
  uint8_t Unit = 0;  // 0 answers every unit id, any other value only that one
  // Devices by unit id; empty: the server itself answers (see above).
  std::map<uint8_t, std::unique_ptr<Tables>> Units;
  // Faults to inject into the answers, or none. May be replaced while the server runs: each
  // request uses the injector it found when it arrived.
  std::atomic<std::shared_ptr<FaultInjector>> Faults;

  // One request and what became of it, for a traffic log: the frames as they travelled (the
  // answer empty when none was sent), the transport ("tcp" or "rtu"), the peer (the client's
  // address, or the serial port) and how long the answer took.
  struct Exchange {
    const char* transport;
    std::string_view peer;
    uint8_t unit = 0, fn = 0;
    std::span<const uint8_t> request, answer;
    net::Duration took{};
  };
  // Hears every request that reaches a device, on the thread that served it (the loop's, or
  // the serial line's); or nothing. Set
  // before Listen (or ServeRTU).
  std::function<void(const Exchange&)> Traffic;

  // What the devices have done, readable any time: requests by function code (those that
  // reached a device that answers, broadcasts included), exception answers sent, and faults
  // applied (each drop, delay, exception, garbled answer or closed connection).
  std::array<std::atomic<int64_t>, 256> RequestsByFunction{};
  std::atomic<int64_t> ExceptionsSent{0};
  std::atomic<int64_t> FaultsApplied{0};
  // Counts one request that reached a device and, once decided, what its plan applies.
  void CountRequest(uint8_t fn) { RequestsByFunction[fn].fetch_add(1, std::memory_order_relaxed); }
  void CountPlan(const FaultPlan& plan);
  // Where the server's own notices go (running out of descriptors), or nowhere. Set before
  // Listen.
  std::function<void(std::string_view line)> Log;

  // Request PDUs that reached Handle, exceptions included. Changed under mu_; readable any time.
  std::atomic<int64_t> Requests{0};

 private:
  class tcpConn;     // one connection's state machine (device.cpp)
  struct tcpServing; // the io_context, its thread, the acceptor and the open connections

  // Requires closeMu_. The loop, made and started when there is none yet.
  tcpServing& serving();
  // Loop thread. Takes the next connection (and so on, until the acceptor is closed).
  void accept();
  // Loop thread. Logs a shortage of descriptors, once until a connection is taken again.
  void outOfDescriptors(const std::string& reason);
  // Requires mu_. The answer to `pdu` from `t` in `out`; returns its length.
  size_t handleLocked(Tables& t, std::span<const uint8_t> pdu, uint8_t* out);
  // Requires mu_. The device identification answer (function 43, MEI 14) for one read code
  // and object id.
  static size_t identificationLocked(const Tables& t, uint8_t readCode, uint8_t object, uint8_t* out);

  std::mutex mu_;
  std::mutex closeMu_;                 // makes Listen, Context and Close one at a time
  // Made under closeMu_ before its loop runs, reset by Close once the loop has stopped: the
  // loop's handlers may use it without the lock.
  std::unique_ptr<tcpServing> tcp_;
};

// A server with every entry 0, this unit filter and the built-in identity; not listening yet.
std::unique_ptr<Server> NewServer(uint8_t unit);

}  // namespace modbus

// Modbus TCP client for one device, and the pool that shares one client per device address
// between all browser sessions. Any thread may call either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <condition_variable>

#include "base/error.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace modbus {

using Duration = net::Duration;
using TimePoint = net::TimePoint;

// How a connection is made: (network kind, always "tcp"; address; connect time-out).
using DialFunc = std::function<base::Result<std::unique_ptr<net::Conn>>(std::string_view network,
                                                                         std::string_view addr, Duration timeout)>;
DialFunc DefaultDial();

// One device, one connection. Exchanges are strictly one at a time: mu_ is held for a whole
// RawPDU call, connects and retries included.
class TCPClient {
 public:
  // `now` is the clock that IdleSince reports on (the pool passes its own); null means the
  // monotonic clock.
  explicit TCPClient(std::string addr, DialFunc dial = DefaultDial(), std::function<TimePoint()> now = nullptr);
  ~TCPClient();

  // EncodePDU, RawPDU, DecodePDU. An encoder error comes back before anything is connected or
  // sent; the answer may be an Exception (err.As<Exception>()).
  base::Result<Response> Do(uint8_t unit, const Request& req, Duration timeout, int retries);
  // Sends a ready PDU and returns the answer PDU; up to retries + 1 attempts, each on a fresh
  // connection after a failure, with a new transaction id each.
  base::Result<Bytes> RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries);
  // Closes the connection, if any; the client stays usable and connects again when needed.
  void Close();
  // When the latest RawPDU call started (TimePoint{} before the first).
  TimePoint IdleSince();

  const std::string& Addr() const { return addr_; }

 private:
  // Requires mu_. One attempt: connect when needed, send, read the answer with our id.
  base::Result<Bytes> onceLocked(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout);
  // Requires mu_. Closes and forgets the connection.
  void dropLocked();

  const std::string addr_;  // constant after construction
  const DialFunc dial_;
  const std::function<TimePoint()> now_;
  std::mutex mu_;
  std::unique_ptr<net::Conn> conn_;  // guarded by mu_
  uint16_t tid_ = 0;                 // guarded by mu_
  TimePoint lastUse_{};              // guarded by mu_
};

// Turns network failures into short texts for the user: time-outs, failed connects and
// closed streams; anything else unchanged.
base::Error friendlyNetErr(const base::Error& err);

// One client per address text. Clients idle for longer than the idle limit are closed and
// removed by a reaper thread that runs every half idle limit until the pool is destroyed.
// Lock order: mu_ before a client's lock.
class Pool {
 public:
  explicit Pool(Duration idle, DialFunc dial = DefaultDial());
  ~Pool();  // stops the reaper and closes every client

  // The client for exactly this address text, created when there is none. Never connects.
  std::shared_ptr<TCPClient> Get(const std::string& addr);
  // Closes and removes the client for this address, if there is one.
  void Drop(const std::string& addr);
  void CloseAll();
  size_t Size();

  // One reaper tick now: closes and removes every client idle for longer than the limit.
  // The reaper thread calls it every half idle limit; tests call it to tick at once.
  void ReapOnce();

  // The clock the reaper reads; clients made by Get take a copy for their IdleSince. Tests
  // replace it before the first Get.
  std::function<TimePoint()> now = [] { return net::Clock::now(); };

 private:
  // The reaper thread: ReapOnce every half idle limit until the pool is destroyed.
  void reap();

  const Duration idle_;
  const DialFunc dial_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TCPClient>> clients_;  // guarded by mu_
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread reaper_;
};

std::unique_ptr<Pool> NewPool(Duration idle);

}  // namespace modbus

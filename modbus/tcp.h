// Modbus TCP client for one device, and the pool that shares one client per device address
// between all browser sessions. Any thread may call either.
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

// One device, one connection. Exchanges are strictly one at a time, in the order the calls
// arrived: each RawPDU call queues its request, and the thread that holds the connection runs
// queued exchanges back to back (each with its own attempts, transaction ids, deadlines and
// retries), handing every answer to its own caller. Close waits for the exchange in progress
// and is let in after at most kBatch exchanges.
class TCPClient {
 public:
  // Most exchanges one thread runs for others before it lets Close in and hands the
  // connection on.
  static constexpr int kBatch = 32;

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
  // When the latest exchange started (TimePoint{} before the first). Never waits for one.
  TimePoint IdleSince();

  const std::string& Addr() const { return addr_; }

 private:
  struct Op;  // one queued RawPDU call, on its caller's stack

  // Runs queued exchanges, starting with `own` (the head of the queue), while holding mu_.
  void lead(Op& own);
  // Requires mu_. One call's attempts; the outcome goes into op.
  void exchangeLocked(Op& op);
  // Requires mu_. One attempt: connect when needed, send, read the answer with our id.
  base::Result<Bytes> onceLocked(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout);
  // Requires mu_. Reads one answer frame: its header into hdr, its PDU into ans.
  base::Result<> readFrameLocked(uint8_t hdr[7], Bytes& ans);
  // Requires mu_. Wakes the caller of the exchange finished last, once the next request is out.
  void wakeFinishedLocked();
  // Requires mu_. Closes and forgets the connection and what was read ahead on it.
  void dropLocked();

  const std::string addr_;  // constant after construction
  const DialFunc dial_;
  const std::function<TimePoint()> now_;

  std::mutex mu_;                    // the connection: held for every exchange and by Close
  std::unique_ptr<net::Conn> conn_;  // guarded by mu_
  uint16_t tid_ = 0;                 // guarded by mu_
  Op* finished_ = nullptr;           // guarded by mu_: done, its caller not woken yet
  std::array<uint8_t, 512> rbuf_{};  // guarded by mu_: bytes [rpos_, rend_) read, not yet used
  size_t rpos_ = 0, rend_ = 0;       // guarded by mu_
  std::atomic<uint32_t> closers_{0};  // Close calls waiting for mu_; leaders let them in first

  std::mutex qmu_;         // guards the queue below
  Op* head_ = nullptr;     // guarded by qmu_: calls not yet started, oldest first
  Op* tail_ = nullptr;     // guarded by qmu_
  bool leading_ = false;   // guarded by qmu_: some thread runs the queue (or is about to)

  std::atomic<TimePoint> lastUse_{TimePoint{}};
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

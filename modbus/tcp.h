// Modbus TCP client for one device (the device line), and the pool that shares one client per
// device address between all browser sessions.
//
// A TCPClient is a state machine on its own strand, made from the loop's executor: the queue,
// the socket, its timers and every handler run there, so nothing of the line needs a lock.
// Requests wait in one queue in arrival order and go out one at a time. Each connect and each
// attempt is bounded by a timer; a failed attempt is tried again on a fresh connection with a
// new transaction id; answers with another id are skipped within the attempt's deadline. While
// the line is idle a read stays outstanding on the open connection: it sees at once that the
// device has ended it (the next request then connects anew) and throws away bytes nobody asked
// for.
//
// Who may call what:
// - Submit, Close, IdleSince, Busy and Addr: any thread, at any time.
// - Do and RawPDU block until the outcome is in: any thread except the loop's (there they
//   return an error at once, since a wait there would stop every session); scan probes, tests.
// - `done` of Submit runs on the client's strand: it must be quick, must not block and must not
//   throw (a session posts its reply to its own strand).
// - Lifetime: a client is owned by shared_ptrs (make it with std::make_shared). Any thread may
//   let its pointer go, also a `done`: handlers still due keep the client alive until they
//   have run. An open connection keeps it too, until Close or the device ends it; the Pool
//   closes every client it lets go. Loop::Stop drops what is pending without calling `done`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/error.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace modbus {

namespace asio = boost::asio;

using Duration = net::Duration;
using TimePoint = net::TimePoint;

// Called on the strand before each connect with the client's address and the connect time
// limit; gives the address to connect to, or the error the connect fails with. Tests count
// connects or keep them on loopback with it; null connects to the client's own address.
using ConnectHook = std::function<base::Result<std::string>(std::string_view addr, Duration timeout)>;

class TCPClient : public std::enable_shared_from_this<TCPClient> {
 public:
  // `now` is the client's clock: IdleSince reports on it and each attempt's deadline is also
  // kept on it (the pool passes its own); null means the monotonic clock.
  TCPClient(asio::any_io_executor ex, std::string addr, std::function<TimePoint()> now = nullptr,
            ConnectHook connect = nullptr);
  ~TCPClient();
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  using Done = std::function<void(base::Result<Response>)>;
  // Puts the request at the end of the line and returns at once; `done` gets its outcome,
  // once, on the strand, in the order of the line. An encoder error also comes from the
  // strand, without waiting for its turn, and nothing is connected or sent for it.
  // `retries` more attempts after a failed one, each on a fresh connection with a new
  // transaction id (an Exception answer is not a failure: it is not tried again). One deadline
  // (timeout from the send) covers the write and every read of an attempt; the connect has
  // the same time limit of its own. A Close fails the request; it is not tried again.
  // `abandoned`, when given, must outlive the call of `done`. Once it reads true (the page that
  // asked has gone), a request still waiting in line is not sent: `done` gets a failure
  // instead. A request already sent runs to its end.
  void Submit(uint8_t unit, const Request& req, Duration timeout, int retries, Done done,
              const std::atomic<bool>* abandoned = nullptr);
  // Submit and wait. The answer may be an Exception (err.As<Exception>()).
  base::Result<Response> Do(uint8_t unit, const Request& req, Duration timeout, int retries);
  // Sends a ready PDU and waits for the answer PDU, with Submit's attempts and deadlines.
  base::Result<Bytes> RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries);
  // Shuts the connection down at once: an exchange running on it fails and is not tried
  // again, and every request still waiting in line fails too. The client stays usable and
  // connects again when next needed. Returns without waiting for the strand.
  void Close();
  // When the latest exchange started (TimePoint{} before the first).
  TimePoint IdleSince() const { return lastUse_.load(); }
  // Whether a request is running or waiting for its turn.
  bool Busy() const { return calls_.load() != 0; }
  const std::string& Addr() const { return addr_; }

 private:
  struct Op;
  struct Link;
  using RawDone = std::function<void(base::Result<Bytes>)>;

  // Everything below runs on strand_.
  void enqueue(std::shared_ptr<Op> op);
  void next();                 // starts the next request in line, if the line is free
  void attempt();              // one attempt of current_: connect when needed, then send
  void connected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec);
  void send();
  void readMore();             // keeps one read outstanding on the open connection
  void received(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, size_t n);
  void takeFrames();           // looks for current_'s answer in what has been read
  void attemptFailed(base::Error err);
  void finish(base::Result<Bytes> r);  // current_'s outcome; the line moves on
  void dropConn();             // closes the connection; its pending handlers become stale
  void closeNow();
  // Sets the running connect's or attempt's deadline. The timer is only set again when it
  // would fire too late: one that fires early (set for an earlier attempt) looks again, so a
  // steady line sets it about once per time limit, not once per request.
  void armTimer(Duration d, base::Error onExpiry);
  void setTimer();
  void onTimer();

  const std::string addr_;
  const std::function<TimePoint()> now_;
  const ConnectHook connect_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // fires at or before the running connect's or attempt's deadline
  net::TimePoint timerAt_{};  // while timerSet_: when timer_ fires
  bool timerSet_ = false;
  net::TimePoint due_{};      // the deadline, valid while dueGen_ == gen_
  uint64_t dueGen_ = 0;
  base::Error dueErr_{std::string()};  // what the connect or attempt fails with at due_

  std::deque<std::shared_ptr<Op>> line_;  // waiting, oldest first
  std::shared_ptr<Op> current_;           // the request being carried out
  std::shared_ptr<Link> link_;            // the connection, once a connect has begun
  uint64_t gen_ = 0;  // changes with every attempt and outcome: older timer and write handlers are stale
  uint16_t tid_ = 0;

  std::atomic<int> calls_{0};  // submitted and not yet finished
  std::atomic<TimePoint> lastUse_{TimePoint{}};
};

// Turns network failures into short texts for the user: time-outs, failed connects and
// closed streams; anything else unchanged.
base::Error friendlyNetErr(const base::Error& err);

// One client per address text. Clients idle for longer than the idle limit are closed and
// removed by a reaper: a timer on the executor, every half idle limit until the pool goes.
// mu_ guards only the map: Drop, CloseAll and the reaper close clients without waiting for
// their exchanges, so a busy or silent device never holds up the others. Any thread may call
// every member (the destructor waits for a reaper tick that is running).
class Pool {
 public:
  Pool(asio::any_io_executor ex, Duration idle, ConnectHook connect = nullptr);
  ~Pool();  // stops the reaper and closes every client

  // The client for exactly this address text, created when there is none. Never connects.
  // `mark`, when given, gets the pool's mark for Unchanged.
  std::shared_ptr<TCPClient> Get(const std::string& addr, uint64_t* mark = nullptr);
  // Whether no client has been removed since Get gave `mark`: a client kept from that Get is
  // then still the pool's own for its address.
  bool Unchanged(uint64_t mark) const { return removals_.load() == mark; }
  // Closes and removes the client for this address, if there is one.
  void Drop(const std::string& addr);
  void CloseAll();
  size_t Size();

  // One reaper tick now: closes and removes every client idle for longer than the limit
  // (a client with a request running or waiting is never idle). Tests call it to tick at once.
  void ReapOnce();

  // The clock the reaper reads; clients made by Get take a copy for their IdleSince. Tests
  // replace it before the first Get.
  std::function<TimePoint()> now = [] { return net::Clock::now(); };

 private:
  struct Reaper;

  const asio::any_io_executor ex_;
  const Duration idle_;
  const ConnectHook connect_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TCPClient>> clients_;  // guarded by mu_
  std::atomic<uint64_t> removals_{0};  // changed under mu_: clients removed so far
  std::shared_ptr<Reaper> reaper_;
};

std::unique_ptr<Pool> NewPool(asio::any_io_executor ex, Duration idle);

}  // namespace modbus

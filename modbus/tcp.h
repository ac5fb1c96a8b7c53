// Modbus TCP client for one device, and the pool that shares one client per device address
// between all browser sessions. Any thread may call either.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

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

// One device, one connection. Exchanges are strictly one at a time, in the order the requests
// arrived (the line): a Do call waits for its turn and runs its own exchange (its attempts,
// transaction ids, deadline and retries) on its own thread; submitted requests hold no thread
// while they wait and run on the client's line thread. When the connection is open, each
// hand-over sends the next request first, so the device already works on it while the
// previous outcome is delivered. The line thread hands the outcomes to the client's delivery
// thread, which calls their `done` (and so writes their replies) while the line goes on.
// A connection that the device has ended since its latest answer (a PLC that drops idle
// connections) is not used for a new request: that request connects anew. Close never waits
// for an exchange: it shuts the connection down under it, and the exchange ends with an error
// instead of trying again; submitted requests still waiting in line then fail too. The destructor waits for the line thread and then for every outcome to be
// delivered, so a client must not be let go from a `done` callback.
//
// A device that answered its latest request within `quick` of the send (a simulator or a soft
// PLC on this computer) has its next answer looked for without sleeping until as long after
// that send: going to sleep and being woken would cost about as much again. A device across a
// network takes milliseconds and is waited for by sleeping, as every later part of an answer is.
class TCPClient {
 public:
  static constexpr Duration kQuickAnswer = std::chrono::microseconds(50);

  // `now` is the client's clock: IdleSince reports on it and each attempt's deadline is kept
  // on it (the pool passes its own); null means the monotonic clock. `quick` is described
  // above; kQuickAnswer is about twice a round trip to a simulator on this computer.
  explicit TCPClient(std::string addr, DialFunc dial = DefaultDial(), std::function<TimePoint()> now = nullptr,
                     Duration quick = kQuickAnswer);
  ~TCPClient();

  // EncodePDU, RawPDU, DecodePDU. An encoder error comes back before anything is connected or
  // sent; the answer may be an Exception (err.As<Exception>()).
  base::Result<Response> Do(uint8_t unit, const Request& req, Duration timeout, int retries);
  // What Submit calls with the outcome of a request, on the client's delivery thread (or on
  // the calling thread, below). Must not throw.
  using Done = std::function<void(base::Result<Response>)>;
  // Do without waiting for the answer: the request joins the line and `done` gets its outcome.
  // Submitted requests run on the client's own line thread, which sends each next request as
  // soon as an answer is in, while the delivery thread calls the answered request's `done`
  // (both started when first needed, kept until the client goes). Outcomes reach their `done`
  // in the order of the line. When the line is idle and connected, the request is sent from
  // the calling thread before the line thread takes over. An encoder error goes to `done` on
  // the calling thread before anything is sent. Never waits for the device, unless the caller
  // gives a `watch`:
  //
  // A caller with nothing else to do until its answer comes or `watch` has something to read
  // (a session's reader, watching its browser's connection) passes `watch`. When the request
  // goes out from the calling thread, that thread then waits for the answer itself and, if the
  // whole answer is in before `watch` stirs, calls `done` there (or, while earlier outcomes
  // still wait for the delivery thread, hands it on behind them). In every other case (`watch`
  // readable first, the deadline, a part of an answer, an answer with another id, a failure)
  // the line thread takes over; a retry never runs on the calling thread.
  //
  // `abandoned`, when given, must outlive the call of `done`. Once it reads true (the page
  // that asked has gone), a request still waiting in line is not sent: `done` gets a failure
  // instead. A request already sent runs to its end.
  void Submit(uint8_t unit, const Request& req, Duration timeout, int retries, Done done,
              const net::Conn* watch = nullptr, const std::atomic<bool>* abandoned = nullptr);
  // Sends a ready PDU and returns the answer PDU; up to retries + 1 attempts, each on a fresh
  // connection after a failure, with a new transaction id each. One deadline (now + timeout,
  // taken once connected) covers the write and every read of an attempt, answers with other
  // transaction ids included.
  base::Result<Bytes> RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries);
  // Closes the connection, if any, at once: an exchange running on it fails and is not tried
  // again. The client stays usable and connects again when next needed.
  void Close();
  // When the latest exchange started (TimePoint{} before the first). Never waits for one.
  TimePoint IdleSince();
  // Whether a call or a submitted request is running or waiting for its turn.
  bool Busy() const { return calls_.load() != 0; }

  const std::string& Addr() const { return addr_; }

 private:
  struct Op;  // one RawPDU call on its caller's stack, or one submitted request on the heap

  // Runs op (the calling thread has the turn) and, on the line thread, the submitted requests
  // behind it. Hands the turn to a waiting RawPDU call, to the line thread when a submitted
  // request is next and this is not the line thread, or gives it up when the line is empty.
  // A submitted op is finished and freed here; a RawPDU call's own op is left for it.
  void runLine(Op* op, bool lineThread);
  // Puts op at the end of the line, or takes the turn when no exchange runs (true).
  bool joinLine(Op& op);
  // Gives the turn, with op to run, to the line thread (starting it when needed).
  void toLineThread(Op* op);
  // The line thread: runs what toLineThread gives it until the client goes.
  void lineLoop();
  // Requires qmu_, so that outcomes are handed over in the order of the turns. Gives op's
  // outcome to the delivery thread (starting it when needed) when `always`, or when earlier
  // outcomes still wait there; true when handed over (the caller then wakes the delivery
  // thread), false to deliver it here.
  bool handOutcomeLocked(Op* op, bool always);
  // The delivery thread: finishes what handOutcomeLocked gives it, oldest first, until the
  // client goes and nothing is left.
  void deliveryLoop();
  // Calls op's `done` with its outcome and frees op.
  void finish(Op* op);

  // Requires mu_. One call's attempts; the outcome goes into op.
  void exchangeLocked(Op& op);
  // Requires mu_. One attempt: connect when needed, send (unless the hand-over already did),
  // read the answer with our id.
  base::Result<Bytes> onceLocked(Op& op);
  // Requires mu_ and an open connection. Sends the request of op's next attempt.
  base::Result<> sendLocked(Op& op);
  // Requires mu_. Reads one answer frame before op's deadline: its header into hdr, its PDU
  // into ans.
  base::Result<> readFrameLocked(const Op& op, uint8_t hdr[7], Bytes& ans);
  // Requires mu_, op's request sent on the open connection and nothing read ahead. Waits
  // until the connection or `watch` has something to read, or op's deadline; then takes what
  // has arrived without waiting. True when that is op's whole answer. A quick device's answer
  // is first looked for without sleeping (readSoonLocked), `watch` unseen for that moment.
  bool answerInLocked(const Op& op, const net::Conn& watch);
  // Requires mu_ and nothing read ahead. For a device that answered its latest request
  // quickly, what op's answer has brought into room by quick_ after the send, looked for
  // without sleeping; 0 when nothing came by then, and at once for other devices.
  base::Result<size_t> readSoonLocked(const Op& op, std::span<uint8_t> room);
  // Requires mu_. Closes and forgets the connection and what was read ahead on it.
  void dropLocked();

  const std::string addr_;  // constant after construction
  const DialFunc dial_;
  const std::function<TimePoint()> now_;
  const Duration quick_;

  // Held by the call whose turn it is, for its whole exchange. Close does not take it.
  std::mutex mu_;
  std::shared_ptr<net::Conn> conn_;  // set and reset under mu_ and cmu_; read under either
  uint16_t tid_ = 0;                 // guarded by mu_
  std::array<uint8_t, 512> rbuf_{};  // guarded by mu_: bytes [rpos_, rend_) read, not yet used
  size_t rpos_ = 0, rend_ = 0;       // guarded by mu_
  std::optional<base::Error> aheadErr_;  // guarded by mu_: met by answerInLocked, given to the next read
  bool quickLast_ = false;  // guarded by mu_: the latest answer was in within quick_ of its send

  std::mutex cmu_;                    // lets Close reach conn_ while an exchange runs
  std::atomic<uint64_t> closes_{0};   // how many times Close was called

  std::mutex qmu_;        // guards the turns below
  Op* head_ = nullptr;    // guarded by qmu_: calls waiting for their turn, oldest first
  Op* tail_ = nullptr;    // guarded by qmu_
  bool running_ = false;  // guarded by qmu_: some call has the turn

  std::mutex lmu_;                 // guards the line thread's hand-over below
  std::condition_variable lcv_;
  Op* lineOp_ = nullptr;           // guarded by lmu_: handed to the line thread, not yet taken
  bool lineStop_ = false;          // guarded by lmu_
  std::thread line_;               // guarded by lmu_: started by the first hand-over

  std::mutex dmu_;                 // guards the deliveries below
  std::condition_variable dcv_;
  std::deque<Op*> outcomes_;       // guarded by dmu_: answered, waiting for the delivery thread
  int undelivered_ = 0;            // guarded by dmu_: outcomes_ and the one being delivered
  bool deliveryStop_ = false;      // guarded by dmu_
  std::thread delivery_;           // guarded by dmu_: started by the first hand-over

  std::atomic<int> calls_{0};  // calls in RawPDU or submitted, running or waiting
  std::atomic<TimePoint> lastUse_{TimePoint{}};
};

// Turns network failures into short texts for the user: time-outs, failed connects and
// closed streams; anything else unchanged.
base::Error friendlyNetErr(const base::Error& err);

// One client per address text. Clients idle for longer than the idle limit are closed and
// removed by a reaper thread that runs every half idle limit until the pool is destroyed.
// mu_ guards only the map: Drop, CloseAll and the reaper close clients without waiting for
// their exchanges, so a busy or silent device never holds up the others.
class Pool {
 public:
  explicit Pool(Duration idle, DialFunc dial = DefaultDial());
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
  // (a client with a call running or waiting is never idle).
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
  std::atomic<uint64_t> removals_{0};  // changed under mu_: clients removed so far
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread reaper_;
};

std::unique_ptr<Pool> NewPool(Duration idle);

}  // namespace modbus

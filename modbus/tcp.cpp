#include "modbus/tcp.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace modbus {

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kMaxPDU = 253;  // the largest PDU of the protocol; longer ones go through the heap

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Tells a thread that waits on cv under mu to end once it has nothing left, and waits for it.
void StopThread(std::mutex& mu, bool& stop, std::thread& thread, std::condition_variable& cv) {
  std::thread t;
  {
    std::scoped_lock lock(mu);
    stop = true;
    t.swap(thread);
  }
  cv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace

DialFunc DefaultDial() {
  return [](std::string_view, std::string_view addr, Duration timeout) { return net::Dial(addr, timeout); };
}

base::Error friendlyNetErr(const base::Error& err) {
  if (err.Is(net::ErrTimeout)) return base::Error::Wrap("the PLC did not answer in time", err);
  if (const net::OpError* op = err.As<net::OpError>(); op != nullptr && op->op == "dial") {
    return base::Error::Wrap(fmt::format("cannot reach the PLC at this address ({})", op->text), err);
  }
  if (err.Is(net::ErrEOF) || err.Is(net::ErrUnexpectedEOF)) {
    return base::Error::Wrap("the PLC closed the connection", err);
  }
  return err;
}

// ---- TCPClient ----

TCPClient::TCPClient(std::string addr, DialFunc dial, std::function<TimePoint()> now, Duration quick)
    : addr_(std::move(addr)),
      dial_(dial ? std::move(dial) : DefaultDial()),
      now_(now ? std::move(now) : std::function<TimePoint()>([] { return net::Clock::now(); })),
      quick_(quick) {}

TCPClient::~TCPClient() {
  // The line thread first: what it hands over on its way out is delivered before the delivery
  // thread ends.
  StopThread(lmu_, lineStop_, line_, lcv_);
  StopThread(dmu_, deliveryStop_, delivery_, dcv_);
}

base::Result<Response> TCPClient::Do(uint8_t unit, const Request& req, Duration timeout, int retries) {
  auto pdu = EncodePDU(req);
  if (!pdu) return std::unexpected(pdu.error());
  auto ans = RawPDU(unit, *pdu, timeout, retries);
  if (!ans) return std::unexpected(ans.error());
  return DecodePDU(req, *ans);
}

// ---- turns ----

struct TCPClient::Op {
  Op(uint8_t u, std::span<const uint8_t> p, Duration t, int r) : unit(u), pdu(p), timeout(t), retries(r) {}
  // A submitted request: owns its PDU and the request it answers.
  Op(uint8_t u, Bytes p, const Request& q, Duration t, int r, Done d)
      : unit(u), owned(std::move(p)), pdu(owned), timeout(t), retries(r), req(q), done(std::move(d)) {}

  const uint8_t unit;
  const Bytes owned;  // the PDU of a submitted request
  const std::span<const uint8_t> pdu;
  const Duration timeout;
  const int retries;
  const Request req;  // submitted requests: decodes the answer
  const Done done;    // set for a submitted request
  const std::atomic<bool>* abandoned = nullptr;  // submitted requests: true once nobody wants the answer
  base::Result<Bytes> result;
  std::exception_ptr exc;

  // Set when the exchange begins (possibly by the hand-over, on another thread, under mu_).
  bool begun = false;
  uint64_t closesAtBegin = 0;  // Close calls before the exchange began
  uint64_t closesAtSubmit = 0;  // submitted requests: Close calls before Submit
  // The request of the current attempt, once sent (guarded by mu_).
  bool sent = false;
  uint16_t tid = 0;
  TimePoint deadline{};  // on the client's clock
  TimePoint connDeadline{};  // the same moment on the socket's clock
  TimePoint sentAt{};        // when the request was written, on the socket's clock
  base::Result<> sendResult;

  bool dropped() const { return abandoned != nullptr && abandoned->load(); }

  bool turn = false;  // guarded by qmu_: this call may run its exchange
  Op* next = nullptr;  // guarded by qmu_
  std::condition_variable cv;  // waits for `turn`, with qmu_
};

base::Result<Bytes> TCPClient::RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries) {
  // The length field is 16 bits wide; refuse what it cannot carry before anything is sent.
  if (pdu.size() > 0xFFFE) {
    return base::Err(base::Error::Wrap("bad request: the request is too long", ErrBadRequest));
  }
  calls_.fetch_add(1);
  struct done {
    std::atomic<int>& n;
    ~done() { n.fetch_sub(1); }
  } countOut{calls_};

  Op op(unit, pdu, timeout, retries < 0 ? 0 : retries);
  if (!joinLine(op)) {
    std::unique_lock q(qmu_);
    op.cv.wait(q, [&] { return op.turn; });
  }
  runLine(&op, false);
  if (op.exc) std::rethrow_exception(op.exc);
  return std::move(op.result);
}

void TCPClient::Submit(uint8_t unit, const Request& req, Duration timeout, int retries, Done done,
                       const net::Conn* watch, const std::atomic<bool>* abandoned) {
  Op* op = nullptr;
  try {
    auto pdu = EncodePDU(req);
    if (!pdu) return done(std::unexpected(pdu.error()));
    if (pdu->size() > 0xFFFE) {
      return done(base::Err(base::Error::Wrap("bad request: the request is too long", ErrBadRequest)));
    }
    op = new Op(unit, std::move(*pdu), req, timeout, retries < 0 ? 0 : retries, std::move(done));
  } catch (...) {
    if (done) done(base::Err("Corvane Voza ran out of resources for this request"));
    return;
  }
  op->closesAtSubmit = closes_.load();
  op->abandoned = abandoned;
  calls_.fetch_add(1);
  if (!joinLine(*op)) return;  // whoever has the turn runs it
  bool answered = false;
  {
    // Out at once when the connection is open; a connect (also instead of a connection the
    // device has ended meanwhile) is left to the line thread.
    std::scoped_lock lock(mu_);
    if (conn_ && !conn_->Ended()) {
      try {
        sendLocked(*op);
      } catch (...) {
        op->sent = false;
      }
      if (watch != nullptr && op->sent && op->sendResult) {
        try {
          answered = answerInLocked(*op, *watch);
        } catch (...) {
          // the line thread reads the answer
        }
      }
    }
  }
  if (answered) return runLine(op, false);  // completes without waiting; what follows goes to the line thread
  toLineThread(op);
}

bool TCPClient::answerInLocked(const Op& op, const net::Conn& watch) {
  if (rend_ != rpos_) return false;
  rpos_ = rend_ = 0;
  auto got = readSoonLocked(op, rbuf_);
  if (got && *got == 0) {
    auto w = net::WaitReadable(*conn_, watch, op.connDeadline);
    if (!w || *w != net::Readable::first) return false;
    got = conn_->ReadNow(rbuf_);
  }
  if (!got) {
    aheadErr_ = got.error();
    return false;
  }
  rend_ = *got;
  if (rend_ < kHeader) return false;
  const uint16_t length = get16(rbuf_.data() + 4);
  return get16(rbuf_.data()) == op.tid && get16(rbuf_.data() + 2) == 0 && length >= 2 && length <= 260 &&
         rend_ >= kHeader + length - 1u;
}

base::Result<size_t> TCPClient::readSoonLocked(const Op& op, std::span<uint8_t> room) {
  if (!quickLast_) return size_t{0};
  const TimePoint until = std::min(op.sentAt + quick_, op.connDeadline);
  if (net::Clock::now() >= until) return size_t{0};
  return conn_->ReadSoon(room, until);
}

bool TCPClient::joinLine(Op& op) {
  std::scoped_lock q(qmu_);
  if (!running_) {
    running_ = true;
    return true;
  }
  if (tail_ != nullptr) {
    tail_->next = &op;
  } else {
    head_ = &op;
  }
  tail_ = &op;
  return false;
}

void TCPClient::toLineThread(Op* op) {
  std::unique_lock lock(lmu_);
  lineOp_ = op;
  if (!line_.joinable()) {
    try {
      line_ = std::thread([this] { lineLoop(); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: run the line here.
      lineOp_ = nullptr;
      lock.unlock();
      runLine(op, true);
      return;
    }
  }
  lcv_.notify_one();
}

void TCPClient::lineLoop() {
  std::unique_lock lock(lmu_);
  for (;;) {
    lcv_.wait(lock, [this] { return lineOp_ != nullptr || lineStop_; });
    if (lineOp_ == nullptr) return;
    Op* op = std::exchange(lineOp_, nullptr);
    lock.unlock();
    runLine(op, true);
    lock.lock();
  }
}

bool TCPClient::handOutcomeLocked(Op* op, bool always) {
  {
    std::scoped_lock lock(dmu_);
    if (!always && undelivered_ == 0) return false;
    try {
      if (!delivery_.joinable()) delivery_ = std::thread([this] { deliveryLoop(); });
      outcomes_.push_back(op);
    } catch (...) {
      // No thread or no room to be had: delivered here, after what is already handed over
      // (possibly out of turn, which only a lack of resources brings about).
      return false;
    }
    ++undelivered_;
  }
  return true;
}

void TCPClient::deliveryLoop() {
  std::unique_lock lock(dmu_);
  for (;;) {
    dcv_.wait(lock, [this] { return !outcomes_.empty() || deliveryStop_; });
    if (outcomes_.empty()) return;
    Op* op = outcomes_.front();
    outcomes_.pop_front();
    lock.unlock();
    finish(op);
    lock.lock();
    --undelivered_;
  }
}

void TCPClient::finish(Op* op) {
  base::Result<Response> r = base::Err("Corvane Voza ran out of resources for this request");
  try {
    if (op->exc) {
      // kept: the resource failure above
    } else if (op->result) {
      r = DecodePDU(op->req, *op->result);
    } else {
      r = std::unexpected(op->result.error());
    }
  } catch (...) {
  }
  try {
    op->done(std::move(r));
  } catch (...) {
  }
  delete op;
  calls_.fetch_sub(1);
}

void TCPClient::runLine(Op* op, bool lineThread) {
  for (;;) {
    Op* next = nullptr;
    bool handed = false;
    {
      std::scoped_lock lock(mu_);
      exchangeLocked(*op);
      {
        std::scoped_lock q(qmu_);
        next = head_;
        if (next != nullptr) {
          head_ = next->next;
          if (head_ == nullptr) tail_ = nullptr;
        } else {
          running_ = false;
        }
        // Before the turn can pass on, so that outcomes reach their `done` in the line's order.
        if (op->done) handed = handOutcomeLocked(op, lineThread);
      }
      // The next request goes out now, so the device works on it while this one's outcome is
      // delivered; one that nobody waits for any more, or a connection that the device has
      // ended after its answer, is left to the next exchange.
      if (next != nullptr && !next->dropped() && conn_ && !conn_->Ended()) {
        try {
          sendLocked(*next);
        } catch (...) {
          next->sent = false;  // it is sent again when its exchange runs
        }
      }
    }
    if (handed) {
      dcv_.notify_one();  // after the send: the device's next request goes first
    } else if (op->done) {
      finish(op);
    }
    if (next == nullptr) return;
    if (!next->done) {
      // A waiting Do: its own thread runs on from here.
      std::scoped_lock q(qmu_);
      next->turn = true;
      next->cv.notify_one();  // under qmu_, so its caller cannot return (and its Op go) first
      return;
    }
    if (!lineThread) return toLineThread(next);
    op = next;
  }
}

void TCPClient::exchangeLocked(Op& op) {
  try {
    if (op.done && !op.begun && closes_.load() != op.closesAtSubmit) {
      // Closed while it waited in line (the page closed the device, or the bridge stops): it
      // is not started on a new connection.
      op.result = base::Err(base::Error::Wrap("Corvane Voza closed the connection to the PLC", net::ErrClosed));
      return;
    }
    if (!op.begun && op.dropped()) {
      // Its page has gone while it waited in line: nobody would see the answer.
      op.result = base::Err("the page closed before this request was sent to the PLC");
      return;
    }
    if (!op.begun) {
      op.begun = true;
      op.closesAtBegin = closes_.load();
      lastUse_.store(now_());
    }
    for (int attempt = 0;; attempt++) {
      op.result = onceLocked(op);
      if (op.result) return;
      dropLocked();
      if (closes_.load() != op.closesAtBegin) {
        // Close came while this call ran (the bridge stops, or the page closed the device):
        // no further attempt.
        op.result = base::Err(base::Error::Wrap("Corvane Voza closed the connection to the PLC", op.result.error()));
        return;
      }
      if (attempt >= op.retries) return;
    }
  } catch (...) {
    // The connection may be in the middle of a frame: start over on a fresh one.
    dropLocked();
    op.exc = std::current_exception();
  }
}

base::Result<Bytes> TCPClient::onceLocked(Op& op) {
  if (!op.sent) {
    // Closed by Close while no exchange ran, or by the device since its latest answer (a PLC
    // that drops idle connections): a request sent there would only fail.
    if (conn_ && conn_->Ended()) dropLocked();
    if (!conn_) {
      auto c = dial_("tcp", addr_, op.timeout);
      if (!c) return base::Err(friendlyNetErr(c.error()));
      if (closes_.load() != op.closesAtBegin) {
        (*c)->Close();  // Close came during the connect: it meant this connection too
        return base::Err(net::ErrClosed);
      }
      // Requests are small and answered at once: send them without waiting to fill a segment.
      (void)(*c)->SetNoDelay(true);
      (void)(*c)->SetKeepAlive(true);
      std::scoped_lock c2(cmu_);
      conn_ = std::move(*c);
    }
    sendLocked(op);
  }
  op.sent = false;
  if (!conn_) return base::Err(net::ErrClosed);  // Close let go of the connection it went out on
  if (!op.sendResult) return base::Err(friendlyNetErr(op.sendResult.error()));
  Bytes ans;
  for (;;) {
    uint8_t hdr[kHeader];
    if (auto r = readFrameLocked(op, hdr, ans); !r) return std::unexpected(r.error());
    if (get16(hdr) == op.tid) {
      quickLast_ = net::Clock::now() - op.sentAt <= quick_;
      return ans;
    }
    // An answer to an earlier attempt that came late: skip it, still under this deadline.
  }
}

base::Result<> TCPClient::sendLocked(Op& op) {
  const TimePoint now = now_();
  if (!op.begun) {
    op.begun = true;
    op.closesAtBegin = closes_.load();
    lastUse_.store(now);
  }
  op.tid = ++tid_;

  // The whole frame in one buffer, written at once.
  std::array<uint8_t, kHeader + kMaxPDU> small;
  Bytes big;
  uint8_t* frame = small.data();
  if (op.pdu.size() > kMaxPDU) {
    big.resize(kHeader + op.pdu.size());
    frame = big.data();
  }
  put16(frame, op.tid);
  put16(frame + 2, 0);
  put16(frame + 4, static_cast<uint16_t>(op.pdu.size() + 1));
  frame[6] = op.unit;
  if (!op.pdu.empty()) std::memcpy(frame + kHeader, op.pdu.data(), op.pdu.size());

  // One deadline for the write and every read of this attempt.
  op.deadline = now + op.timeout;
  op.connDeadline = net::Clock::now() + op.timeout;
  conn_->SetDeadline(op.connDeadline);
  op.sendResult = conn_->Write(std::span<const uint8_t>(frame, kHeader + op.pdu.size()));
  op.sentAt = net::Clock::now();
  op.sent = true;
  return op.sendResult;
}

base::Result<> TCPClient::readFrameLocked(const Op& op, uint8_t hdr[kHeader], Bytes& ans) {
  // Checked before every frame and every receive, whether or not bytes are waiting: a peer
  // that keeps sending frames with other ids must not hold the call past its deadline. Before
  // a receive, the socket's own deadline then bounds a wait for bytes to what is left.
  auto left = [this, &op]() -> base::Result<Duration> {
    const Duration d = op.deadline - now_();
    if (d <= Duration::zero()) return base::Err(friendlyNetErr(net::ErrTimeout));
    return d;
  };
  // Makes at least n bytes available in rbuf_ (n <= its size). The part being read (header or
  // PDU) starts partStart bytes in: an end of stream inside it is an unexpected EOF.
  auto need = [this, &op, &left](size_t n, size_t partStart) -> base::Result<> {
    if (rend_ - rpos_ >= n) return {};
    if (rpos_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    while (rend_ - rpos_ < n) {
      auto d = left();
      if (!d) return std::unexpected(d.error());
      conn_->SetReadDeadline(net::Clock::now() + *d);
      std::span<uint8_t> room(rbuf_.data() + rend_, rbuf_.size() - rend_);
      // Nothing read ahead: a quick device's answer is tried for without sleeping first; any
      // other cannot be here yet, so the first receive waits before it looks.
      base::Result<size_t> got = size_t{0};
      if (aheadErr_) {
        got = std::unexpected(std::move(*aheadErr_));
        aheadErr_.reset();
      } else if (rend_ == rpos_) {
        got = readSoonLocked(op, room);
        if (got && *got == 0) got = conn_->ReadAfterWait(room);
      } else {
        got = conn_->Read(room);
      }
      if (!got) {
        if (got.error().Is(net::ErrEOF) && rend_ - rpos_ > partStart) {
          return base::Err(friendlyNetErr(net::ErrUnexpectedEOF));
        }
        return base::Err(friendlyNetErr(got.error()));
      }
      rend_ += *got;
    }
    return {};
  };
  if (auto d = left(); !d) return std::unexpected(d.error());
  if (auto r = need(kHeader, 0); !r) return r;
  std::memcpy(hdr, rbuf_.data() + rpos_, kHeader);
  const uint16_t length = get16(hdr + 4);
  if (length < 2 || length > 260 || get16(hdr + 2) != 0) {
    return base::Err("the device did not answer with Modbus TCP");
  }
  const size_t n = length - 1u;
  if (auto r = need(kHeader + n, kHeader); !r) return r;
  ans.assign(rbuf_.data() + rpos_ + kHeader, rbuf_.data() + rpos_ + kHeader + n);
  rpos_ += kHeader + n;
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  return {};
}

void TCPClient::dropLocked() {
  {
    std::scoped_lock c(cmu_);
    if (conn_) conn_->Close();
    conn_.reset();
  }
  rpos_ = rend_ = 0;
  aheadErr_.reset();
}

void TCPClient::Close() {
  closes_.fetch_add(1);
  // With no exchange running the connection is let go at once; under a running one it is
  // shut down, and that exchange lets it go when its read or write fails.
  std::unique_lock idle(mu_, std::try_to_lock);
  if (idle.owns_lock()) {
    dropLocked();
    return;
  }
  std::scoped_lock c(cmu_);
  if (conn_) conn_->Close();
}

TimePoint TCPClient::IdleSince() { return lastUse_.load(); }

// ---- Pool ----

Pool::Pool(Duration idle, DialFunc dial) : idle_(idle), dial_(dial ? std::move(dial) : DefaultDial()) {
  reaper_ = std::thread([this] { reap(); });
}

Pool::~Pool() {
  {
    std::scoped_lock lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  reaper_.join();
  CloseAll();
}

std::unique_ptr<Pool> NewPool(Duration idle) { return std::make_unique<Pool>(idle); }

std::shared_ptr<TCPClient> Pool::Get(const std::string& addr, uint64_t* mark) {
  std::scoped_lock lock(mu_);
  if (mark != nullptr) *mark = removals_.load();
  auto it = clients_.find(addr);
  if (it != clients_.end()) return it->second;
  auto c = std::make_shared<TCPClient>(addr, dial_, now);
  clients_.emplace(addr, c);
  return c;
}

// A client is let go after the pool's lock: its line thread may still be delivering outcomes.
void Pool::Drop(const std::string& addr) {
  std::shared_ptr<TCPClient> gone;
  std::scoped_lock lock(mu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) return;
  it->second->Close();
  gone = std::move(it->second);
  clients_.erase(it);
  removals_.fetch_add(1);
}

void Pool::CloseAll() {
  std::map<std::string, std::shared_ptr<TCPClient>> gone;
  std::scoped_lock lock(mu_);
  for (auto& [addr, c] : clients_) c->Close();
  gone.swap(clients_);
  removals_.fetch_add(1);
}

size_t Pool::Size() {
  std::scoped_lock lock(mu_);
  return clients_.size();
}

void Pool::ReapOnce() {
  std::vector<std::shared_ptr<TCPClient>> gone;
  std::scoped_lock lock(mu_);
  const TimePoint t = now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->second->Busy() && t - it->second->IdleSince() > idle_) {
      it->second->Close();
      gone.push_back(std::move(it->second));
      it = clients_.erase(it);
      removals_.fetch_add(1);
    } else {
      ++it;
    }
  }
}

void Pool::reap() {
  const Duration period = idle_ / 2;
  std::unique_lock lock(stop_mu_);
  for (;;) {
    if (period <= Duration::zero()) {
      stop_cv_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (stop_cv_.wait_for(lock, period, [this] { return stopping_; })) return;
    lock.unlock();
    ReapOnce();
    lock.lock();
  }
}

}  // namespace modbus

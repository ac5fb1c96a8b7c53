#include "modbus/tcp.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <exception>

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

TCPClient::TCPClient(std::string addr, DialFunc dial, std::function<TimePoint()> now)
    : addr_(std::move(addr)),
      dial_(dial ? std::move(dial) : DefaultDial()),
      now_(now ? std::move(now) : std::function<TimePoint()>([] { return net::Clock::now(); })) {}

TCPClient::~TCPClient() = default;

base::Result<Response> TCPClient::Do(uint8_t unit, const Request& req, Duration timeout, int retries) {
  auto pdu = EncodePDU(req);
  if (!pdu) return std::unexpected(pdu.error());
  auto ans = RawPDU(unit, *pdu, timeout, retries);
  if (!ans) return std::unexpected(ans.error());
  return DecodePDU(req, *ans);
}

// ---- waiting for a queued call ----

namespace {

// Op::state values.
constexpr uint32_t kQueued = 0;    // waiting in line, its caller runs
constexpr uint32_t kSleeping = 1;  // waiting in line, its caller sleeps on the state word
constexpr uint32_t kDone = 2;      // finished: result (or exception) set
constexpr uint32_t kLead = 3;      // its caller now runs the queue, this call first

void futexWait(std::atomic<uint32_t>& word, uint32_t val) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

struct TCPClient::Op {
  uint8_t unit;
  std::span<const uint8_t> pdu;
  Duration timeout;
  int retries;
  base::Result<Bytes> result;
  std::exception_ptr exc;
  std::atomic<uint32_t> state{kQueued};
  Op* next = nullptr;  // guarded by qmu_

  // Sets the final state and wakes the caller if it sleeps. The caller may return (and its Op
  // go away) as soon as it sees the state: the wake-up uses only the word's address, which the
  // kernel treats as a key and never reads.
  void post(uint32_t v) {
    if (state.exchange(v, std::memory_order_acq_rel) == kSleeping) futexWakeAll(state);
  }
  // Sleeps until the state is kDone or kLead, and returns it.
  uint32_t await() {
    uint32_t s = state.load(std::memory_order_acquire);
    while (s == kQueued || s == kSleeping) {
      if (s == kQueued && !state.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel)) continue;
      futexWait(state, kSleeping);
      s = state.load(std::memory_order_acquire);
    }
    return s;
  }
  base::Result<Bytes> take() {
    if (exc) std::rethrow_exception(exc);
    return std::move(result);
  }
};

base::Result<Bytes> TCPClient::RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries) {
  // The length field is 16 bits wide; refuse what it cannot carry before anything is sent.
  if (pdu.size() > 0xFFFE) {
    return base::Err(base::Error::Wrap("bad request: the request is too long", ErrBadRequest));
  }
  Op op{unit, pdu, timeout, retries < 0 ? 0 : retries, {}, nullptr};
  bool leader;
  {
    std::scoped_lock q(qmu_);
    if (tail_ != nullptr) {
      tail_->next = &op;
    } else {
      head_ = &op;
    }
    tail_ = &op;
    leader = !leading_;
    leading_ = true;
  }
  if (!leader && op.await() == kDone) return op.take();
  lead(op);
  return op.take();
}

void TCPClient::lead(Op& own) {
  // A waiting Close goes first: it holds mu_ by the time closers_ is back to zero.
  for (uint32_t n; (n = closers_.load()) != 0;) futexWait(closers_, n);
  std::unique_lock conn(mu_);
  Op* next = nullptr;  // who runs the queue after us
  for (int n = 0;; n++) {
    Op* op;
    {
      std::scoped_lock q(qmu_);
      op = head_;
      if (op == nullptr || (n > 0 && (n >= kBatch || closers_.load() != 0))) {
        if (op == nullptr) leading_ = false;
        next = op;
        break;
      }
      head_ = op->next;
      if (head_ == nullptr) tail_ = nullptr;
    }
    exchangeLocked(*op);
    if (op != &own) {
      wakeFinishedLocked();  // normally done already, when this request went out
      finished_ = op;        // woken once the next request is out, or below
    }
  }
  wakeFinishedLocked();
  conn.unlock();
  if (next != nullptr) next->post(kLead);
}

void TCPClient::exchangeLocked(Op& op) {
  try {
    lastUse_.store(now_());
    for (int attempt = 0;; attempt++) {
      op.result = onceLocked(op.unit, op.pdu, op.timeout);
      if (op.result) return;
      dropLocked();
      if (attempt >= op.retries) return;
    }
  } catch (...) {
    // The connection may be in the middle of a frame: start over on a fresh one.
    dropLocked();
    op.exc = std::current_exception();
  }
}

void TCPClient::wakeFinishedLocked() {
  if (finished_ != nullptr) {
    finished_->post(kDone);
    finished_ = nullptr;
  }
}

base::Result<Bytes> TCPClient::onceLocked(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout) {
  if (!conn_) {
    wakeFinishedLocked();  // a connect may take long: nobody waits behind it for nothing
    auto c = dial_("tcp", addr_, timeout);
    if (!c) return base::Err(friendlyNetErr(c.error()));
    // Requests are small and answered at once: send them without waiting to fill a segment.
    (void)(*c)->SetNoDelay(true);
    (void)(*c)->SetKeepAlive(true);
    conn_ = std::move(*c);
  }
  const uint16_t tid = ++tid_;

  // The whole frame in one buffer, written at once.
  std::array<uint8_t, kHeader + kMaxPDU> small;
  Bytes big;
  uint8_t* frame = small.data();
  if (pdu.size() > kMaxPDU) {
    big.resize(kHeader + pdu.size());
    frame = big.data();
  }
  put16(frame, tid);
  put16(frame + 2, 0);
  put16(frame + 4, static_cast<uint16_t>(pdu.size() + 1));
  frame[6] = unit;
  if (!pdu.empty()) std::memcpy(frame + kHeader, pdu.data(), pdu.size());

  conn_->SetDeadline(net::Clock::now() + timeout);
  auto w = conn_->Write(std::span<const uint8_t>(frame, kHeader + pdu.size()));
  // The device works on our request now: meanwhile, wake the caller of the previous exchange.
  wakeFinishedLocked();
  if (!w) return base::Err(friendlyNetErr(w.error()));
  Bytes ans;
  for (;;) {
    uint8_t hdr[kHeader];
    if (auto r = readFrameLocked(hdr, ans); !r) return std::unexpected(r.error());
    if (get16(hdr) == tid) return ans;
    // An answer to an earlier attempt that came late: skip it, still under this deadline.
  }
}

base::Result<> TCPClient::readFrameLocked(uint8_t hdr[kHeader], Bytes& ans) {
  // Makes at least n bytes available in rbuf_ (n <= its size). The part being read (header or
  // PDU) starts partStart bytes in: an end of stream inside it is an unexpected EOF.
  auto need = [this](size_t n, size_t partStart) -> base::Result<> {
    if (rend_ - rpos_ >= n) return {};
    if (rpos_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    while (rend_ - rpos_ < n) {
      std::span<uint8_t> room(rbuf_.data() + rend_, rbuf_.size() - rend_);
      // Nothing read ahead: the answer cannot be here yet, so wait before the first receive.
      auto got = rend_ == rpos_ ? conn_->ReadAfterWait(room) : conn_->Read(room);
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
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  rpos_ = rend_ = 0;
}

void TCPClient::Close() {
  closers_.fetch_add(1);
  std::scoped_lock lock(mu_);
  closers_.fetch_sub(1);
  futexWakeAll(closers_);
  dropLocked();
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

std::shared_ptr<TCPClient> Pool::Get(const std::string& addr) {
  std::scoped_lock lock(mu_);
  auto it = clients_.find(addr);
  if (it != clients_.end()) return it->second;
  auto c = std::make_shared<TCPClient>(addr, dial_, now);
  clients_.emplace(addr, c);
  return c;
}

void Pool::Drop(const std::string& addr) {
  std::scoped_lock lock(mu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) return;
  it->second->Close();
  clients_.erase(it);
}

void Pool::CloseAll() {
  std::scoped_lock lock(mu_);
  for (auto& [addr, c] : clients_) c->Close();
  clients_.clear();
}

size_t Pool::Size() {
  std::scoped_lock lock(mu_);
  return clients_.size();
}

void Pool::ReapOnce() {
  std::scoped_lock lock(mu_);
  const TimePoint t = now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (t - it->second->IdleSince() > idle_) {
      it->second->Close();
      it = clients_.erase(it);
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

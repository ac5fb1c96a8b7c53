#include "modbus/tcp.h"

#include <array>
#include <cstring>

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

base::Result<Bytes> TCPClient::RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries) {
  // The length field is 16 bits wide; refuse what it cannot carry before anything is sent.
  if (pdu.size() > 0xFFFE) {
    return base::Err(base::Error::Wrap("bad request: the request is too long", ErrBadRequest));
  }
  std::scoped_lock lock(mu_);
  lastUse_ = now_();
  if (retries < 0) retries = 0;
  for (int attempt = 0;; attempt++) {
    auto ans = onceLocked(unit, pdu, timeout);
    if (ans) return ans;
    dropLocked();
    if (attempt >= retries) return ans;
  }
}

base::Result<Bytes> TCPClient::onceLocked(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout) {
  if (!conn_) {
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
  if (auto w = conn_->Write(std::span<const uint8_t>(frame, kHeader + pdu.size())); !w) {
    return base::Err(friendlyNetErr(w.error()));
  }
  Bytes ans;
  for (;;) {
    uint8_t hdr[kHeader];
    if (auto r = conn_->ReadFull(hdr); !r) return base::Err(friendlyNetErr(r.error()));
    const uint16_t length = get16(hdr + 4);
    if (length < 2 || length > 260 || get16(hdr + 2) != 0) {
      return base::Err("the device did not answer with Modbus TCP");
    }
    ans.resize(length - 1u);
    if (auto r = conn_->ReadFull(ans); !r) return base::Err(friendlyNetErr(r.error()));
    if (get16(hdr) == tid) return ans;
    // An answer to an earlier attempt that came late: skip it, still under this deadline.
  }
}

void TCPClient::dropLocked() {
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

void TCPClient::Close() {
  std::scoped_lock lock(mu_);
  dropLocked();
}

TimePoint TCPClient::IdleSince() {
  std::scoped_lock lock(mu_);
  return lastUse_;
}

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

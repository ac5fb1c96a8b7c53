#include "modbus/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "modbus/device_io.h"

namespace modbus {

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kMaxPDU = 259;  // largest length field (260) minus the unit id

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Waits `d`, or less when the connection is closed meanwhile; false when it was.
bool sleepUnlessClosed(net::Conn& c, net::Duration d) {
  const auto until = net::Clock::now() + d;
  while (!c.closed()) {
    const auto left = until - net::Clock::now();
    if (left <= net::Duration::zero()) return true;
    std::this_thread::sleep_for(std::min<net::Duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

size_t exceptionAnswer(uint8_t fn, uint8_t code, uint8_t* out) {
  out[0] = static_cast<uint8_t>(fn | 0x80);
  out[1] = code;
  return 2;
}

}  // namespace

Server::Server(uint8_t unit) : Unit(unit) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> NewServer(uint8_t unit) { return std::make_unique<Server>(unit); }

base::Result<std::string> Server::Listen(std::string_view addr) {
  if (ln_) return base::Err("the server is already listening");
  auto l = net::Listener::Listen(addr);
  if (!l) return std::unexpected(l.error());
  ln_ = std::move(*l);
  std::string where = ln_->Addr();
  accept_ = std::jthread([this] { acceptLoop(); });
  return where;
}

void Server::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return;  // the listener was closed (or failed for good)
    (void)(*c)->SetNoDelay(true);
    reapDone();
    std::scoped_lock lock(connMu_);
    if (closing_) return;
    connSlot& slot = conns_.emplace_back();
    slot.conn = std::move(*c);
    slot.th = std::jthread([this, &slot] {
      serve(*slot.conn);
      slot.conn->Close();
      std::scoped_lock l(connMu_);
      slot.done = true;
    });
  }
}

void Server::reapDone() {
  std::list<connSlot> done;
  {
    std::scoped_lock lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
  for (auto& s : done) s.th.join();
}

void Server::Close() {
  std::scoped_lock once(closeMu_);
  {
    std::scoped_lock lock(connMu_);
    closing_ = true;
  }
  if (ln_) ln_->Close();
  if (accept_.joinable()) accept_.join();
  std::list<connSlot> all;
  {
    std::scoped_lock lock(connMu_);
    for (auto& s : conns_) s.conn->Close();
    all.splice(all.end(), conns_);
  }
  for (auto& s : all) s.th.join();
}

void Server::serve(net::Conn& c) {
  deviceio::Prepare(c);
  uint8_t req[kHeader + kMaxPDU];
  uint8_t ans[kHeader + kMaxAnswer];
  int answers = 0;
  for (;;) {
    if (!deviceio::ReadFull(c, req, kHeader)) return;
    const uint16_t length = get16(req + 4);
    if (length < 2 || length > 260) return;
    const size_t n = length - 1u;
    if (!deviceio::ReadFull(c, req + kHeader, n)) return;
    Tables* t = TablesFor(req[6]);
    if (t == nullptr) continue;
    const std::span<const uint8_t> pdu(req + kHeader, n);
    size_t alen;
    if (Faults) {
      const FaultPlan plan = Faults->Plan(req[6], pdu);
      if (plan.drop) continue;
      if (plan.delay > net::Duration::zero() && !sleepUnlessClosed(c, plan.delay)) return;
      if (plan.exception) {
        alen = exceptionAnswer(n > 0 ? pdu[0] : 0, *plan.exception, ans + kHeader);
      } else {
        alen = HandleInto(*t, pdu, ans + kHeader);
      }
      // On TCP nothing can spoil bytes on the way; a garbled answer names another function.
      if (plan.garble) ans[kHeader] ^= 0x20;
    } else {
      alen = HandleInto(*t, pdu, ans + kHeader);
    }
    std::memcpy(ans, req, 4);  // transaction and protocol id as they came
    put16(ans + 4, static_cast<uint16_t>(alen + 1));
    ans[6] = req[6];
    if (!deviceio::WriteAll(c, ans, kHeader + alen)) return;
    ++answers;
    if (Faults && Faults->settings().closeAfter > 0 && answers >= Faults->settings().closeAfter) {
      Faults->LogClose(c.RemoteAddr(), answers);
      return;
    }
  }
}

Tables* Server::TablesFor(uint8_t unit) {
  if (Unit != 0 && unit != Unit) return nullptr;
  if (Units.empty()) return this;
  auto it = Units.find(unit);
  return it == Units.end() ? nullptr : it->second.get();
}

Tables& Server::AddUnit(uint8_t unit) {
  auto& slot = Units[unit];
  if (!slot) slot = std::make_unique<Tables>();
  return *slot;
}

Bytes Server::Handle(std::span<const uint8_t> pdu) {
  uint8_t out[kMaxAnswer];
  size_t n = HandleInto(pdu, out);
  return Bytes(out, out + n);
}

size_t Server::HandleInto(std::span<const uint8_t> pdu, uint8_t* out) { return HandleInto(*this, pdu, out); }

size_t Server::HandleInto(Tables& t, std::span<const uint8_t> pdu, uint8_t* out) {
  std::scoped_lock lock(mu_);
  Requests.fetch_add(1, std::memory_order_relaxed);
  return handleLocked(t, pdu, out);
}

size_t Server::handleLocked(Tables& t, std::span<const uint8_t> pdu, uint8_t* out) {
  const size_t n = pdu.size();
  const uint8_t* p = pdu.data();
  const uint8_t fn = n > 0 ? p[0] : 0;

  if (fn == 43) {
    if (n < 4 || p[1] != 0x0E) return exceptionAnswer(fn, 1, out);
    static constexpr uint8_t head[] = {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03};
    std::memcpy(out, head, sizeof head);
    size_t at = sizeof head;
    const std::string* texts[] = {&t.ID.Vendor, &t.ID.Product, &t.ID.Revision};
    for (uint8_t id = 0; id < 3; id++) {
      // A length travels in one byte: longer texts are cut to fit.
      const size_t len = std::min<size_t>(texts[id]->size(), 255);
      out[at] = id;
      out[at + 1] = static_cast<uint8_t>(len);
      std::memcpy(out + at + 2, texts[id]->data(), len);
      at += 2 + len;
    }
    return at;
  }
  // A function we do not implement is refused as such, whatever its length; only the
  // functions we know have a shortest request.
  switch (fn) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16:
      break;
    default:
      return exceptionAnswer(fn, 1, out);
  }
  if (n < 5) return exceptionAnswer(fn, 3, out);

  const uint32_t a = get16(p + 1);
  const uint32_t q = get16(p + 3);
  switch (fn) {
    case 1:
    case 2: {
      if (q == 0 || q > 2000) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      const uint8_t* table = (fn == 1 ? t.Coils.data() : t.Discrete.data()) + a;
      const size_t bytes = (q + 7) / 8;
      out[0] = fn;
      out[1] = static_cast<uint8_t>(bytes);
      std::memset(out + 2, 0, bytes);
      for (uint32_t i = 0; i < q; i++) {
        if (table[i] != 0) out[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      return 2 + bytes;
    }
    case 3:
    case 4: {
      if (q == 0 || q > 125) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      const uint16_t* table = (fn == 3 ? t.Holding.data() : t.Input.data()) + a;
      out[0] = fn;
      out[1] = static_cast<uint8_t>(2 * q);
      for (uint32_t i = 0; i < q; i++) put16(out + 2 + 2 * i, table[i]);
      return 2 + 2 * q;
    }
    case 5:
      if (q != 0xFF00 && q != 0x0000) return exceptionAnswer(fn, 3, out);
      t.Coils[a] = q == 0xFF00 ? 1 : 0;
      std::memcpy(out, p, 5);
      return 5;
    case 6:
      t.Holding[a] = static_cast<uint16_t>(q);
      std::memcpy(out, p, 5);
      return 5;
    case 15:
      if (q == 0 || q > 1968 || n < 6 + (q + 7) / 8) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      for (uint32_t i = 0; i < q; i++) t.Coils[a + i] = (p[6 + i / 8] >> (i % 8)) & 1;
      std::memcpy(out, p, 5);
      return 5;
    case 16:
      if (q == 0 || q > 123 || n < 6 + 2 * q) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      for (uint32_t i = 0; i < q; i++) t.Holding[a + i] = get16(p + 6 + 2 * i);
      std::memcpy(out, p, 5);
      return 5;
    default:
      return exceptionAnswer(fn, 1, out);
  }
}

}  // namespace modbus

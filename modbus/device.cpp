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

// Whether addresses a..a+q-1 touch one of the holes.
bool missing(const std::vector<Tables::Range>& holes, uint32_t a, uint32_t q) {
  for (const auto& h : holes) {
    if (a <= h.last && a + q - 1 >= h.first) return true;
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
  // Closed connections give their descriptors back as they end, so a shortage passes once
  // clients leave; until then the listener waits and retries. One line says so.
  ln_->SetOutOfResourcesHook([this](const std::string& reason) { outOfDescriptors(reason); });
  std::string where = ln_->Addr();
  accept_ = std::jthread([this] { acceptLoop(); });
  return where;
}

void Server::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return;  // the listener was closed (or failed for good)
    reapDone();
    if (!deviceio::RoomForMore()) {
      // Closed at once: the client hears so rather than waiting in the queue for nothing.
      outOfDescriptors("too many open files");
      continue;
    }
    short_ = false;
    (void)(*c)->SetNoDelay(true);
    std::scoped_lock lock(connMu_);
    if (closing_) return;
    connSlot& slot = conns_.emplace_back();
    slot.conn = std::move(*c);
    slot.th = std::jthread([this, &slot] {
      serve(*slot.conn);
      // The descriptor goes back at once: the next accept may need it. Only the finished
      // thread waits for reapDone.
      std::scoped_lock l(connMu_);
      slot.conn.reset();
      slot.done = true;
    });
  }
}

void Server::outOfDescriptors(const std::string& reason) {
  if (short_) return;
  short_ = true;
  if (Log) Log("cannot take a connection: " + reason + "; new clients are turned away until others close");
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
    for (auto& s : conns_) {
      if (s.conn) s.conn->Close();
    }
    all.splice(all.end(), conns_);
  }
  for (auto& s : all) s.th.join();
}

void Server::CountPlan(const FaultPlan& plan) {
  const int applied = (plan.drop ? 1 : 0) + (plan.delay > net::Duration::zero() ? 1 : 0) + (plan.exception ? 1 : 0) +
                      (plan.garble ? 1 : 0);
  if (applied > 0) FaultsApplied.fetch_add(applied, std::memory_order_relaxed);
}

void Server::serve(net::Conn& c) {
  deviceio::Prepare(c);
  uint8_t req[kHeader + kMaxPDU];
  uint8_t ans[kHeader + kMaxAnswer];
  int answers = 0;
  const std::string peer = Traffic ? c.RemoteAddr() : std::string();
  for (;;) {
    if (!deviceio::ReadFull(c, req, kHeader)) return;
    const uint16_t length = get16(req + 4);
    if (length < 2 || length > 260) return;
    const size_t n = length - 1u;
    if (!deviceio::ReadFull(c, req + kHeader, n)) return;
    // Protocol id 0 is Modbus; anything else is not for us and gets no answer.
    if (req[2] != 0 || req[3] != 0) continue;
    Tables* t = TablesFor(req[6]);
    if (t == nullptr) continue;
    const auto started = net::Clock::now();
    const std::span<const uint8_t> pdu(req + kHeader, n);
    CountRequest(pdu[0]);
    const std::shared_ptr<FaultInjector> faults = Faults.load();
    auto note = [&](size_t sent) {
      if (Traffic) {
        Traffic(Exchange{"tcp", peer, req[6], pdu[0], std::span<const uint8_t>(req, kHeader + n),
                         std::span<const uint8_t>(ans, sent), net::Clock::now() - started});
      }
    };
    size_t alen;
    if (faults) {
      const FaultPlan plan = faults->Plan(req[6], pdu);
      CountPlan(plan);
      if (plan.drop) {
        note(0);
        continue;
      }
      if (plan.delay > net::Duration::zero() && !sleepUnlessClosed(c, plan.delay)) return;
      if (plan.exception) {
        alen = exceptionAnswer(pdu[0], *plan.exception, ans + kHeader);
      } else {
        alen = HandleInto(*t, pdu, ans + kHeader);
      }
      if (ans[kHeader] & 0x80) ExceptionsSent.fetch_add(1, std::memory_order_relaxed);
      // On TCP nothing can spoil bytes on the way; a garbled answer names another function.
      if (plan.garble) ans[kHeader] ^= 0x20;
    } else {
      alen = HandleInto(*t, pdu, ans + kHeader);
      if (ans[kHeader] & 0x80) ExceptionsSent.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(ans, req, 4);  // transaction and protocol id as they came
    put16(ans + 4, static_cast<uint16_t>(alen + 1));
    ans[6] = req[6];
    if (!deviceio::WriteAll(c, ans, kHeader + alen)) return;
    note(kHeader + alen);
    ++answers;
    if (faults && faults->settings().closeAfter > 0 && answers >= faults->settings().closeAfter) {
      FaultsApplied.fetch_add(1, std::memory_order_relaxed);
      faults->LogClose(c.RemoteAddr(), answers);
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
    return identificationLocked(t, p[2], p[3], out);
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
  // The holes come after every other check of the request; they hold for single writes too.
  auto holes = [&](const std::vector<Tables::Range>& h, uint32_t count) { return !h.empty() && missing(h, a, count); };
  switch (fn) {
    case 1:
    case 2: {
      if (q == 0 || q > 2000) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      if (holes(fn == 1 ? t.MissingCoils : t.MissingDiscrete, q)) return exceptionAnswer(fn, 2, out);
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
      if (holes(fn == 3 ? t.MissingHolding : t.MissingInput, q)) return exceptionAnswer(fn, 2, out);
      const uint16_t* table = (fn == 3 ? t.Holding.data() : t.Input.data()) + a;
      out[0] = fn;
      out[1] = static_cast<uint8_t>(2 * q);
      for (uint32_t i = 0; i < q; i++) put16(out + 2 + 2 * i, table[i]);
      return 2 + 2 * q;
    }
    case 5:
      if (q != 0xFF00 && q != 0x0000) return exceptionAnswer(fn, 3, out);
      if (holes(t.MissingCoils, 1)) return exceptionAnswer(fn, 2, out);
      t.Coils[a] = q == 0xFF00 ? 1 : 0;
      std::memcpy(out, p, 5);
      return 5;
    case 6:
      if (holes(t.MissingHolding, 1)) return exceptionAnswer(fn, 2, out);
      t.Holding[a] = static_cast<uint16_t>(q);
      std::memcpy(out, p, 5);
      return 5;
    case 15:
      // The byte count must match the quantity: a client that gets it wrong should hear so.
      if (q == 0 || q > 1968 || n < 6 + (q + 7) / 8 || p[5] != (q + 7) / 8) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      if (holes(t.MissingCoils, q)) return exceptionAnswer(fn, 2, out);
      for (uint32_t i = 0; i < q; i++) t.Coils[a + i] = (p[6 + i / 8] >> (i % 8)) & 1;
      std::memcpy(out, p, 5);
      return 5;
    case 16:
      if (q == 0 || q > 123 || n < 6 + 2 * q || p[5] != 2 * q) return exceptionAnswer(fn, 3, out);
      if (a + q > kTableSize) return exceptionAnswer(fn, 2, out);
      if (holes(t.MissingHolding, q)) return exceptionAnswer(fn, 2, out);
      for (uint32_t i = 0; i < q; i++) t.Holding[a + i] = get16(p + 6 + 2 * i);
      std::memcpy(out, p, 5);
      return 5;
    default:
      return exceptionAnswer(fn, 1, out);
  }
}

size_t Server::identificationLocked(const Tables& t, uint8_t readCode, uint8_t object, uint8_t* out) {
  // Only the basic objects exist: 0 vendor, 1 product, 2 revision.
  constexpr uint8_t kObjects = 3;
  if (readCode < 1 || readCode > 4) return exceptionAnswer(43, 3, out);
  uint8_t first = 0, last = kObjects - 1;
  if (readCode == 4) {
    // One object, and it must exist.
    if (object >= kObjects) return exceptionAnswer(43, 2, out);
    first = last = object;
  } else if (object < kObjects) {
    // A stream from the object asked for; one we do not have starts it from the beginning.
    first = object;
  }
  const uint8_t head[] = {0x2B, 0x0E, readCode, 0x81, 0x00, 0x00, static_cast<uint8_t>(last - first + 1)};
  std::memcpy(out, head, sizeof head);
  size_t at = sizeof head;
  const std::string* texts[] = {&t.ID.Vendor, &t.ID.Product, &t.ID.Revision};
  for (uint8_t id = first; id <= last; id++) {
    // A length travels in one byte: longer texts are cut to fit.
    const size_t len = std::min<size_t>(texts[id]->size(), 255);
    out[at] = id;
    out[at + 1] = static_cast<uint8_t>(len);
    std::memcpy(out + at + 2, texts[id]->data(), len);
    at += 2 + len;
  }
  return at;
}

}  // namespace modbus

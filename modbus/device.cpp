#include "modbus/device.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <fmt/format.h>
#include <future>
#include <thread>
#include <unordered_set>

#include "modbus/device_io.h"
#include "net/ip.h"

namespace modbus {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeader = 7;
constexpr size_t kMaxPDU = 259;  // largest length field (260) minus the unit id

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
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

// The server's loop. Everything in it runs on the loop's one thread: the acceptor's handlers
// directly, each connection's on its own strand of the same context. The work guard keeps
// the loop running without connections (the embedding program may serve on it too).
struct Server::tcpServing {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // the pause before accepting again while out of descriptors
  std::unordered_set<std::shared_ptr<tcpConn>> conns;  // open connections; loop thread only
  bool shortOf = false;  // out of descriptors, already logged; loop thread only
  bool closing = false;  // loop thread only
  bool listening = false;  // guarded by the server's closeMu_
  std::promise<void> drained;  // set on the loop once closing and every connection has ended
  bool drainedSet = false;     // loop thread only
  std::jthread thread;

  // Loop thread. Sets `drained` once Close has begun and the last connection is gone.
  void checkDrained() {
    if (closing && conns.empty() && !drainedSet) {
      drainedSet = true;
      drained.set_value();
    }
  }
};

// One client connection: read a request header, then its PDU, then answer it (after the
// delay its faults ask for, on a timer) and go back to reading. One request at a time: the
// next header is read only once the answer is out. The reading half (readNext, onHeader,
// onBody) and the answering half (answer, onWritten) meet only in onBody; to take requests as
// they arrive, onBody would hand a copy of the request (its bytes, start time and injector)
// to the answering half and call readNext at once, each request would get its own delay
// timer, and the answers would go out through a queue written one frame at a time.
class Server::tcpConn : public std::enable_shared_from_this<tcpConn> {
 public:
  tcpConn(Server& srv, tcp::socket sock) : srv_(srv), sock_(std::move(sock)), strand_(sock_.get_executor()) {
    if (srv_.Traffic) {
      error_code ec;
      auto ep = sock_.remote_endpoint(ec);
      if (!ec) peer_ = net::JoinHostPort(ep.address().to_string(), ep.port());
    }
  }

  void Start() { asio::dispatch(strand_, [self = shared_from_this()] { self->readNext(); }); }

  // Ends the connection at once: a pending read, write or delay finishes with an error and
  // nothing more is started. Any thread; runs on the strand.
  void Stop() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->finish(); });
  }

 private:
  // One request taken from the connection and its answer, from arrival until the answer has
  // been written (or dropped). Several may be under way at once: each waits out its own delay.
  struct pending {
    explicit pending(const asio::strand<asio::any_io_executor>& s) : delay(s) {}
    asio::steady_timer delay;
    uint8_t req[kHeader + kMaxPDU];
    uint8_t ans[kHeader + kMaxAnswer];
    size_t n = 0, alen = 0;
    net::TimePoint started{};
    FaultPlan plan;
    std::shared_ptr<FaultInjector> faults;  // the injector the request found
  };
  // Requests under way on one connection before it stops reading until one is answered.
  static constexpr size_t kMaxPending = 16;

  void readNext() {
    if (done_ || reading_ || pending_.size() >= kMaxPending) return;
    reading_ = true;
    cur_ = std::make_shared<pending>(strand_);
    asio::async_read(sock_, asio::buffer(cur_->req, kHeader),
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->finish();
                       self->onHeader();
                     }));
  }

  void onHeader() {
    const uint16_t length = get16(cur_->req + 4);
    if (length < 2 || length > 260) return finish();
    cur_->n = length - 1u;
    asio::async_read(sock_, asio::buffer(cur_->req + kHeader, cur_->n),
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->finish();
                       self->onBody();
                     }));
  }

  void onBody() {
    reading_ = false;
    std::shared_ptr<pending> p = std::move(cur_);
    take(p);
    readNext();  // the next request is taken as it arrives, whatever this one waits for
  }

  void take(const std::shared_ptr<pending>& p) {
    // Protocol id 0 is Modbus; anything else is not for us and gets no answer.
    if (p->req[2] != 0 || p->req[3] != 0) return;
    Tables* t = srv_.TablesFor(p->req[6]);
    if (t == nullptr) return;
    p->started = net::Clock::now();
    const std::span<const uint8_t> pdu(p->req + kHeader, p->n);
    srv_.CountRequest(pdu[0]);
    p->faults = srv_.Faults.load();
    if (p->faults) {
      p->plan = p->faults->Plan(p->req[6], pdu);
      srv_.CountPlan(p->plan);
    }
    if (p->plan.drop) {
      note(*p, 0);
      return;
    }
    pending_.insert(p);
    if (p->plan.delay <= net::Duration::zero()) return answer(p, *t);
    p->delay.expires_after(p->plan.delay);
    p->delay.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), p, t](error_code ec) {
      if (ec || self->done_) return self->finish();
      self->answer(p, *t);
    }));
  }

  void answer(const std::shared_ptr<pending>& p, Tables& t) {
    const std::span<const uint8_t> pdu(p->req + kHeader, p->n);
    size_t alen;
    if (p->plan.exception) {
      alen = exceptionAnswer(pdu[0], *p->plan.exception, p->ans + kHeader);
    } else {
      alen = srv_.HandleInto(t, pdu, p->ans + kHeader);
    }
    if (p->ans[kHeader] & 0x80) srv_.ExceptionsSent.fetch_add(1, std::memory_order_relaxed);
    // On TCP nothing can spoil bytes on the way; a garbled answer names another function.
    if (p->plan.garble) p->ans[kHeader] ^= 0x20;
    std::memcpy(p->ans, p->req, 4);  // transaction and protocol id as they came
    put16(p->ans + 4, static_cast<uint16_t>(alen + 1));
    p->ans[6] = p->req[6];
    p->alen = kHeader + alen;
    writes_.push_back(p);
    if (writes_.size() == 1) writeNext();
  }

  // Answers go out whole, one after the other, in the order they are ready.
  void writeNext() {
    if (done_ || writes_.empty()) return;
    const std::shared_ptr<pending>& p = writes_.front();
    asio::async_write(sock_, asio::buffer(p->ans, p->alen),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->finish();
                        self->onWritten();
                      }));
  }

  void onWritten() {
    std::shared_ptr<pending> p = std::move(writes_.front());
    writes_.pop_front();
    pending_.erase(p);
    note(*p, p->alen);
    ++answers_;
    if (p->faults && p->faults->settings().closeAfter > 0 && answers_ >= p->faults->settings().closeAfter) {
      srv_.FaultsApplied.fetch_add(1, std::memory_order_relaxed);
      p->faults->LogClose(peerText(), answers_);
      return finish();
    }
    writeNext();
    readNext();  // in case it stopped at kMaxPending
  }

  void note(const pending& p, size_t sent) {
    if (!srv_.Traffic) return;
    srv_.Traffic(Exchange{"tcp", peer_, p.req[6], p.req[kHeader], std::span<const uint8_t>(p.req, kHeader + p.n),
                          std::span<const uint8_t>(p.ans, sent), net::Clock::now() - p.started});
  }

  std::string peerText() {
    if (!peer_.empty()) return peer_;
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    return ec ? std::string() : net::JoinHostPort(ep.address().to_string(), ep.port());
  }

  // Closes the socket (the descriptor goes back at once: the next accept may need it) and
  // leaves the server's list.
  void finish() {
    if (done_) return;
    done_ = true;
    error_code ignored;
    for (const auto& p : pending_) p->delay.cancel();
    sock_.close(ignored);
    asio::post(srv_.tcp_->io, [self = shared_from_this()] {
      self->srv_.tcp_->conns.erase(self);
      self->srv_.tcp_->checkDrained();
    });
  }

  Server& srv_;
  tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  std::string peer_;  // the client's address for the traffic log; constant
  // The rest is the strand's.
  bool done_ = false;
  bool reading_ = false;
  std::shared_ptr<pending> cur_;  // the request being read
  std::set<std::shared_ptr<pending>> pending_;    // taken and not yet answered
  std::deque<std::shared_ptr<pending>> writes_;   // answers ready, the first being written
  int answers_ = 0;
};

Server::Server(uint8_t unit) : Unit(unit) {}

Server::~Server() { Close(); }

std::unique_ptr<Server> NewServer(uint8_t unit) { return std::make_unique<Server>(unit); }

namespace {

// "listen tcp ADDR: CALL: what went wrong", in the words the rest of the program uses for
// socket errors.
base::Error listenError(std::string_view addr, const char* call, const error_code& ec) {
  int code = 0;
  if (ec == asio::error::address_in_use) code = EADDRINUSE;
  else if (ec == asio::error::access_denied) code = EACCES;
  else if (ec == asio::error::address_family_not_supported) code = EAFNOSUPPORT;
  else if (ec == boost::system::errc::address_not_available) code = EADDRNOTAVAIL;
  else if (ec == asio::error::no_descriptors) code = EMFILE;
  if (code != 0) return net::MakeOpError("listen", std::string(addr), call, code);
  return base::Error(fmt::format("listen tcp {}: {}: {}", addr, call, ec.message()));
}

// The reason a failed accept gives, for the log.
std::string acceptReason(const error_code& ec) {
  if (ec == asio::error::no_descriptors) return "too many open files";
  if (ec == asio::error::no_buffer_space) return "no buffer space available";
  if (ec == asio::error::no_memory) return "cannot allocate memory";
  return ec.message();
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

base::Result<std::string> Server::Listen(std::string_view addr) {
  std::scoped_lock once(closeMu_);
  if (tcp_ && tcp_->listening) return base::Err("the server is already listening");
  // Numeric hosts only, plus "localhost"; an empty host is every IPv4 address.
  std::string host, port;
  if (!net::SplitHostPort(addr, &host, &port)) {
    return base::Err(fmt::format("listen tcp address {}: missing port in address", addr));
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return base::Err(fmt::format("listen tcp address {}: invalid port", addr));
  }
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  auto ip = net::IP::Parse(host);
  if (!ip) return base::Err(fmt::format("listen tcp address {}: not a numeric address and port", addr));
  error_code ec;
  const auto where = asio::ip::make_address(ip->String(), ec);
  if (ec) return base::Err(fmt::format("listen tcp address {}: not a numeric address and port", addr));
  const tcp::endpoint ep(where, static_cast<uint16_t>(std::stoul(port)));

  // The acceptor is the loop's once the first accept is under way; until then only this
  // thread knows it.
  tcp::acceptor a(serving().io);
  if (a.open(ep.protocol(), ec); ec) return base::Err(listenError(addr, "socket", ec));
  if (deviceio::PrepareListener(a, ec); ec) return base::Err(listenError(addr, "socket", ec));
  if (a.bind(ep, ec); ec) return base::Err(listenError(addr, "bind", ec));
  if (a.listen(512, ec); ec) return base::Err(listenError(addr, "listen", ec));
  const auto local = a.local_endpoint(ec);
  std::string text = ec ? std::string() : net::JoinHostPort(local.address().to_string(), local.port());
  tcp_->listening = true;
  asio::post(tcp_->io, [this, a = std::make_shared<tcp::acceptor>(std::move(a))]() mutable {
    tcp_->acceptor = std::move(*a);
    accept();
  });
  return text;
}

Server::tcpServing& Server::serving() {
  if (tcp_) return *tcp_;
  tcp_ = std::make_unique<tcpServing>();
  tcp_->thread = std::jthread([t = tcp_.get()] {
    for (;;) {
      try {
        t->io.run();
        return;
      } catch (...) {
        // A handler must not throw (a Traffic or Log callback might); the loop goes on.
      }
    }
  });
  return *tcp_;
}

boost::asio::io_context& Server::Context() {
  std::scoped_lock once(closeMu_);
  return serving().io;
}

void Server::accept() {
  tcpServing& t = *tcp_;
  t.acceptor.async_accept(asio::make_strand(t.io), [this](error_code ec, tcp::socket sock) {
    tcpServing& t = *tcp_;
    if (t.closing) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (outOfResources(ec)) {
        // Closed connections give their descriptors back as they end, so a shortage passes
        // once clients leave; until then the listener waits and retries. One line says so.
        outOfDescriptors(acceptReason(ec));
        t.retry.expires_after(std::chrono::milliseconds(10));
        t.retry.async_wait([this](error_code e) {
          if (!e && !tcp_->closing) accept();
        });
        return;
      }
      if (ec == asio::error::connection_aborted) return accept();
      // Anything else ends the listener for good, as a closed one.
      return;
    }
    if (!deviceio::RoomForMore()) {
      // Closed at once: the client hears so rather than waiting in the queue for nothing.
      error_code ignored;
      sock.close(ignored);
      outOfDescriptors("too many open files");
      return accept();
    }
    t.shortOf = false;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<tcpConn>(*this, std::move(sock));
    t.conns.insert(c);
    c->Start();
    accept();
  });
}

void Server::outOfDescriptors(const std::string& reason) {
  if (tcp_->shortOf) return;
  tcp_->shortOf = true;
  if (Log) Log("cannot take a connection: " + reason + "; new clients are turned away until others close");
}

void Server::Close() {
  std::scoped_lock once(closeMu_);
  if (!tcp_) return;
  tcpServing& t = *tcp_;
  // On the loop: no more accepting, every connection ended. Once the last has gone, the loop
  // stops (with whatever else the embedding program still has on it) and its thread returns.
  auto drained = t.drained.get_future();
  asio::post(t.io, [&t] {
    t.closing = true;
    error_code ignored;
    t.acceptor.close(ignored);
    t.retry.cancel();
    for (const auto& c : t.conns) c->Stop();
    t.checkDrained();
  });
  drained.wait();
  t.guard.reset();
  t.io.stop();
  if (t.thread.joinable()) t.thread.join();
  t.conns.clear();
  tcp_.reset();
}

void Server::CountPlan(const FaultPlan& plan) {
  const int applied = (plan.drop ? 1 : 0) + (plan.delay > net::Duration::zero() ? 1 : 0) + (plan.exception ? 1 : 0) +
                      (plan.garble ? 1 : 0);
  if (applied > 0) FaultsApplied.fetch_add(applied, std::memory_order_relaxed);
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
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16: case 22: case 23:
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
    case 22: {
      // Mask write: the bits of AND are kept, the others come from OR.
      if (n < 7) return exceptionAnswer(fn, 3, out);
      if (holes(t.MissingHolding, 1)) return exceptionAnswer(fn, 2, out);
      const uint16_t andMask = static_cast<uint16_t>(q);
      const uint16_t orMask = get16(p + 5);
      t.Holding[a] = static_cast<uint16_t>((t.Holding[a] & andMask) | (orMask & ~andMask));
      std::memcpy(out, p, 7);
      return 7;
    }
    case 23: {
      // Read/write: q registers read from a, wq written from wa; the write comes first, so the
      // read sees it where the two ranges meet.
      if (n < 10) return exceptionAnswer(fn, 3, out);
      const uint32_t wa = get16(p + 5);
      const uint32_t wq = get16(p + 7);
      if (q == 0 || q > 125 || wq == 0 || wq > 121 || p[9] != 2 * wq || n < 10 + 2 * wq) {
        return exceptionAnswer(fn, 3, out);
      }
      if (a + q > kTableSize || wa + wq > kTableSize) return exceptionAnswer(fn, 2, out);
      if (!t.MissingHolding.empty() && (missing(t.MissingHolding, a, q) || missing(t.MissingHolding, wa, wq))) {
        return exceptionAnswer(fn, 2, out);
      }
      for (uint32_t i = 0; i < wq; i++) t.Holding[wa + i] = get16(p + 10 + 2 * i);
      out[0] = fn;
      out[1] = static_cast<uint8_t>(2 * q);
      for (uint32_t i = 0; i < q; i++) put16(out + 2 + 2 * i, t.Holding[a + i]);
      return 2 + 2 * q;
    }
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

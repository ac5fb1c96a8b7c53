#include "modbus/tcp.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/ip.h"

namespace modbus {

namespace {

using boost::system::error_code;
using asio::ip::tcp;

constexpr size_t kHeader = 7;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

const base::Error& closedByUs() {
  static const base::Error e = base::Error::Wrap("Corvane Voza closed the connection to the PLC", net::ErrClosed);
  return e;
}

// The errno value of a socket failure, on every platform, for OpError's `code` (0 when there
// is none to be had).
int errnoOf(const error_code& ec) {
  namespace e = asio::error;
  struct Pair {
    e::basic_errors asio;
    int code;
  };
  static const Pair pairs[] = {
      {e::connection_refused, ECONNREFUSED}, {e::connection_reset, ECONNRESET},
      {e::connection_aborted, ECONNABORTED}, {e::timed_out, ETIMEDOUT},
      {e::network_unreachable, ENETUNREACH}, {e::host_unreachable, EHOSTUNREACH},
      {e::network_down, ENETDOWN},           {e::network_reset, ENETRESET},
      {e::broken_pipe, EPIPE},               {e::address_in_use, EADDRINUSE},
      {e::not_connected, ENOTCONN},          {e::access_denied, EACCES},
      {e::no_buffer_space, ENOBUFS},         {e::address_family_not_supported, EAFNOSUPPORT},
      {e::no_descriptors, EMFILE},           {e::invalid_argument, EINVAL},
  };
  for (const Pair& p : pairs) {
    if (ec == p.asio) return p.code;
  }
  return 0;  // the message still says what happened
}

// A failed socket call as net reports it: an OpError with the op, the address, the errno-style
// code and the system's words.
base::Error opError(const char* op, const std::string& addr, const char* syscall, const error_code& ec) {
  if (int code = errnoOf(ec); code != 0) return net::MakeOpError(op, addr, syscall, code);
  std::string text = ec.message();
  return base::Error::WithDetail(fmt::format("{} tcp {}: {}: {}", op, addr, syscall, text),
                                 net::OpError{op, addr, 0, text});
}

// "host:port" as an endpoint: an IPv4 address, a bracketed IPv6 address with optional zone,
// or "localhost" (127.0.0.1); names are never looked up. Errors read as the connect's.
base::Result<tcp::endpoint> parseAddr(std::string_view addr) {
  auto fail = [&](std::string_view why) { return base::Err(fmt::format("dial tcp address {}: {}", addr, why)); };
  std::string host, port;
  if (!net::SplitHostPort(addr, &host, &port)) return fail("missing port in address");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return fail("invalid port");
  }
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  auto ip = net::IP::Parse(host);
  if (!ip) return fail("not a numeric address and port");
  error_code ec;
  asio::ip::address a = asio::ip::make_address(ip->String(), ec);
  if (ec) return fail("not a numeric address and port");
  return tcp::endpoint(a, static_cast<uint16_t>(std::stoul(port)));
}

// Whether the calling thread runs handlers of ex (a wait there would stop them).
bool runsHandlersOf(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  return false;
}

}  // namespace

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

struct TCPClient::Op {
  uint8_t unit = 0;
  Bytes frame;  // the request frame; its transaction id is set for each attempt
  Duration timeout{};
  int retries = 0;
  RawDone done;
  const std::atomic<bool>* abandoned = nullptr;
  int attempt = 0;
  uint16_t tid = 0;
  bool sent = false;     // the current attempt's request is on its way
  TimePoint deadline{};  // the current attempt's, on the client's clock
};

// One connection. Its handlers hold it, so the socket and the buffer they use stay until they
// have run; a handler whose link is no longer the client's is stale and does nothing.
struct TCPClient::Link {
  explicit Link(const asio::strand<asio::any_io_executor>& s) : sock(s) {}
  tcp::socket sock;
  bool connected = false;
  bool reading = false;              // a read is outstanding
  std::array<uint8_t, 512> rbuf{};   // bytes [0, rend) read, not yet used
  size_t rend = 0;
};

TCPClient::TCPClient(asio::any_io_executor ex, std::string addr, std::function<TimePoint()> now, ConnectHook connect)
    : addr_(std::move(addr)),
      now_(now ? std::move(now) : std::function<TimePoint()>([] { return net::Clock::now(); })),
      connect_(std::move(connect)),
      strand_(asio::make_strand(ex)),
      timer_(strand_) {}

TCPClient::~TCPClient() = default;

void TCPClient::Submit(uint8_t unit, const Request& req, Duration timeout, int retries, Done done,
                       const std::atomic<bool>* abandoned) {
  auto fail = [this](Done d, base::Error err) {
    asio::post(strand_, [d = std::move(d), err = std::move(err)] {
      try {
        d(base::Err(err));
      } catch (...) {
      }
    });
  };
  std::shared_ptr<Op> op;
  try {
    auto pdu = EncodePDU(req);
    if (!pdu) return fail(std::move(done), pdu.error());
    op = std::make_shared<Op>();
    op->unit = unit;
    op->frame = std::move(*pdu);
    op->timeout = timeout;
    op->retries = retries < 0 ? 0 : retries;
    op->abandoned = abandoned;
    op->done = [req, done](base::Result<Bytes> r) {
      base::Result<Response> out = base::Err("Corvane Voza ran out of resources for this request");
      try {
        out = r ? DecodePDU(req, *r) : base::Result<Response>(std::unexpected(r.error()));
      } catch (...) {
      }
      try {
        done(std::move(out));
      } catch (...) {
      }
    };
  } catch (...) {
    return fail(std::move(done), base::Error("Corvane Voza ran out of resources for this request"));
  }
  enqueue(std::move(op));
}

base::Result<Response> TCPClient::Do(uint8_t unit, const Request& req, Duration timeout, int retries) {
  auto pdu = EncodePDU(req);
  if (!pdu) return std::unexpected(pdu.error());
  auto ans = RawPDU(unit, *pdu, timeout, retries);
  if (!ans) return std::unexpected(ans.error());
  return DecodePDU(req, *ans);
}

base::Result<Bytes> TCPClient::RawPDU(uint8_t unit, std::span<const uint8_t> pdu, Duration timeout, int retries) {
  if (strand_.running_in_this_thread() || runsHandlersOf(strand_.get_inner_executor())) {
    return base::Err("a blocking Modbus call on the event loop would stop every session");
  }
  if (retries < 0) retries = 0;
  auto promise = std::make_shared<std::promise<base::Result<Bytes>>>();
  auto future = promise->get_future();
  auto op = std::make_shared<Op>();
  op->unit = unit;
  op->frame.assign(pdu.begin(), pdu.end());
  op->timeout = timeout;
  op->retries = retries;
  op->done = [promise](base::Result<Bytes> r) { promise->set_value(std::move(r)); };
  enqueue(std::move(op));
  // Every connect and attempt is bounded; this limit only keeps a caller from waiting for
  // ever on a loop that has stopped.
  const auto limit = (2 * timeout + std::chrono::seconds(1)) * (retries + 1) + std::chrono::seconds(5);
  if (future.wait_for(limit) != std::future_status::ready) {
    return base::Err("Corvane Voza stopped before the PLC answered");
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::Err("Corvane Voza stopped before the PLC answered");
  }
}

void TCPClient::Close() {
  asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

void TCPClient::enqueue(std::shared_ptr<Op> op) {
  // The length field is 16 bits wide; refuse what it cannot carry before anything is sent.
  if (op->frame.size() > 0xFFFE) {
    asio::post(strand_, [op] { op->done(base::Err(base::Error::Wrap("bad request: the request is too long", ErrBadRequest))); });
    return;
  }
  // The header goes in front of the PDU once, here; each attempt sets its own id.
  Bytes frame(kHeader + op->frame.size());
  put16(frame.data() + 2, 0);
  put16(frame.data() + 4, static_cast<uint16_t>(op->frame.size() + 1));
  frame[6] = op->unit;
  if (!op->frame.empty()) std::memcpy(frame.data() + kHeader, op->frame.data(), op->frame.size());
  op->frame = std::move(frame);
  calls_.fetch_add(1);
  asio::post(strand_, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->line_.push_back(std::move(op));
    self->next();
  });
}

void TCPClient::next() {
  while (!current_ && !line_.empty()) {
    std::shared_ptr<Op> op = std::move(line_.front());
    line_.pop_front();
    if (op->abandoned != nullptr && op->abandoned->load()) {
      // Its page has gone while it waited in line: nobody would see the answer.
      op->done(base::Err("the page closed before this request was sent to the PLC"));
      calls_.fetch_sub(1);
      continue;
    }
    current_ = std::move(op);
    lastUse_.store(now_());
    attempt();
  }
}

void TCPClient::armTimer(Duration d, base::Error onExpiry) {
  due_ = net::Clock::now() + d;
  dueGen_ = gen_;
  dueErr_ = std::move(onExpiry);
  setTimer();
}

void TCPClient::setTimer() {
  if (timerSet_ && timerAt_ <= due_) return;  // fires in time; then looks again
  timerSet_ = true;
  timerAt_ = due_;
  timer_.expires_at(timerAt_);  // a wait set for a later time ends as aborted
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
    if (ec != asio::error::operation_aborted) self->onTimer();
  }));
}

void TCPClient::onTimer() {
  timerSet_ = false;
  if (dueGen_ != gen_ || !current_) return;  // nothing runs under a deadline
  if (net::Clock::now() < due_) return setTimer();
  attemptFailed(dueErr_);
}

void TCPClient::attempt() {
  ++gen_;
  if (link_ && link_->connected) return send();
  try {
    std::string target = addr_;
    if (connect_) {
      auto t = connect_(addr_, current_->timeout);
      if (!t) return attemptFailed(t.error());
      target = std::move(*t);
    }
    auto ep = parseAddr(target);
    if (!ep) return attemptFailed(ep.error());
    link_ = std::make_shared<Link>(strand_);
    armTimer(current_->timeout, base::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", addr_), net::ErrTimeout));
    link_->sock.async_connect(*ep, asio::bind_executor(strand_, [self = shared_from_this(), link = link_](
                                                                    const error_code& ec) { self->connected(link, ec); }));
  } catch (...) {
    // Out of resources: not tried again.
    dropConn();
    if (current_) finish(base::Err("Corvane Voza ran out of resources for this request"));
  }
}

void TCPClient::connected(const std::shared_ptr<Link>& link, const error_code& ec) {
  if (link != link_ || !current_) return;  // timed out or closed meanwhile
  if (ec) return attemptFailed(opError("dial", addr_, "connect", ec));
  link->connected = true;
  // Requests are small and answered at once: send them without waiting to fill a segment.
  error_code ignored;
  link->sock.set_option(tcp::no_delay(true), ignored);
  link->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  send();
}

void TCPClient::send() {
  ++gen_;  // the connect's timer, should it have fired meanwhile, is stale
  Op& op = *current_;
  op.tid = ++tid_;
  put16(op.frame.data(), op.tid);
  op.sent = true;
  op.deadline = now_() + op.timeout;
  armTimer(op.timeout, net::ErrTimeout);
  asio::async_write(link_->sock, asio::buffer(op.frame),
                    asio::bind_executor(strand_, [self = shared_from_this(), op = current_, gen = gen_](
                                                     const error_code& ec, size_t) {
                      if (gen != self->gen_ || !self->current_ || !ec) return;
                      self->attemptFailed(opError("write", self->addr_, "write", ec));
                    }));
  if (link_->rend > 0) takeFrames();
  if (current_ && current_->sent) readMore();
}

void TCPClient::readMore() {
  Link* l = link_.get();
  if (l == nullptr || !l->connected || l->reading) return;
  if (l->rend == l->rbuf.size()) l->rend = 0;  // cannot happen with frames of at most 267 bytes
  l->reading = true;
  l->sock.async_read_some(asio::buffer(l->rbuf.data() + l->rend, l->rbuf.size() - l->rend),
                          asio::bind_executor(strand_, [self = shared_from_this(), link = link_](const error_code& ec,
                                                                                                size_t n) {
                            self->received(link, ec, n);
                          }));
}

void TCPClient::received(const std::shared_ptr<Link>& link, const error_code& ec, size_t n) {
  link->reading = false;
  if (link != link_) return;  // the connection it was for has gone
  const bool asked = current_ && current_->sent;
  if (ec) {
    if (!asked) {
      // The device ended the connection (or it failed) while the line was idle: the next
      // request connects anew.
      dropConn();
      return;
    }
    if (ec == asio::error::eof) return attemptFailed(link->rend > 0 ? net::ErrUnexpectedEOF : net::ErrEOF);
    return attemptFailed(opError("read", addr_, "read", ec));
  }
  link->rend += n;
  if (!asked) {
    link->rend = 0;  // nobody asked for these bytes
  } else {
    takeFrames();
  }
  readMore();
}

void TCPClient::takeFrames() {
  // The deadline is checked on the client's clock before every frame, so a peer that keeps
  // sending frames with other ids cannot hold the attempt past its time limit.
  Link& l = *link_;
  size_t pos = 0;
  while (current_ && current_->sent) {
    if (now_() >= current_->deadline) return attemptFailed(net::ErrTimeout);
    if (l.rend - pos < kHeader) break;
    const uint8_t* h = l.rbuf.data() + pos;
    const uint16_t length = get16(h + 4);
    if (length < 2 || length > 260 || get16(h + 2) != 0) {
      return attemptFailed(base::Error("the device did not answer with Modbus TCP"));
    }
    if (l.rend - pos < kHeader + length - 1u) break;
    const uint16_t tid = get16(h);
    pos += kHeader + length - 1u;
    if (tid == current_->tid) {
      Bytes pdu(h + kHeader, h + kHeader + length - 1u);
      l.rend = 0;  // what follows the answer was not asked for
      return finish(std::move(pdu));
    }
    // An answer to an earlier attempt that came late: skipped, still under this deadline.
  }
  if (pos > 0) {
    std::memmove(l.rbuf.data(), l.rbuf.data() + pos, l.rend - pos);
    l.rend -= pos;
  }
}

void TCPClient::attemptFailed(base::Error err) {
  dropConn();
  Op& op = *current_;
  op.sent = false;
  if (op.attempt >= op.retries) return finish(base::Err(friendlyNetErr(err)));
  op.attempt++;
  attempt();
}

void TCPClient::finish(base::Result<Bytes> r) {
  ++gen_;  // the deadline no longer holds; its timer, still set, finds nothing to do
  std::shared_ptr<Op> op = std::move(current_);
  op->sent = false;
  op->done(std::move(r));
  calls_.fetch_sub(1);
  next();
}

void TCPClient::dropConn() {
  ++gen_;
  if (!link_) return;
  error_code ignored;
  link_->sock.close(ignored);  // its handlers still due run with an error, and are stale
  link_.reset();
}

void TCPClient::closeNow() {
  std::deque<std::shared_ptr<Op>> waiting;
  waiting.swap(line_);  // before the running one finishes, which would start the next
  dropConn();
  timerSet_ = false;
  timer_.cancel();
  if (current_) finish(base::Err(closedByUs()));
  for (auto& op : waiting) {
    op->done(base::Err(closedByUs()));
    calls_.fetch_sub(1);
  }
}

// ---- Pool ----

// The reaper's timer and what its ticks need; the ticks hold it, so it outlives the pool.
struct Pool::Reaper {
  explicit Reaper(asio::any_io_executor ex) : timer(ex) {}
  std::mutex mu;   // held for a tick, and by the pool as it stops the reaper
  Pool* pool = nullptr;  // guarded by mu; null once the pool is going
  asio::steady_timer timer;  // guarded by mu

  static void arm(const std::shared_ptr<Reaper>& r, Duration period) {
    r->timer.expires_after(period);
    r->timer.async_wait([r, period](const error_code& ec) {
      if (ec) return;
      std::scoped_lock lock(r->mu);
      if (r->pool == nullptr) return;
      r->pool->ReapOnce();
      arm(r, period);
    });
  }
};

Pool::Pool(asio::any_io_executor ex, Duration idle, ConnectHook connect)
    : ex_(std::move(ex)), idle_(idle), connect_(std::move(connect)), reaper_(std::make_shared<Reaper>(ex_)) {
  if (idle_ / 2 > Duration::zero()) {
    std::scoped_lock lock(reaper_->mu);
    reaper_->pool = this;
    Reaper::arm(reaper_, idle_ / 2);
  }
}

Pool::~Pool() {
  {
    std::scoped_lock lock(reaper_->mu);
    reaper_->pool = nullptr;
    reaper_->timer.cancel();
  }
  CloseAll();
}

std::unique_ptr<Pool> NewPool(asio::any_io_executor ex, Duration idle) {
  return std::make_unique<Pool>(std::move(ex), idle);
}

std::shared_ptr<TCPClient> Pool::Get(const std::string& addr, uint64_t* mark) {
  std::scoped_lock lock(mu_);
  if (mark != nullptr) *mark = removals_.load();
  auto it = clients_.find(addr);
  if (it != clients_.end()) return it->second;
  auto c = std::make_shared<TCPClient>(ex_, addr, now, connect_);
  clients_.emplace(addr, c);
  return c;
}

void Pool::Drop(const std::string& addr) {
  std::scoped_lock lock(mu_);
  auto it = clients_.find(addr);
  if (it == clients_.end()) return;
  it->second->Close();
  clients_.erase(it);
  removals_.fetch_add(1);
}

void Pool::CloseAll() {
  std::scoped_lock lock(mu_);
  for (auto& [addr, c] : clients_) c->Close();
  clients_.clear();
  removals_.fetch_add(1);
}

size_t Pool::Size() {
  std::scoped_lock lock(mu_);
  return clients_.size();
}

void Pool::ReapOnce() {
  std::scoped_lock lock(mu_);
  const TimePoint t = now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!it->second->Busy() && t - it->second->IdleSince() > idle_) {
      it->second->Close();
      it = clients_.erase(it);
      removals_.fetch_add(1);
    } else {
      ++it;
    }
  }
}

}  // namespace modbus

#include "net/http.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

// GCC 12 reports a boost::optional inside Beast's parser as maybe-uninitialized; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace net::http {

namespace beasthttp = boost::beast::http;

const base::Error& ErrCannotHijack = base::Error::Sentinel("cannot hijack");

// ---------------------------------------------------------------------------------------------
// Request

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Header lists shared by the recorder and the server's writer.

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void SetIn(HeaderList& list, std::string_view name, std::string_view value) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (base::EqualFoldAscii(it->first, name)) {
      it->second = std::string(value);
      // Drop later duplicates so that the header has exactly the new value.
      for (auto jt = list.end(); jt != it + 1;) {
        --jt;
        if (base::EqualFoldAscii(jt->first, name)) jt = list.erase(jt);
      }
      return;
    }
  }
  list.emplace_back(std::string(name), std::string(value));
}

std::string_view GetIn(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

// ---------------------------------------------------------------------------------------------
// ResponseRecorder

void ResponseRecorder::SetHeader(std::string_view name, std::string_view value) { SetIn(headers, name, value); }

std::string_view ResponseRecorder::GetHeader(std::string_view name) const { return GetIn(headers, name); }

void ResponseRecorder::WriteHeader(int s) {
  if (status == 0) status = s;
}

void ResponseRecorder::Write(std::string_view b) {
  if (status == 0) status = 200;
  body.append(b);
}

base::Result<Hijacked> ResponseRecorder::Hijack() {
  if (!can_hijack_ || hijacked) return base::Err(ErrCannotHijack);
  hijacked = true;
  can_hijack_ = false;
  return std::move(hijack_);
}

// ---------------------------------------------------------------------------------------------
// ConnLimit

std::optional<uint64_t> ConnLimit::Enter(std::function<void()> close) {
  std::function<void()> evict;
  uint64_t id = 0;
  {
    std::scoped_lock lock(mu_);
    if (open_.size() >= max_) {
      auto oldest = open_.end();
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second.idleSince != 0 && (oldest == open_.end() || it->second.idleSince < oldest->second.idleSince)) {
          oldest = it;
        }
      }
      if (oldest == open_.end()) return std::nullopt;
      evict = std::move(oldest->second.close);
      open_.erase(oldest);
    }
    id = ++next_;
    open_.emplace(id, entry{std::move(close), id});
  }
  if (evict) evict();
  return id;
}

void ConnLimit::SetIdle(uint64_t id, bool idle) {
  std::scoped_lock lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  if (!idle) {
    it->second.idleSince = 0;
  } else if (it->second.idleSince == 0) {
    it->second.idleSince = ++next_;
  }
}

void ConnLimit::Leave(uint64_t id) {
  std::function<void()> close;  // let go of outside the lock
  std::scoped_lock lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return;
  close = std::move(it->second.close);
  open_.erase(it);
}

size_t ConnLimit::Open() const {
  std::scoped_lock lock(mu_);
  return open_.size();
}

size_t ConnLimit::Idle() const {
  std::scoped_lock lock(mu_);
  return static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& e) { return e.second.idleSince != 0; }));
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// A request body type that keeps the first `keep` bytes and throws the rest away, noting that
// there was more: the server reads bodies to stay in step on a keep-alive connection and hands
// them over only where the handler wants them. Beast still does the framing (Content-Length or
// chunked).
struct DiscardBody {
  struct value_type {
    size_t keep = 0;
    std::string data;
    bool over = false;
  };
  struct reader {
    value_type& v;
    template <bool isRequest, class Fields>
    reader(beasthttp::header<isRequest, Fields>&, value_type& body) : v(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const size_t n = boost::beast::buffer_bytes(buffers);
      if (v.keep > 0 && !v.over) {
        if (v.data.size() + n > v.keep) {
          v.over = true;
          v.data.clear();
        } else {
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b(*it);
            v.data.append(static_cast<const char*>(b.data()), b.size());
          }
        }
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using Parser = beasthttp::request_parser<DiscardBody>;

constexpr size_t kReadChunk = 4096;

std::string ReasonPhrase(int status) {
  auto r = beasthttp::obsolete_reason(beasthttp::int_to_status(static_cast<unsigned>(status)));
  if (r == "<unknown-status>") return "Status";
  return std::string(r);
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Does a comma-separated header value list `token` (ignoring case and blanks)?
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    if (base::EqualFoldAscii(base::TrimSpace(part), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A writer that buffers the whole answer, which the connection sends once the handler returns.
class BufferedWriter : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { SetIn(headers_, name, value); }
  std::string_view GetHeader(std::string_view name) const override { return GetIn(headers_, name); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view body) override {
    if (status_ == 0) status_ = 200;
    body_.append(body);
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const HeaderList& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  HeaderList headers_;
  std::string body_;
};

}  // namespace

namespace {

// The whole answer in one buffer. `close` announces the end of the connection; `keep_open10`
// tells an HTTP/1.0 client that asked for keep-alive that it got it.
std::string BuildResponse(const BufferedWriter& w, bool head, bool close, bool keep_open10) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const auto& [k, v] : w.headers()) {
    if (base::EqualFoldAscii(k, "Content-Length") || base::EqualFoldAscii(k, "Transfer-Encoding") ||
        base::EqualFoldAscii(k, "Connection")) {
      continue;
    }
    // Header names and values come from handlers; never let a line break split the answer.
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool no_body = BodyForbidden(status);
  if (!no_body) out += fmt::format("Content-Length: {}\r\n", w.body().size());
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_open10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!no_body && !head) out += w.body();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServeConn: the same rules as Server's connections, as a state machine on the socket's executor.

std::string PeerText(const boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class AsyncConn;

// The writer of one request on an AsyncConn: Hijack hands the socket and the bytes read past
// the header over to the handler.
class AsyncWriter : public BufferedWriter {
 public:
  explicit AsyncWriter(AsyncConn& c) : c_(c) {}
  base::Result<Hijacked> Hijack() override;
  bool hijacked() const { return hijacked_; }

 private:
  AsyncConn& c_;
  bool hijacked_ = false;
};

// One connection. Every member is used on the socket's executor only; each pending handler
// holds the object.
class AsyncConn : public std::enable_shared_from_this<AsyncConn> {
 public:
  AsyncConn(tcp::socket s, std::shared_ptr<const Handler> h, const ServerOptions& o)
      : sock_(std::move(s)), timer_(sock_.get_executor()), handler_(std::move(h)), opts_(o) {}
  ~AsyncConn() { leave(); }

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  // Counts the connection against the limit, if there is one; false when it must be refused.
  // Any thread, before start.
  bool enter() {
    if (!opts_.limit) return true;
    std::weak_ptr<AsyncConn> weak = weak_from_this();
    auto ex = executor();
    // Closed in its turn for a newer connection: on its own executor, if it is still there.
    auto id = opts_.limit->Enter([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->evicted();
      });
    });
    if (!id) return false;
    id_ = *id;
    return true;
  }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    remote_ = PeerText(sock_);
    // The header time limit runs from the connection's start for its first request.
    arm(opts_.header_timeout);
    readHeader();
  }

  // No room for this connection: a short refusal, then the end.
  void refuse() { sendPlain(503, "too many connections"); }

 private:
  friend class AsyncWriter;

  // A time limit for what the connection does now; when it passes the socket is closed, which
  // ends the pending read or write.
  void arm(Duration d) {
    const uint64_t gen = ++timerGen_;
    timer_.expires_after(std::min<Duration>(d, std::chrono::hours(24)));
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      self->closeNow();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }
  void closeNow() {
    disarm();
    leave();
    error_code ec;
    sock_.close(ec);
  }
  // Closed to make room for a newer connection: only while still waiting for a request.
  void evicted() {
    id_ = 0;  // the limit has let go of it already
    if (!hijacked_) closeNow();
  }
  void leave() {
    if (id_ != 0 && opts_.limit) opts_.limit->Leave(id_);
    id_ = 0;
  }
  void setIdle(bool idle) {
    if (idle == idle_) return;
    idle_ = idle;
    if (id_ != 0) opts_.limit->SetIdle(id_, idle);
  }

  // Reads more bytes into buf_, then calls then(). Any byte makes the connection busy.
  template <class F>
  void readMore(F then) {
    sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), then](error_code ec, size_t n) mutable {
      if (ec) return self->closeNow();
      self->buf_.append(self->chunk_.data(), n);
      self->setIdle(false);
      then();
    });
  }

  void nextRequest() {
    // An idle keep-alive connection waits for its next request's header as long as for the
    // first one's, counted from the end of the answer.
    arm(opts_.header_timeout);
    if (buf_.empty()) {
      setIdle(true);
      return readMore([this] { readHeader(); });
    }
    readHeader();
  }

  void readHeader() {
    if (!p_) {
      p_.emplace();
      p_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.header_limit, UINT32_MAX)));
      p_->body_limit(boost::none);
      p_->eager(false);
      p_->get().body().keep = opts_.body_limit;
    }
    while (!buf_.empty()) {
      boost::beast::error_code ec;
      size_t used = p_->put(asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, used);
      if (!ec && p_->is_header_done()) return headerDone();
      if (ec == beasthttp::error::header_limit) return sendPlain(431);
      if (ec && ec != beasthttp::error::need_more) return sendPlain(400);
      if (ec || used == 0) break;
    }
    readMore([this] { readHeader(); });
  }

  void headerDone() {
    disarm();
    const auto& msg = p_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    size_t q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    for (const auto& f : msg) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req_.remote_addr = remote_;
    req_.version = msg.version();
    if (p_->is_done()) return answer();
    p_->eager(true);
    // The body, however it is framed, must arrive within its own time limit.
    arm(opts_.body_timeout);
    // A client that waits for permission before sending its body gets it.
    if (HasToken(req_.Header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(sock_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
    }
    readBody();
  }

  // Reads the body that follows the header and throws it away (or keeps it up to body_limit).
  void readBody() {
    while (!buf_.empty() && !p_->is_done()) {
      boost::beast::error_code ec;
      size_t used = p_->put(asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, used);
      if (p_->is_done()) break;
      if (ec && ec != beasthttp::error::need_more) return sendPlain(400);
      if (ec || used == 0) break;
    }
    if (p_->is_done()) return answer();
    // A request body is framed by its length or by chunks, so the stream may not end inside.
    readMore([this] { readBody(); });
  }

  void answer() {
    disarm();
    if (opts_.body_limit > 0) {
      if (p_->get().body().over) return sendPlain(413);
      req_.body = std::move(p_->get().body().data);
    }
    bool keepAlive = p_->get().keep_alive();
    const bool old = p_->get().version() < 11;
    const bool head = req_.method == "HEAD";
    p_.reset();
    AsyncWriter w(*this);
    try {
      (*handler_)(w, req_);
    } catch (...) {
      // A handler that throws loses its connection, not the process.
      if (!w.hijacked()) closeNow();
      return;
    }
    if (w.hijacked()) return;  // the connection belongs to the handler now
    if (HasToken(w.GetHeader("Connection"), "close")) keepAlive = false;
    out_ = BuildResponse(w, head, !keepAlive, keepAlive && old);
    arm(opts_.write_timeout);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->out_.clear();
      if (keepAlive) return self->nextRequest();
      self->linger();
    });
  }

  // A fixed plain-text answer sent when no handler runs, always followed by the end. The body
  // is the status and its reason unless `message` is given.
  void sendPlain(int status, std::string_view message = {}) {
    std::string text = message.empty() ? fmt::format("{} {}", status, ReasonPhrase(status)) : std::string(message);
    out_ = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, ReasonPhrase(status), text.size() + (message.empty() ? 0 : 1), text);
    if (!message.empty()) out_ += '\n';
    arm(opts_.write_timeout);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->linger();
    });
  }

  // Ends the connection after an answer: stop sending, then read and drop what the client still
  // sends for a short while, so that the close does not reset the connection before the client
  // has read the answer. Such a connection counts as idle: it may go first for a new one.
  void linger() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    setIdle(true);
    arm(std::chrono::milliseconds(500));
    drained_ = 0;
    drain();
  }
  void drain() {
    sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= 256 * 1024) return self->closeNow();
      self->drain();
    });
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;  // a timer handler acts only for the arming it belongs to
  const std::shared_ptr<const Handler> handler_;
  const ServerOptions opts_;
  uint64_t id_ = 0;    // its entry in opts_.limit; 0 when not (or no longer) counted
  bool idle_ = true;   // as last told to the limit: a fresh connection waits for its request
  bool hijacked_ = false;
  std::string remote_;
  std::string buf_;  // read from the connection, not yet parsed
  std::array<char, kReadChunk> chunk_{};
  std::optional<Parser> p_;
  Request req_;
  std::string out_;  // the answer being written
  size_t drained_ = 0;
};

base::Result<Hijacked> AsyncWriter::Hijack() {
  if (hijacked_) return base::Err(ErrCannotHijack);
  hijacked_ = true;
  c_.disarm();
  c_.hijacked_ = true;
  c_.leave();  // the connection is no longer the HTTP server's to count
  Hijacked h{std::move(c_.sock_), std::move(c_.buf_)};
  c_.buf_.clear();
  return h;
}

}  // namespace

void ServeConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler, const ServerOptions& opts) {
  auto c = std::make_shared<AsyncConn>(std::move(socket), std::move(handler), opts);
  const bool room = c->enter();
  // Started on the socket's executor, like everything after.
  asio::dispatch(c->executor(), [c, room] {
    if (room) return c->start();
    c->refuse();
  });
}

}  // namespace net::http

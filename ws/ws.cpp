#include "ws/ws.h"

#include <cctype>
#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "base/text.h"

namespace ws {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

bool IsUpgrade(const net::http::Request& r) {
  if (!base::EqualFoldAscii(r.Header("Upgrade"), "websocket")) return false;
  return base::AsciiLower(r.Header("Connection")).find("upgrade") != std::string::npos;
}

std::string AcceptKey(std::string_view key) {
  namespace detail = boost::beast::detail;
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, kGUID.data(), kGUID.size());
  uint8_t digest[detail::sha1_context::digest_size];
  detail::finish(ctx, digest);
  std::string out(detail::base64::encoded_size(sizeof digest), '\0');
  out.resize(detail::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

namespace {

// Whether a comma-separated header value lists `token` (any case, blanks ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (base::EqualFoldAscii(base::TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether `key` is what a client must send as Sec-WebSocket-Key: 16 random bytes in base64,
// that is 22 characters of its alphabet and "==".
bool nonceKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (char ch : key.substr(0, 22)) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/')) return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Accept(net::http::ResponseWriter& w, const net::http::Request& r) {
  std::string_view key = r.Header("Sec-WebSocket-Key");
  // Beyond the upgrade headers, what the handshake of RFC 6455 requires: GET over HTTP/1.1, an
  // upgrade token in Connection and a key that is a 16-byte nonce in base64. Such a request gets
  // our own answer.
  if (!IsUpgrade(r) || !nonceKey(key) || r.Header("Sec-WebSocket-Version") != "13" ||
      r.method != "GET" || r.version != 11 || !hasToken(r.Header("Connection"), "upgrade")) {
    net::http::Error(w, "WebSocket required", 400);
    return base::Err("not a websocket request");
  }
  Conn::Request up;
  up.method(beast::http::verb::get);
  up.target(r.target);
  up.version(11);
  for (const auto& [k, v] : r.headers) up.insert(k, v);
  auto h = w.Hijack();
  if (!h) return std::unexpected(h.error());
  if (!h->socket) return base::Err(net::http::ErrCannotHijack);
  return std::make_shared<Conn>(std::move(*h->socket), std::move(h->buffered), std::move(up));
}

void teardown(beast::role_type role, PrefixedSocket& s, error_code& ec) {
  beast::websocket::teardown(role, s.next_layer(), ec);
}

Conn::Conn(tcp::socket s, std::string buffered, Request upgrade)
    : ws_(std::move(s), std::move(buffered)),
      upgrade_(std::move(upgrade)),
      rtimer_(ws_.get_executor()),
      wtimer_(ws_.get_executor()) {
  error_code ec;
  // Replies are small frames written while earlier ones may be unacknowledged: no Nagle delay.
  ws_.next_layer().next_layer().set_option(tcp::no_delay(true), ec);
  ws_.read_message_max(kMaxMessage);
  ws_.auto_fragment(false);
  ws_.text(true);
  beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = kHandshakeLimit;
  t.idle_timeout = beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // The answer carries only Upgrade, Connection and Sec-WebSocket-Accept. Beast still checks
  // the request and computes its own answer, which is not sent.
  const auto key = upgrade_[beast::http::field::sec_websocket_key];
  ws_.next_layer().ReplaceAnswer(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(std::string_view(key.data(), key.size())) + "\r\n\r\n");
}

void Conn::Handshake(std::function<void(bool)> done) {
  ws_.async_accept(upgrade_, [self = shared_from_this(), done = std::move(done)](error_code ec) {
    self->upgrade_ = Request();
    self->ws_.next_layer().EndHandshake();
    if (ec) {
      self->Close();
      return done(false);
    }
    done(true);
  });
}

void Conn::Write(std::string text) {
  if (closed_ || closeSent_) return;
  wq_.push_back(std::move(text));
  if (!writing_) writeNext();
}

void Conn::armRead() {
  if (rtimerSet_ && rtimerAt_ <= readBy_) return;  // fires in time; then looks again
  rtimerSet_ = true;
  rtimerAt_ = readBy_;
  rtimer_.expires_at(rtimerAt_);  // a wait set for a later time ends as aborted
  rtimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec != asio::error::operation_aborted) self->onReadTimer();
  });
}

void Conn::onReadTimer() {
  rtimerSet_ = false;
  if (closed_ || !reading_) return;
  if (net::Clock::now() >= readBy_) return Close();
  armRead();
}

void Conn::armWrite() {
  if (wtimerSet_ && wtimerAt_ <= writeBy_) return;
  wtimerSet_ = true;
  wtimerAt_ = writeBy_;
  wtimer_.expires_at(wtimerAt_);
  wtimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec != asio::error::operation_aborted) self->onWriteTimer();
  });
}

void Conn::onWriteTimer() {
  wtimerSet_ = false;
  if (closed_ || !writing_) return;
  if (net::Clock::now() >= writeBy_) return Close();
  armWrite();
}

void Conn::writeNext() {
  writing_ = true;
  writeBy_ = net::Clock::now() + writeLimit_;
  armWrite();
  ws_.async_write(asio::buffer(wq_.front()), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    if (ec || self->closed_) {
      // The frame did not go out whole: nothing may follow it on this stream.
      self->Close();
      return;
    }
    self->wq_.pop_front();
    if (!self->wq_.empty()) {
      self->writeNext();
    } else if (self->closeWhenWritten_) {
      return self->finishClose();
    }
    if (self->wq_.size() <= kMaxQueued / 2) self->fireDrained();
  });
}

void Conn::fireDrained() {
  if (!drained_) return;
  auto f = std::move(drained_);
  drained_ = nullptr;
  f();
}

void Conn::CloseWhenWritten(uint16_t code, std::string reason) {
  closeWhenWritten_ = true;
  if (code != 0 && closeCode_ == 0) {
    closeCode_ = code;
    closeReason_ = std::move(reason);
    if (closeReason_.size() > 123) closeReason_.resize(123);
  }
  if (!writing_) finishClose();
}

void Conn::finishClose() {
  if (closeSent_) return;
  if (closed_ || closeCode_ == 0 || readFailed_) return Close();
  closeSent_ = true;
  // The client's answer ends a pending read as well; a client that never answers is cut off
  // by the write timer, which watches the close as it watches a frame.
  writing_ = true;
  writeBy_ = net::Clock::now() + kHandshakeLimit;
  armWrite();
  ws_.async_close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(closeCode_), closeReason_), [self = shared_from_this()](error_code) {
    self->writing_ = false;
    self->Close();
  });
}

void Conn::Close() {
  if (!closed_) {
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    rtimerSet_ = wtimerSet_ = false;
    rtimer_.cancel();
    wtimer_.cancel();
  }
  if (!writing_) wq_.clear();
  fireDrained();
}

}  // namespace ws

#include "ws/ws.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "base/text.h"

namespace ws {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadBuffer = 8192;  // one read takes in as much as this of what has arrived

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
constexpr std::string_view kCloseTooBig = "\x03\xF1";  // status 1009

// Grows s to n bytes. Capacity grows at most to the message limit, so a fragmented message
// never makes the connection hold more than that (the library's own growth would double).
void growTo(std::string& s, size_t n) {
  if (n > s.capacity()) {
    std::string t;
    t.reserve(std::max(n, std::min(2 * s.capacity(), kMaxMessage)));
    t.append(s);
    s.swap(t);
  }
  s.resize(n);
}

void unmask(char* p, size_t n, const uint8_t key[4]) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ key[i & 3]);
}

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

base::Result<std::unique_ptr<Conn>> Accept(net::http::ResponseWriter& w, const net::http::Request& r) {
  std::string_view key = r.Header("Sec-WebSocket-Key");
  if (!IsUpgrade(r) || key.empty() || r.Header("Sec-WebSocket-Version") != "13") {
    net::http::Error(w, "WebSocket required", 400);
    return base::Err("not a websocket request");
  }
  auto h = w.Hijack();
  if (!h) return std::unexpected(h.error());
  std::unique_ptr<net::Conn> c = std::move(h->conn);

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  c->SetWriteDeadline(net::Clock::now() + kWriteLimit);
  if (auto wr = c->Write(answer); !wr) {
    c->Close();
    return std::unexpected(wr.error());
  }
  // Replies are small frames written while earlier ones may be unacknowledged: no Nagle delay.
  (void)c->SetNoDelay(true);
  // Whatever limit the HTTP server used for the request header does not apply to the session;
  // its owner sets the read deadline it wants.
  c->SetReadDeadline(net::TimePoint{});
  return std::make_unique<Conn>(std::move(c), std::move(h->buffered));
}

Conn::Conn(std::unique_ptr<net::Conn> c, std::string buffered)
    : c_(std::move(c)), rbuf_(std::max(kReadBuffer, buffered.size())), rend_(buffered.size()) {
  std::memcpy(rbuf_.data(), buffered.data(), buffered.size());
}

base::Result<> Conn::fill(size_t n, bool frame_start) {
  if (buffered() >= n) return {};
  if (rpos_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, buffered());
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (buffered() < n) {
    if (auto t = inTime(); !t) return t;
    std::span<uint8_t> room(rbuf_.data() + rend_, rbuf_.size() - rend_);
    // Between messages with nothing read ahead, the next one is usually still on its way:
    // wait for it first rather than find the socket empty.
    auto got = frame_start && buffered() == 0 ? c_->ReadAfterWait(room) : c_->Read(room);
    if (!got) {
      if (got.error().Is(net::ErrEOF) && !(frame_start && buffered() == 0)) return base::Err(net::ErrUnexpectedEOF);
      return std::unexpected(got.error());
    }
    rend_ += *got;
  }
  return {};
}

base::Result<> Conn::readInto(char* dst, size_t n) {
  size_t take = std::min(n, buffered());
  std::memcpy(dst, rbuf_.data() + rpos_, take);
  rpos_ += take;
  dst += take;
  n -= take;
  if (buffered() == 0) rpos_ = rend_ = 0;
  while (n > 0) {
    if (n >= rbuf_.size()) {
      auto r = c_->ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(dst), n));
      if (!r && r.error().Is(net::ErrEOF)) return base::Err(net::ErrUnexpectedEOF);
      return r;
    }
    auto got = c_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
    if (!got) {
      if (got.error().Is(net::ErrEOF)) return base::Err(net::ErrUnexpectedEOF);
      return std::unexpected(got.error());
    }
    take = std::min(n, *got);
    std::memcpy(dst, rbuf_.data(), take);
    dst += take;
    n -= take;
    rpos_ = take;
    rend_ = *got;
  }
  return {};
}

base::Result<std::string> Conn::ReadMessage() {
  std::string msg;
  for (;;) {
    // Between frames, whatever is waiting: a peer that keeps sending control frames must not
    // keep the connection past its read deadline. With nothing buffered, fill looks before it
    // reads.
    if (buffered() != 0) {
      if (auto t = inTime(); !t) return std::unexpected(t.error());
    }
    if (auto r = fill(2, true); !r) return std::unexpected(r.error());
    const uint8_t b0 = rbuf_[rpos_];
    const uint8_t b1 = rbuf_[rpos_ + 1];
    if (b0 & 0x70) return base::Err("reserved bits set");
    if (!(b1 & 0x80)) return base::Err("client frames must be masked");

    const uint8_t len7 = b1 & 0x7F;
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (auto r = fill(2 + ext, false); !r) return std::unexpected(r.error());
    uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (size_t i = 0; i < ext; ++i) len = len << 8 | rbuf_[rpos_ + 2 + i];
    }
    rpos_ += 2 + ext;

    // Before any payload byte is read: this bounds what one connection can make us allocate.
    if (len > kMaxMessage || len > kMaxMessage - msg.size()) {
      (void)writeFrame(kOpClose, kCloseTooBig);
      return base::Err("message too big");
    }

    if (auto r = fill(4, false); !r) return std::unexpected(r.error());
    uint8_t key[4];
    std::memcpy(key, rbuf_.data() + rpos_, 4);
    rpos_ += 4;

    const uint8_t opcode = b0 & 0x0F;
    const size_t n = static_cast<size_t>(len);
    if (opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary) {
      // Data payloads go straight to the end of the message.
      const size_t at = msg.size();
      growTo(msg, at + n);
      if (auto r = readInto(msg.data() + at, n); !r) return std::unexpected(r.error());
      unmask(msg.data() + at, n, key);
      if (b0 & 0x80) return msg;
      continue;
    }

    std::string payload(n, '\0');
    if (auto r = readInto(payload.data(), n); !r) return std::unexpected(r.error());
    unmask(payload.data(), n, key);
    switch (opcode) {
      case kOpClose:
        (void)writeFrame(kOpClose, std::string_view(payload).substr(0, 2));
        return base::Err(net::ErrEOF);
      case kOpPing:
        // A pong that cannot go out in time ends the connection (writeFrame has closed it).
        if (auto w = writeFrame(kOpPong, payload); !w) return std::unexpected(w.error());
        break;
      case kOpPong:
        break;
      default:
        return base::Err("unknown opcode");
    }
  }
}

base::Result<> Conn::WriteText(std::string_view payload) { return writeFrame(kOpText, payload); }

base::Result<> Conn::writeFrame(uint8_t opcode, std::string_view payload) {
  // The header and the payload in one buffer, written at once: on the stack for the small
  // frames that most replies are.
  const uint64_t n = payload.size();
  uint8_t head[10];
  size_t headLen = 2;
  head[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (n < 126) {
    head[1] = static_cast<uint8_t>(n);
  } else if (n <= 0xFFFF) {
    head[1] = 126;
    head[2] = static_cast<uint8_t>(n >> 8);
    head[3] = static_cast<uint8_t>(n);
    headLen = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; i++) head[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    headLen = 10;
  }
  std::array<uint8_t, 1024> small;
  std::vector<uint8_t> big;
  uint8_t* frame = small.data();
  if (headLen + n > small.size()) {
    big.resize(headLen + n);
    frame = big.data();
  }
  std::memcpy(frame, head, headLen);
  if (n != 0) std::memcpy(frame + headLen, payload.data(), n);
  const std::span<const uint8_t> bytes(frame, headLen + n);

  std::scoped_lock lock(wmu_);
  // After our close frame nothing may follow; after a frame that did not go out whole the
  // stream is broken, and the connection was closed.
  if (closeSent_ || broken_) return base::Err(net::ErrClosed);
  c_->SetWriteDeadline(net::Clock::now() + writeLimit);
  auto w = c_->Write(bytes);
  if (!w) {
    broken_ = true;
    c_->Close();
    return w;
  }
  if (opcode == kOpClose) closeSent_ = true;
  return {};
}

void Conn::SetReadDeadline(net::TimePoint t) {
  readDeadline_ = t;
  c_->SetReadDeadline(t);
}

base::Result<> Conn::inTime() const {
  if (readDeadline_ != net::TimePoint{} && net::Clock::now() >= readDeadline_) return base::Err(net::ErrTimeout);
  return {};
}

void Conn::Close() { c_->Close(); }

}  // namespace ws

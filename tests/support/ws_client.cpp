/*
 * Opens a TCP connection, performs the WebSocket upgrade by hand and then exchanges frames over
 * it. Connect sends the request, checks the 101 answer against the key it sent and leaves what
 * arrived behind the answer in rbuf_ for the first read. Reads gather bytes with fill and hand
 * them out with take, which advances rpos_. Sends build the whole frame in memory and pass it to
 * SendRaw as one write. Each operation sets its own deadline, so the handshake's limit does not
 * reach later calls.
 */
#include "tests/support/ws_client.h"

#include <cstring>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "base/text.h"

namespace testsupport {

namespace {

// Tested while the empty line is still missing, so a peer that never ends its header cannot make
// rbuf_ grow without end.
constexpr size_t kMaxHandshake = 64 * 1024;
constexpr size_t kMaxFrame = 64 * 1024 * 1024;  // far above anything the bridge sends

// SHA-1 and Base64 from Boost.Beast (header-only): the same code on every platform.
std::string Base64(const unsigned char* p, size_t n) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(n), '\0');
  // encoded_size counts whole groups of four and encode returns what it wrote: 20 digest bytes
  // give 28 characters, 16 nonce bytes give 24.
  out.resize(b64::encode(out.data(), p, n));
  return out;
}

std::string ExpectedAccept(const std::string& key) {
  namespace detail = boost::beast::detail;
  // The key goes in as the Base64 text that was sent, not decoded, followed by the fixed GUID of
  // RFC 6455.
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context ctx;
  detail::init(ctx);
  detail::update(ctx, text.data(), text.size());
  unsigned char md[detail::sha1_context::digest_size];
  detail::finish(ctx, md);
  return Base64(md, sizeof md);
}

// The first match wins when a name is repeated. The pointer leads into h and holds only while h is
// unchanged.
const std::string* Find(const WsHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace

WsClient::WsClient(std::unique_ptr<net::Conn> c) : conn_(std::move(c)), rng_(std::random_device{}()) {}

WsClient::~WsClient() = default;

base::Result<std::unique_ptr<WsClient>> WsClient::Connect(const std::string& host, int port, const std::string& path,
                                                          const WsHeaders& headers, net::Duration timeout) {
  // Taken before dialing, so the time spent connecting comes off what the handshake has left.
  const net::TimePoint deadline = net::Clock::now() + timeout;
  auto conn = net::Dial(net::JoinHostPort(host, port), timeout);
  if (!conn) return std::unexpected(conn.error());
  (void)(*conn)->SetNoDelay(true);
  std::unique_ptr<WsClient> c(new WsClient(std::move(*conn)));

  unsigned char nonce[16];
  for (auto& b : nonce) b = static_cast<unsigned char>(c->rng_());
  WsHeaders req = {{"Host", net::JoinHostPort(host, port)},
                   {"Upgrade", "websocket"},
                   {"Connection", "Upgrade"},
                   {"Sec-WebSocket-Key", Base64(nonce, sizeof nonce)},
                   {"Sec-WebSocket-Version", "13"}};
  // The search also covers entries added earlier in this loop, so a name given twice in `headers`
  // is sent once, with the last value.
  for (const auto& [k, v] : headers) {
    bool replaced = false;
    for (auto& [dk, dv] : req) {
      if (base::EqualFoldAscii(dk, k)) {
        dv = v;
        replaced = true;
      }
    }
    if (!replaced) req.emplace_back(k, v);
  }
  std::string text = "GET " + path + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req) text += k + ": " + v + "\r\n";
  text += "\r\n";
  c->conn_->SetWriteDeadline(deadline);
  if (auto w = c->conn_->Write(text); !w) return std::unexpected(w.error());

  // The answer's header, up to the empty line.
  size_t end;
  // Searched again after each read, because the four bytes can be split between two reads. Asking
  // for one byte more than is held makes fill read at least once.
  while ((end = c->rbuf_.find("\r\n\r\n")) == std::string::npos) {
    if (c->rbuf_.size() > kMaxHandshake) return base::Err("websocket handshake: answer header too long");
    if (auto r = c->fill(c->rbuf_.size() + 1, deadline); !r) {
      return base::Err(base::Error::Wrap("websocket handshake: " + r.error().message(), r.error()));
    }
  }
  c->handshake_ = c->take(end + 4);

  WsHeaders got;
  int status = 0;
  size_t pos = c->handshake_.find("\r\n");
  std::string status_line = c->handshake_.substr(0, pos);
  // The nine characters of "HTTP/1.1 " and three digits make the minimum of 12, so atoi has a code
  // to read at offset 9.
  if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) {
    return base::Err("websocket handshake: bad status line " + base::Quote(status_line));
  }
  status = std::atoi(status_line.c_str() + 9);
  // Starts behind the status line. After the last header pos stands on the final CRLF, where pos +
  // 2 equals the size and the loop ends.
  for (pos += 2; pos + 2 < c->handshake_.size();) {
    size_t eol = c->handshake_.find("\r\n", pos);
    std::string line = c->handshake_.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return base::Err("websocket handshake: bad header line " + base::Quote(line));
    got.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(std::string_view(line).substr(colon + 1))));
  }

  if (status != 101) {
    WsRefused refused{status, got, ""};
    if (const std::string* cl = Find(got, "Content-Length")) {
      size_t n = std::strtoul(cl->c_str(), nullptr, 10);
      if (auto r = c->fill(n, deadline); !r) return std::unexpected(r.error());
      refused.body = c->take(n);
    } else {
      // No length: the body runs to the end of the stream (or the deadline).
      while (c->fill(c->rbuf_.size() - c->rpos_ + 1, deadline)) {
      }
      refused.body = c->take(c->rbuf_.size() - c->rpos_);
    }
    std::string msg = "websocket upgrade refused: " + status_line.substr(9);
    return base::Err(base::Error::WithDetail(std::move(msg), std::move(refused)));
  }
  const std::string* accept = Find(got, "Sec-WebSocket-Accept");
  // Read back from req, not from nonce, since the caller may have replaced the key.
  std::string want = ExpectedAccept(*Find(req, "Sec-WebSocket-Key"));
  if (accept == nullptr || *accept != want) {
    return base::Err("websocket handshake: Sec-WebSocket-Accept is " + base::Quote(accept ? *accept : "") +
                     ", want " + base::Quote(want));
  }
  c->conn_->SetDeadline(net::TimePoint{});
  return c;
}

base::Result<> WsClient::SendText(std::string_view text) { return SendFrame(kWsText, text); }

base::Result<> WsClient::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string f;
  // The longest header is 2 bytes, 8 of extended length and 4 of masking key.
  f.reserve(14 + payload.size());
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // The shortest length form that fits, big-endian: 125 stays in the second byte, 300 becomes 126,
  // 0x01, 0x2C, and 65536 takes 127 and eight bytes.
  if (n < 126) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  }
  if (!masked) {
    f.append(payload);
    return SendRaw(f);
  }
  uint32_t k = rng_();
  uint8_t key[4] = {static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8),
                    static_cast<uint8_t>(k)};
  f.append(reinterpret_cast<const char*>(key), 4);
  size_t at = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) f[at + i] = static_cast<char>(static_cast<uint8_t>(f[at + i]) ^ key[i & 3]);
  return SendRaw(f);
}

base::Result<> WsClient::SendRaw(std::string_view bytes) {
  conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(10));
  return conn_->Write(bytes);
}

base::Result<> WsClient::fill(size_t n, net::TimePoint deadline) {
  // On failure, what has arrived stays in rbuf_ for a later call. A read may also bring more than
  // n bytes; the surplus waits there too.
  if (rbuf_.size() - rpos_ >= n) return {};
  // Moving the unread bytes to the front makes rpos_ 0, which lets the loop below compare the
  // buffer's size with n directly.
  if (rpos_ > 0) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  conn_->SetReadDeadline(deadline);
  char chunk[65536];
  while (rbuf_.size() < n) {
    auto got = conn_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!got) return std::unexpected(got.error());
    rbuf_.append(chunk, *got);
  }
  return {};
}

std::string WsClient::take(size_t n) {
  // The caller must have made n bytes available with fill first, as rpos_ moves on by n.
  std::string out = rbuf_.substr(rpos_, n);
  rpos_ += n;
  if (rpos_ == rbuf_.size()) {
    rbuf_.clear();
    rpos_ = 0;
  }
  return out;
}

base::Result<WsFrame> WsClient::ReadMessage(net::Duration timeout) {
  const net::TimePoint deadline = net::Clock::now() + timeout;
  // Nothing is consumed until the whole frame is in, so after a time-out halfway the next call
  // parses the same frame from its start.
  if (auto r = fill(2, deadline); !r) return std::unexpected(r.error());
  const auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
  const auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
  if (b0 & 0x70) return base::Err("server frame has reserved bits set");
  if (b1 & 0x80) return base::Err("server frame is masked");
  const size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
  if (auto r = fill(2 + ext, deadline); !r) return std::unexpected(r.error());
  uint64_t len = b1 & 0x7F;
  if (ext > 0) {
    len = 0;
    // With the bytes 0x01 0x2C, len goes from 0 to 1 and then to 1 << 8 | 44 = 300.
    for (size_t i = 0; i < ext; ++i) len = len << 8 | static_cast<uint8_t>(rbuf_[rpos_ + 2 + i]);
  }
  // Checked before the sum below, so that a 64-bit length can neither overflow it nor make fill
  // gather that much.
  if (len > kMaxFrame) return base::Err("server frame of " + std::to_string(len) + " bytes is too big");
  if (auto r = fill(2 + ext + len, deadline); !r) return std::unexpected(r.error());
  rpos_ += 2 + ext;
  return WsFrame{static_cast<uint8_t>(b0 & 0x0F), take(static_cast<size_t>(len)), (b0 & 0x80) != 0};
}

base::Result<std::string> WsClient::ReadText(net::Duration timeout) {
  auto f = ReadMessage(timeout);
  if (!f) return std::unexpected(f.error());
  // The frame has already left the buffer, so after a wrong opcode the next read starts at the
  // frame behind it.
  if (f->opcode != kWsText) {
    return base::Err("expected a text frame, got opcode " + std::to_string(f->opcode) + " with " +
                     base::Quote(f->payload));
  }
  return std::move(f->payload);
}

base::Result<std::string> WsClient::ReadRaw(size_t n, net::Duration timeout) {
  // No frame is parsed here: a later ReadMessage takes the next unread byte as the start of a
  // frame, so the caller has to stop at a frame boundary.
  if (auto r = fill(n, net::Clock::now() + timeout); !r) return std::unexpected(r.error());
  return take(n);
}

void WsClient::Close() { conn_->Close(); }

}  // namespace testsupport

// The server side of the WebSocket protocol (RFC 6455), just enough for the bridge's sessions:
// upgrade one HTTP request, read whole client messages, write unfragmented text frames. No
// subprotocols, no extensions, no client side.
//
// Threads: one reader (ReadMessage, SetReadDeadline); any number of writers at once (each frame
// is one write under the write lock); Close from any thread wakes a waiting read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "net/http.h"

namespace ws {

inline constexpr size_t kMaxMessage = 1 << 20;  // largest frame payload and whole message
inline constexpr auto kWriteLimit = std::chrono::seconds(10);  // for each frame written

// Upgrade header equal to "websocket" (any case) and Connection header containing "upgrade".
bool IsUpgrade(const net::http::Request& r);

// One upgraded connection. Owns the socket and a read buffer (8 KiB, or the size of the bytes
// handed over with the socket); a message being assembled is never larger than kMaxMessage.
class Conn {
 public:
  // `buffered`: bytes already read from `c` behind the handshake request; they are read first.
  Conn(std::unique_ptr<net::Conn> c, std::string buffered);

  // The payload of the next complete data message (text and binary alike, fragments joined),
  // answering pings with pongs and a close with a close on the way. The read deadline is
  // checked before every frame, also when bytes are waiting, so a stream of control frames
  // cannot hold the read past it (ErrTimeout). A pong that cannot be written ends the read
  // with the write's error. A client close gives net::ErrEOF; a frame or message over kMaxMessage sends close status 1009 and fails with
  // "message too big" before its payload is read; "reserved bits set", "client frames must
  // be masked" and "unknown opcode" end the read without a close frame. Socket failures come
  // through as they are (ErrTimeout, ErrClosed, ErrUnexpectedEOF inside a frame).
  base::Result<std::string> ReadMessage();
  base::Result<> WriteText(std::string_view payload);
  // One unfragmented, unmasked frame in one write under the write lock, with a write deadline
  // of writeLimit. A frame that cannot be written whole breaks the stream: the connection is
  // closed at once and every later write fails. Once a close frame has gone out, later frames
  // are not sent (net::ErrClosed): nothing may follow it.
  base::Result<> writeFrame(uint8_t opcode, std::string_view payload);
  // TimePoint{} means no deadline (the state right after Accept).
  void SetReadDeadline(net::TimePoint t);
  // Closes the connection at once, without a close frame.
  void Close();

  // Reader side: whether bytes behind the last message are already here, where a wait on the
  // socket would not see them.
  bool HasUnread() const { return buffered() > 0; }
  // The connection underneath, for a wait on it beside another socket (nothing is read here).
  const net::Conn& Socket() const { return *c_; }

  // How long one frame may take to write; tests shorten it before the first write.
  net::Duration writeLimit = kWriteLimit;

 private:
  // Reader side: only the reading thread touches rbuf_, rpos_ and rend_.
  // Makes at least n (at most the buffer's size) unread bytes available in rbuf_. An end of
  // stream gives ErrEOF when no byte of the frame has arrived yet (`frame_start`), else
  // ErrUnexpectedEOF.
  base::Result<> fill(size_t n, bool frame_start);
  // Reads exactly n bytes into dst: the buffered ones first, then from the socket (large
  // remainders straight into dst, small ones through the buffer).
  base::Result<> readInto(char* dst, size_t n);
  size_t buffered() const { return rend_ - rpos_; }
  // ErrTimeout once the read deadline has passed.
  base::Result<> inTime() const;

  std::unique_ptr<net::Conn> c_;  // constant after construction
  std::vector<uint8_t> rbuf_;     // read buffer; bytes [rpos_, rend_) are received, not yet used
  size_t rpos_ = 0;
  size_t rend_ = 0;
  net::TimePoint readDeadline_{};  // reader side; TimePoint{} means none
  std::mutex wmu_;          // the write lock: held for the whole of every frame write
  bool closeSent_ = false;  // guarded by wmu_: our close frame went out
  bool broken_ = false;     // guarded by wmu_: a frame did not go out whole
};

// Performs the handshake. A request that is not a proper upgrade gets 400 "WebSocket required"
// through net::http::Error and the error "not a websocket request"; a writer that cannot hand
// over its connection gives "cannot hijack" and answers nothing. The 101 answer carries only
// Upgrade, Connection and Sec-WebSocket-Accept: headers set on `w` are not sent.
base::Result<std::unique_ptr<Conn>> Accept(net::http::ResponseWriter& w, const net::http::Request& r);

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

}  // namespace ws

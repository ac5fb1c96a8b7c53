// The server side of the WebSocket protocol (RFC 6455), just enough for the bridge's sessions:
// upgrade one HTTP request, read whole client messages, write unfragmented text frames. No
// subprotocols, no extensions, no client side.
//
// Threads: one reader (ReadMessage, SetReadDeadline); any number of writers at once (each frame
// is one write under the write lock); Close from any thread wakes a waiting read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"
#include "net/http.h"

namespace ws {

inline constexpr size_t kMaxMessage = 1 << 20;  // largest frame payload and whole message

// Upgrade header equal to "websocket" (any case) and Connection header containing "upgrade".
bool IsUpgrade(const net::http::Request& r);

class Conn {
 public:
  Conn(std::unique_ptr<net::Conn> c, std::string buffered);

  // The payload of the next complete data message (text and binary alike), answering pings and
  // closes on the way. A client close gives net::ErrEOF.
  base::Result<std::string> ReadMessage();
  base::Result<> WriteText(std::string_view payload);
  base::Result<> writeFrame(uint8_t opcode, std::string_view payload);
  void SetReadDeadline(net::TimePoint t);
  // Closes the connection at once, without a close frame.
  void Close();

 private:
  ...
};

// Performs the handshake. A request that is not a proper upgrade gets 400 "WebSocket required"
// through net::http::Error and the error "not a websocket request".
base::Result<std::unique_ptr<Conn>> Accept(net::http::ResponseWriter& w, const net::http::Request& r);

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

}  // namespace ws

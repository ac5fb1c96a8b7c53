// A small blocking WebSocket client for tests, benchmarks and load tests: it performs a real
// upgrade over TCP, sends masked frames (or any bytes at all, to break the rules on purpose) and
// reads the server's frames one at a time, control frames included. One thread reads, one
// writes; Close may be called from any thread.
//
//   auto c = testsupport::WsClient::Connect("127.0.0.1", port, "/ws", {{"Origin", origin}});
//   ASSERT_TRUE(c) << c.error().message();
//   (*c)->SendText(R"({"id":1,"op":"hello"})");
//   auto reply = (*c)->ReadText();
//
// A refused upgrade fails with an error carrying WsRefused:
//   if (const auto* r = c.error().As<testsupport::WsRefused>()) EXPECT_EQ(r->status, 403);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace testsupport {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// The server answered the upgrade with something other than 101.
struct WsRefused {
  int status = 0;
  WsHeaders headers;  // in the order received
  std::string body;   // Content-Length bytes, or everything up to the end of the stream
};

// One frame from the server. The server never fragments, so a data frame is a whole message.
struct WsFrame {
  uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool fin = true;
};

inline constexpr uint8_t kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10;

class WsClient {
 public:
  // Connects to host:port (an IP address or "localhost") and upgrades `path`. The request
  // carries Host (host:port), Upgrade, Connection, Sec-WebSocket-Key (random) and
  // Sec-WebSocket-Version 13; a header in `headers` with the same name (any case) replaces
  // the default, others are added in order (Origin, ...). The 101 answer must carry the
  // accept value of the key actually sent. `timeout` bounds the connect and the handshake.
  static base::Result<std::unique_ptr<WsClient>> Connect(const std::string& host, int port,
                                                         const std::string& path = "/ws",
                                                         const WsHeaders& headers = {},
                                                         net::Duration timeout = std::chrono::seconds(5));

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // One masked text frame.
  base::Result<> SendText(std::string_view text);
  // One frame. `opcode` lands in the low bits of the first byte as given, so values above 15
  // set reserved bits (for tests of a server's refusals). Masked with a fresh random key
  // unless `masked` is false.
  base::Result<> SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);
  // Bytes exactly as given (hand-made headers, truncated frames).
  base::Result<> SendRaw(std::string_view bytes);

  // The next frame, whatever its opcode (pongs and close frames are returned too). Fails on
  // a time-out, end of stream, or a frame the server must never send (masked, reserved bits).
  base::Result<WsFrame> ReadMessage(net::Duration timeout = std::chrono::seconds(5));
  // The payload of the next frame, which must be a text frame.
  base::Result<std::string> ReadText(net::Duration timeout = std::chrono::seconds(5));
  // Exactly n bytes of the stream as they arrive (for checking frame headers byte by byte).
  base::Result<std::string> ReadRaw(size_t n, net::Duration timeout = std::chrono::seconds(5));

  // Closes the TCP connection at once (no close frame: send one with SendFrame first for a
  // polite goodbye).
  void Close();

  // The server's answer to the upgrade, status line and headers up to the empty line.
  const std::string& handshake() const { return handshake_; }
  net::Conn& conn() { return *conn_; }

 private:
  explicit WsClient(std::unique_ptr<net::Conn> c);
  // Makes n bytes available in rbuf_ from rpos_ on, reading until `deadline`.
  base::Result<> fill(size_t n, net::TimePoint deadline);
  std::string take(size_t n);

  std::unique_ptr<net::Conn> conn_;
  std::string handshake_;
  std::string rbuf_;  // received, not yet returned: rbuf_[rpos_...]
  size_t rpos_ = 0;
  std::mt19937 rng_;  // masking keys: must vary, need not be secret here
};

}  // namespace testsupport

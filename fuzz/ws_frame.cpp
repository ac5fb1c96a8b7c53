// The WebSocket frame reader: the input arrives over a loopback connection (part of it as the
// bytes the HTTP server had already buffered past the handshake, the rest on the socket) and
// ws::Conn::Read is called until it fails. Checks that no message exceeds the 1 MiB
// limit and that the reader always ends with an error once the input is used up, instead of
// waiting: the sending side is shut down, so a reader that wants more must see end of stream.
// What the reader writes back (pongs, close frames) must be well-formed server frames.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "fuzz/fuzz_input.h"
#include "net/http.h"
#include "ws/ws.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pongs and close frames the reader sends back are never larger than what came in, so
  // socket buffers of twice the largest input keep every write from blocking.
  if (size > 200000) return -1;
  fuzz::Input in(data, size);
  size_t split = size_t(in.u8()) * in.left() / 255;
  std::string buffered = in.text(split);
  auto rest = in.rest();

  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  int big = 1 << 20;
  setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  boost::system::error_code ec;
  asio::write(client, asio::buffer(rest.data(), rest.size()), ec);
  FUZZ_CHECK(!ec, "socket buffer too small");
  client.shutdown(tcp::socket::shutdown_send, ec);

  {
    net::http::Request r;
    r.method = "GET";
    r.target = r.path = "/ws";
    r.headers = {{"Host", "127.0.0.1:8547"},
                 {"Upgrade", "websocket"},
                 {"Connection", "Upgrade"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Sec-WebSocket-Version", "13"}};
    net::http::ResponseRecorder rec(net::http::Hijacked{std::move(server), std::move(buffered)});
    auto c = ws::Accept(rec, r);
    FUZZ_CHECK(c.has_value());
    std::shared_ptr<ws::Conn> conn = *c;
    int messages = 0;
    bool ended = false;
    std::function<void()> next = [&] {
      // A generous bound: the reader must stop long before (the input is all there).
      conn->Read(std::chrono::seconds(5), [&](bool ok, std::string_view m) {
        if (!ok || ++messages > 100000) {
          ended = true;
          return;
        }
        FUZZ_CHECK(m.size() <= ws::kMaxMessage);
        next();
      });
    };
    conn->Handshake([&](bool ok) {
      if (!ok) {
        ended = true;
        return;
      }
      next();
    });
    const auto start = std::chrono::steady_clock::now();
    io.restart();
    while (!ended && io.run_one_for(std::chrono::seconds(1)) >= 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(4),
                 "the reader waited although the input had ended");
    }
    conn->Close();
    io.poll();
  }
  // Our 101 answer comes first.
  std::string back;
  char buf[65536];
  for (ssize_t n; (n = recv(client.native_handle(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) back.append(buf, size_t(n));
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  FUZZ_CHECK(back.rfind(answer, 0) == 0, "the 101 answer");
  back.erase(0, answer.size());
  // What the reader sent back: only whole, unmasked, unfragmented pong and close frames, each
  // length in its shortest form, a close frame carrying at most the two status bytes.
  size_t i = 0;
  while (i < back.size()) {
    FUZZ_CHECK(back.size() - i >= 2, "a cut-off frame header");
    uint8_t b0 = uint8_t(back[i]), b1 = uint8_t(back[i + 1]);
    FUZZ_CHECK(b0 == 0x8A || b0 == 0x88, "a frame other than pong or close, or fragmented");
    FUZZ_CHECK((b1 & 0x80) == 0, "a masked server frame");
    size_t len = b1 & 0x7f, hdr = 2;
    if (len == 126) {
      FUZZ_CHECK(back.size() - i >= 4);
      len = size_t(uint8_t(back[i + 2])) << 8 | uint8_t(back[i + 3]);
      FUZZ_CHECK(len >= 126, "a length not in its shortest form");
      hdr = 4;
    } else if (len == 127) {
      FUZZ_CHECK(back.size() - i >= 10);
      len = 0;
      for (int k = 0; k < 8; k++) len = len << 8 | uint8_t(back[i + 2 + k]);
      FUZZ_CHECK(len >= 65536, "a length not in its shortest form");
      hdr = 10;
    }
    if (b0 == 0x88) FUZZ_CHECK(len <= 2, "a close frame with more than its status");
    FUZZ_CHECK(back.size() - i - hdr >= len, "a cut-off frame");
    i += hdr + len;
  }
  return 0;
}

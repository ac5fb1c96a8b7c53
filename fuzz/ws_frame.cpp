// The WebSocket frame reader: the input arrives over a socket pair (part of it as the bytes the
// HTTP server had already buffered past the handshake, the rest on the socket) and
// ws::Conn::ReadMessage is called until it fails. Checks that no message exceeds the 1 MiB
// limit and that the reader always ends with an error once the input is used up, instead of
// waiting: the sending side is shut down, so a reader that wants more must see end of stream.
// What the reader writes back (pongs, close frames) must be well-formed server frames.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "net/conn.h"
#include "ws/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pongs and close frames the reader sends back are never larger than what came in, so
  // socket buffers of twice the largest input keep every write from blocking.
  if (size > 200000) return -1;
  fuzz::Input in(data, size);
  size_t split = size_t(in.u8()) * in.left() / 255;
  std::string buffered = in.text(split);
  auto rest = in.rest();

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  while (off < rest.size()) {
    ssize_t n = write(sv[1], rest.data() + off, rest.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  FUZZ_CHECK(off == rest.size(), "socket pair buffer too small");
  shutdown(sv[1], SHUT_WR);

  {
    ws::Conn c(std::make_unique<net::Conn>(sv[0]), std::move(buffered));
    // A generous bound: the reader must stop long before (the input is all there).
    c.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    for (int i = 0; i < 100000; i++) {
      auto m = c.ReadMessage();
      if (!m) {
        FUZZ_CHECK(!m.error().Is(net::ErrTimeout), "the reader waited although the input had ended");
        break;
      }
      FUZZ_CHECK(m->size() <= ws::kMaxMessage);
    }
    c.Close();
  }
  // What the reader sent back: only whole, unmasked, unfragmented pong and close frames, each
  // length in its shortest form, a close frame carrying at most the two status bytes.
  std::string back;
  char buf[65536];
  for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) back.append(buf, size_t(n));
  close(sv[1]);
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

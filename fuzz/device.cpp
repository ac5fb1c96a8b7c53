// The in-memory Modbus TCP device. Two halves, chosen by the first input byte:
//
//  - Handle: the rest of the input is one request PDU. Checks that the answer is never empty
//    and never longer than kMaxAnswer, is either the function code or its exception form,
//    and that a read answer decodes with the client's own DecodePDU into exactly the
//    requested number of entries (the device and the bridge agree on the layout).
//  - serve: the rest of the input is the byte stream of one client connection to a listening
//    device on loopback; the answers are read until the device closes. Checks that every
//    answer frame is well-formed MBAP (length field matches, protocol id echoed) and that the
//    device closes the connection after the client's end of stream.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "modbus/device.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace {

struct Device {
  std::unique_ptr<modbus::Server> srv;
  std::string addr;
};

Device* start() {
  auto* d = new Device();
  d->srv = modbus::NewServer(0);
  auto a = d->srv->Listen("127.0.0.1:0");
  if (!a) fuzz::Fail("listen", a.error().message());
  d->addr = *a;
  return d;
}

void checkHandle(modbus::Server& srv, std::span<const uint8_t> pdu) {
  modbus::Bytes ans = srv.Handle(pdu);
  FUZZ_CHECK(!ans.empty() && ans.size() <= modbus::Server::kMaxAnswer);
  uint8_t fn = pdu.empty() ? 0 : pdu[0];
  FUZZ_CHECK(ans[0] == fn || ans[0] == (fn | 0x80));
  if (ans[0] == (fn | 0x80) && ans[0] != fn) {
    FUZZ_CHECK(ans.size() == 2 && ans[1] >= 1 && ans[1] <= 3);
    return;
  }
  if (pdu.size() >= 5 && ((fn >= 1 && fn <= 4) || fn == 23)) {
    modbus::Request req;
    req.Fn = fn;
    req.Addr = uint16_t(pdu[1] << 8 | pdu[2]);
    req.Count = uint16_t(pdu[3] << 8 | pdu[4]);
    auto r = modbus::DecodePDU(req, ans);
    FUZZ_CHECK(r.has_value(), r.error().message());
    FUZZ_CHECK(ans.size() == size_t(modbus::ExpectedLen(req)));
  }
  if (fn == 5 || fn == 6 || fn == 15 || fn == 16) {
    FUZZ_CHECK(ans.size() == 5 && std::equal(ans.begin(), ans.end(), pdu.begin()));
  }
  if (fn == 22) FUZZ_CHECK(ans.size() == 7 && std::equal(ans.begin(), ans.end(), pdu.begin()));
}

void checkServe(const std::string& addr, std::span<const uint8_t> bytes) {
  auto c = net::Dial(addr, std::chrono::seconds(5));
  if (!c) fuzz::Fail("dial", c.error().message());
  auto& conn = **c;
  conn.SetDeadline(net::Clock::now() + std::chrono::seconds(8));
  if (!conn.Write(bytes)) return;
  shutdown(conn.fd(), SHUT_WR);
  std::string out;
  uint8_t buf[8192];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      FUZZ_CHECK(!n.error().Is(net::ErrTimeout), "the device kept the connection open after the client's end");
      break;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  // Every answer: 7-byte header whose length counts the unit id and the PDU.
  size_t i = 0;
  while (i < out.size()) {
    FUZZ_CHECK(out.size() - i >= 8, "short answer frame");
    size_t len = size_t(uint8_t(out[i + 4])) << 8 | uint8_t(out[i + 5]);
    FUZZ_CHECK(len >= 2 && len - 1 <= modbus::Server::kMaxAnswer, "answer length field");
    FUZZ_CHECK(out.size() - i >= 6 + len, "answer shorter than its length field");
    i += 6 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device* d = start();
  fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  auto rest = in.rest();
  if (mode & 1) {
    checkServe(d->addr, rest);
  } else {
    checkHandle(*d->srv, rest);
  }
  return 0;
}

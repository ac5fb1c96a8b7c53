// The Modbus operation of a browser session: bounds the request's time limit and retries,
// checks the unit id and the members of functions 22 and 23, picks Modbus RTU (a serial port is named) or Modbus TCP (through the
// target rule and the shared pool), and turns the answer into the reply's result object.
// A session's strand calls modbusTCP for an IP address (nothing there blocks) and then hands
// the request to the device's line; a worker calls it for a host name (the lookup blocks) and
// calls modbusSerial. They take no lock themselves.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "modbus/tcp.h"
#include "net/ip.h"
#include "server/serial/serial.h"
#include "server/front/session.h"
#include "server/server.h"

namespace server {

namespace {

struct bounds {
  std::chrono::milliseconds timeout;
  int tries;
};

bounds bound(int64_t timeoutMs, int64_t retries) {
  if (timeoutMs <= 0) timeoutMs = 1000;
  return {std::chrono::milliseconds(std::clamp<int64_t>(timeoutMs, 50, 10'000)),
          static_cast<int>(std::clamp<int64_t>(retries, 0, 5))};
}

base::Error badUnit() { return base::Error("unit id must be 0..255"); }

}  // namespace

base::Result<> mbMembers(modbus::Request& req, int64_t andMask, int64_t orMask, int64_t writeAddr) {
  if (req.Fn == 22) {
    if (andMask < 0 || orMask < 0) return base::Err("bad request: function 22 needs both and and or");
    req.And = static_cast<uint16_t>(andMask);
    req.Or = static_cast<uint16_t>(orMask);
  } else if (req.Fn == 23) {
    if (writeAddr < 0) return base::Err("bad request: function 23 needs writeAddr");
    req.WriteAddr = static_cast<uint16_t>(writeAddr);
  }
  return {};
}

base::Result<modbus::Framing> ParseFraming(std::string_view text) {
  if (text.empty() || base::EqualFoldAscii(text, "tcp")) return modbus::Framing::TCP;
  if (base::EqualFoldAscii(text, "rtu")) return modbus::Framing::RTU;
  return base::Err(base::Error::Wrap(fmt::format("bad request: framing must be \"tcp\" or \"rtu\", not {}",
                                                 base::Quote(text)),
                                     modbus::ErrBadRequest));
}

base::Result<tcpCall> Server::modbusTCP(const std::string& host, int64_t port, int64_t unit, int64_t timeoutMs,
                                        int64_t retries, tcpTarget* last, std::string_view framingText,
                                        int64_t inflight) {
  const bounds b = bound(timeoutMs, retries);
  if (unit < 0 || unit > 255) return base::Err(badUnit());
  auto framing = ParseFraming(framingText);
  if (!framing) return std::unexpected(framing.error());
  // More than one request out at once only when asked; the device's line keeps the highest.
  const int ask = static_cast<int>(std::clamp<int64_t>(inflight, 1, modbus::kMaxInflight));
  if (last != nullptr && last->client && last->port == port && last->host == host && last->framing == *framing &&
      pool->Unchanged(last->mark)) {
    if (ask > 1) last->client->AskInflight(ask);
    return tcpCall{last->client, static_cast<uint8_t>(unit), b.timeout, b.tries};
  }
  auto addr = resolve(host, defPort(port));
  if (!addr) return std::unexpected(addr.error());
  uint64_t mark = 0;
  auto client = pool->Get(*addr, *framing, &mark);
  if (ask > 1) client->AskInflight(ask);
  // A host name is looked up again every time: its address may change.
  if (last != nullptr && net::IP::Parse(host)) *last = tcpTarget{host, port, *framing, client, mark};
  return tcpCall{std::move(client), static_cast<uint8_t>(unit), b.timeout, b.tries};
}

base::Result<modbus::Response> Server::modbusSerial(const std::string& serialName, int64_t baud,
                                                    const std::string& parity, int64_t unit,
                                                    const modbus::Request& req, int64_t timeoutMs, int64_t retries) {
  const bounds b = bound(timeoutMs, retries);
  if (unit < 0 || unit > 255) return base::Err(badUnit());
  auto client = serial->get(serialName, baud, parity);
  if (!client) return std::unexpected(client.error());
  auto r = (*client)->Do(static_cast<uint8_t>(unit), req, b.timeout, b.tries);
  if (!r) serial->dropGone(serialName, client->get());
  return r;
}

}  // namespace server

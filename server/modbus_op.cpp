// The Modbus operation of a browser session: bounds the request's time limit and retries,
// checks the unit id, picks Modbus RTU (a serial port is named) or Modbus TCP (through the
// target rule and the shared pool), and turns the answer into the reply's result object.
// Runs on the operation's own thread; takes no lock itself.
#include <algorithm>
#include <chrono>

#include "modbus/tcp.h"
#include "server/serial.h"
#include "server/server.h"

namespace server {

base::Result<modbus::Response> Server::modbusDo(const std::string& host, int64_t port, const std::string& serialName,
                                                int64_t baud, const std::string& parity, int64_t unit,
                                                const modbus::Request& req, int64_t timeoutMs, int64_t retries) {
  if (timeoutMs <= 0) timeoutMs = 1000;
  const auto timeout = std::chrono::milliseconds(std::clamp<int64_t>(timeoutMs, 50, 10'000));
  const int tries = static_cast<int>(std::clamp<int64_t>(retries, 0, 5));
  if (unit < 0 || unit > 255) return base::Err("unit id must be 0..255");
  const auto id = static_cast<uint8_t>(unit);

  if (!serialName.empty()) {
    auto client = serial->get(serialName, baud, parity);
    if (!client) return std::unexpected(client.error());
    return (*client)->Do(id, req, timeout, tries);
  }
  auto addr = resolve(host, defPort(port));
  if (!addr) return std::unexpected(addr.error());
  return pool->Get(*addr)->Do(id, req, timeout, tries);
}

base::Result<Json> Server::modbus(const std::string& host, int64_t port, const std::string& serialName, int64_t baud,
                                  const std::string& parity, int64_t unit, const modbus::Request& req,
                                  int64_t timeoutMs, int64_t retries) {
  auto r = modbusDo(host, port, serialName, baud, parity, unit, req, timeoutMs, retries);
  if (!r) return std::unexpected(r.error());

  Json out = Json::object();
  if (r->Bits) {
    Json bits = Json::array();
    bits.get_ref<Json::array_t&>().reserve(r->Bits->size());
    for (uint8_t b : *r->Bits) bits.push_back(static_cast<int>(b));
    out["bits"] = std::move(bits);
  }
  if (r->Regs) {
    Json regs = Json::array();
    regs.get_ref<Json::array_t&>().reserve(r->Regs->size());
    for (uint16_t v : *r->Regs) regs.push_back(static_cast<int>(v));
    out["regs"] = std::move(regs);
  }
  return out;
}

}  // namespace server

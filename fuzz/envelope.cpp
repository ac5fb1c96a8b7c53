// The session envelope and the dispatch: the input (after one byte of settings) is one
// WebSocket message. It is decoded as the envelope, handed to session::handle on a session
// without a connection, and the reply is encoded. Checks that every reply is well-formed JSON
// (the browser parses it), echoes the request's id as the same JSON value, carries only the
// reply codes of the protocol, and never holds a raw <, > or &.
//
// Nothing here leaves the process: the Modbus TCP pool dials nothing, names are not looked
// up, the serial ports are a stand-in that opens nothing, and the two operations that would
// reach the network (scan, openplc_upload) are not dispatched.
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "fuzz/fuzz_input.h"
#include "modbus/tcp.h"
#include "server/access/pairing.h"
#include "server/serial/serial.h"
#include "server/server.h"
#include "server/front/session.h"
#include "ws/ws.h"

namespace {

class NoPorts : public server::PortProvider {
 public:
  base::Result<std::vector<std::string>> List() override { return std::vector<std::string>{"/dev/ttyFUZZ0"}; }
  base::Result<std::unique_ptr<server::OpenPort>> Open(const std::string&, int, server::Parity) override {
    return base::Err("this serial port is not connected. Check the cable and choose the port again");
  }
};

server::Server* bridge() {
  std::string dir = fuzz::TempFolder("env");
  auto* s = server::Server::New(dir, 0, {"203.0.113.0/24"}, {}, base::Logger::Discard()).release();
  s->lookup = [](std::string_view, net::Duration) -> base::Result<std::vector<net::IP>> {
    return base::Err("no lookups while fuzzing");
  };
  s->pool = std::make_unique<modbus::Pool>(
      s->loop->Executor(), std::chrono::seconds(60),
      [](std::string_view addr, net::Duration) -> base::Result<std::string> {
        return std::unexpected(net::MakeOpError("dial", std::string(addr), "connect", ECONNREFUSED));
      });
  server::serialPool::Options o;
  o.bootWait = std::chrono::milliseconds(0);
  s->serial = std::make_unique<server::serialPool>(std::make_shared<NoPorts>(), o);
  return s;
}

const std::set<std::string_view> kCodes = {"bad_request", "rate_limited", "not_paired", "bad_code",
                                           "exception",   "target",       "io",         "timeout",
                                           "scan",        "serial",       "openplc"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static server::Server* s = bridge();
  fuzz::Input in(data, size);
  uint8_t flags = in.u8();
  std::string message = in.text(in.left());

  auto m = server::decodeMsg(message);
  std::optional<std::string> id;
  server::outcome o;
  if (!m) {
    o = server::outcome::fail(server::code::bad_request, base::Error("bad message"));
  } else {
    id = m->ID;
    if (m->Op == "scan" || m->Op == "openplc_upload") return 0;
    auto sess = std::make_shared<server::session>(s, server::session::Sink{},
                                                  (flags & 2) ? "http://localhost:5173" : "https://fuzz.example");
    sess->authed.store(flags & 1);
    o = sess->handle(m->Op, message);
    if (!o.err) FUZZ_CHECK(o.code.empty());
  }
  std::string reply = server::encodeReply(id, o);
  FUZZ_CHECK(reply.find_first_of("<>&") == std::string::npos, reply);

  FUZZ_CHECK(fuzz::ValidUTF8(reply), reply);
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() && id) {
    // nlohmann is stricter than JSON (escaped lone surrogates, numbers beyond a double, both
    // of which browsers read). Such an id is echoed as the browser wrote it; the rest of the
    // reply must still parse.
    FUZZ_CHECK(reply.rfind("{\"id\":" + *id + ",", 0) == 0, reply);
    FUZZ_CHECK(nlohmann::json::parse(*id, nullptr, false).is_discarded(), reply);
    j = nlohmann::json::parse("{\"id\":0," + reply.substr(7 + id->size()), nullptr, false);
    FUZZ_CHECK(!j.is_discarded(), reply);
    id.reset();
    j.erase("id");
  }
  FUZZ_CHECK(!j.is_discarded(), reply);
  FUZZ_CHECK(j.is_object() && j.contains("ok") && j["ok"].is_boolean(), reply);
  if (id) {
    FUZZ_CHECK(j.contains("id"), reply);
    // The echoed id is the request's value: equal once both are parsed, when the strict
    // parser reads the request (valid UTF-8) and it has one member named id in any case.
    nlohmann::json req = nlohmann::json::parse(message, nullptr, false);
    if (!req.is_discarded() && req.is_object()) {
      const nlohmann::json* want = nullptr;
      int n = 0;
      for (auto& [k, v] : req.items()) {
        if (k.size() == 2 && (k[0] | 0x20) == 'i' && (k[1] | 0x20) == 'd') {
          want = &v;
          n++;
        }
      }
      if (n == 1) FUZZ_CHECK(*want == j["id"], *id);
    }
  } else {
    FUZZ_CHECK(!j.contains("id"), reply);
  }
  if (j["ok"].get<bool>()) {
    FUZZ_CHECK(j.contains("result") && !j.contains("error") && !j.contains("code"), reply);
  } else {
    FUZZ_CHECK(j.contains("error") && j["error"].is_string(), reply);
    FUZZ_CHECK(j.contains("code") && j["code"].is_string(), reply);
    FUZZ_CHECK(kCodes.count(j["code"].get<std::string>()) == 1, reply);
  }
  return 0;
}

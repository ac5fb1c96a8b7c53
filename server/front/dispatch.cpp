// The operation dispatch: everything a browser can ask of the bridge, the pairing gate, and
// the mapping of component failures to reply codes (by identity and type, never by text, with
// the one exception of the raw-frame time-out).

#include <algorithm>
#include <chrono>

#include "base/logger.h"
#include "base/text.h"
#include "modbus/tcp.h"
#include "server/access/bucket.h"
#include "server/json/json.h"
#include "server/access/pairing.h"
#include "server/serial/serial.h"
#include "server/front/session.h"
#include "net/ip.h"
#include "ws/ws.h"
#include <boost/asio/post.hpp>

namespace server {

namespace asio = boost::asio;

namespace {

Json emptyObject() { return Json::object(); }

Json deviceJSON(const Device& d) {
  Json j = Json::object();
  j["ip"] = d.IP;
  j["port"] = d.Port;
  j["modbus"] = d.Modbus;
  if (!d.Vendor.empty()) j["vendor"] = d.Vendor;
  if (!d.Product.empty()) j["product"] = d.Product;
  if (!d.Revision.empty()) j["revision"] = d.Revision;
  return j;
}

// The request record of rtu_raw: a Target (only serial and baud are used) and the frame.
struct rtuRawReq {
  Target T;
  std::string Frame;
  int64_t TimeoutMs = 0;
  bool Boot = false;
};

// The full reason (with the file's path) of a pairings.json that could not be written; the page
// is told only the reason.
void logSaveFailure(Server& srv, const base::Error& e) {
  if (const pairingSaveFailure* f = e.As<pairingSaveFailure>()) srv.Log->Logf("cannot save pairings: {}", f->detail);
}

// The request record of mb.
struct mbRequest {
  Target T;
  int64_t Unit = 0;
  modbus::Request Req;
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
  // The members of functions 22 and 23, -1 while absent (see mbMembers).
  int64_t And = -1, Or = -1, WriteAddr = -1;
  int64_t Inflight = 0;
};

bool decodeMb(const json::Doc& message, mbRequest& q) {
  auto d = json::Decode(message, {json::Text("host", &q.T.Host), json::Int("port", &q.T.Port),
                                  json::Text("serial", &q.T.Serial), json::Int("baud", &q.T.Baud),
                                  json::Text("parity", &q.T.Parity), json::Int("unit", &q.Unit),
                                  json::U8("fn", &q.Req.Fn), json::U16("addr", &q.Req.Addr),
                                  json::U16("count", &q.Req.Count), json::U16List("values", &q.Req.Values),
                                  json::Int("timeout", &q.TimeoutMs), json::Int("retries", &q.Retries),
                                  json::IntRange("and", &q.And, 0, 65535), json::IntRange("or", &q.Or, 0, 65535),
                                  json::IntRange("writeaddr", &q.WriteAddr, 0, 65535),
                                  json::Text("framing", &q.T.Framing), json::Int("inflight", &q.Inflight)});
  return d.has_value();
}

// An mb answer as the reply's outcome: the result's text, or the failure with its code.
outcome mbOutcome(const base::Result<modbus::Response>& r) {
  if (r) return outcome::okText(modbusResultText(*r));
  const base::Error& e = r.error();
  if (e.As<modbus::Exception>() != nullptr) return outcome::fail(code::exception, e);
  if (e.Is(errNotLocal)) return outcome::fail(code::target, e);
  return outcome::fail(code::io, e);
}

}  // namespace

bool provedPairing(session& ss) {
  if (ss.authed.load() && !ss.srv().pair->stillPaired(ss.origin, ss.authEpoch)) ss.authed.store(false);
  return ss.authed.load();
}

bool session::startMb(const msg& m, const json::Doc& message) {
  auto now = [&](const outcome& o) {
    send(m.ID, o);
    slotDone();
    return true;
  };
  // The same steps as handle, in the same order, up to the device.
  if (!provedPairing(*this)) {
    return now(outcome::fail(code::not_paired, base::Error("pair this browser with Corvane Voza first")));
  }
  mbRequest q;
  if (!decodeMb(message, q)) return now(outcome::fail(code::bad_request, base::Error("bad request")));
  if (!q.T.Serial.empty()) return false;
  if (auto r = mbMembers(q.Req, q.And, q.Or, q.WriteAddr); !r) return now(mbOutcome(std::unexpected(r.error())));
  if (!net::IP::Parse(base::TrimSpace(q.T.Host))) {
    // A host name is looked up, which may take a while: on a worker, then into the line.
    srv_->loop->Block([self = shared_from_this(), q = std::move(q), id = m.ID]() mutable {
      auto c = self->gone_.load() ? base::Result<tcpCall>(base::Err("the page has gone"))
                                  : self->srv_->modbusTCP(q.T.Host, q.T.Port, q.Unit, q.TimeoutMs, q.Retries,
                                                                  nullptr, q.T.Framing, q.Inflight);
      if (c) return self->submit(*c, q.Req, std::move(id));
      auto ex = self->ex_;
      asio::post(ex, [self = std::move(self), id = std::move(id), e = c.error()] {
        self->send(id, mbOutcome(std::unexpected(e)));
        self->slotDone();
      });
    });
    return true;
  }
  auto c = srv_->modbusTCP(q.T.Host, q.T.Port, q.Unit, q.TimeoutMs, q.Retries, &lastTarget_, q.T.Framing, q.Inflight);
  if (!c) return now(mbOutcome(std::unexpected(c.error())));
  submit(*c, q.Req, m.ID);
  return true;
}

void session::submit(const tcpCall& call, const modbus::Request& req, std::optional<std::string> id) {
  // `done` runs on the device line's strand: the reply is written from the session's own.
  call.client->Submit(
      call.unit, req, call.timeout, call.retries,
      [self = shared_from_this(), id = std::move(id)](base::Result<modbus::Response> r) mutable {
        // Moved on, so that the session is never let go of on the client's thread.
        auto ss = std::move(self);
        auto ex = ss->ex_;
        asio::post(ex, [ss = std::move(ss), id = std::move(id), r = std::move(r)]() {
          ss->send(id, mbOutcome(r));
          ss->slotDone();
        });
      },
      &gone_);
}

outcome session::handle(std::string_view op, const json::Doc& message) {
  Server* const s = srv_;
  // ---- open to every session ----
  if (op == "hello") {
    Json r = Json::object();
    r["authed"] = provedPairing(*this);
    r["features"] = Json::array({"modbus-tcp", "scan", "serial", "openplc", "serial-raw", "fn22", "fn23", "rtu-over-tcp", "inflight", "watch"});
    r["name"] = kName;
    r["paired"] = s->pair->paired(origin);
    r["protocol"] = 1;
    r["version"] = kVersion;
    return outcome::ok(std::move(r));
  }
  if (op == "auth") {
    std::string token;
    (void)json::Decode(message, {json::Text("token", &token)});
    uint64_t epoch = 0;
    if (s->pair->check(origin, token, &epoch)) {
      authEpoch.store(epoch);
      authed.store(true);
      return outcome::ok(Json{{"authed", true}});
    }
    return outcome::fail(code::not_paired, base::Error("this browser is not paired with Corvane Voza yet"));
  }
  if (op == "pair_begin") {
    if (!s->pairLimit->take()) {
      return outcome::fail(code::rate_limited, base::Error("wait a moment before asking for a new code"));
    }
    auto c = s->pair->begin(origin);
    if (!c) return outcome::fail(code::rate_limited, c.error());
    s->ShowCode(*c, origin);
    s->Log->Logf("pairing code shown for {}", origin);
    return outcome::ok(Json{{"shown", true}});
  }
  if (op == "pair_finish") {
    std::string entered;
    (void)json::Decode(message, {json::Text("code", &entered)});
    uint64_t epoch = 0;
    auto token = s->pair->finish(origin, entered, &epoch);
    if (s->CodeGone && !s->pair->codeOpen()) s->CodeGone();
    if (!token) {
      logSaveFailure(*s, token.error());
      return outcome::fail(code::bad_code, token.error());
    }
    authEpoch.store(epoch);
    authed.store(true);
    s->Log->Logf("paired: {}", origin);
    return outcome::ok(Json{{"token", *token}});
  }

  // ---- everything else needs a proved pairing ----
  if (!provedPairing(*this)) {
    return outcome::fail(code::not_paired, base::Error("pair this browser with Corvane Voza first"));
  }

  if (op == "mb") {
    mbRequest q;
    if (!decodeMb(message, q)) return outcome::fail(code::bad_request, base::Error("bad request"));
    // A Modbus TCP device is reached through the session's strand (startMb), never from here.
    if (q.T.Serial.empty()) return outcome::fail(code::io, base::Error("Corvane Voza ran out of resources for this request"));
    if (auto r = mbMembers(q.Req, q.And, q.Or, q.WriteAddr); !r) return mbOutcome(std::unexpected(r.error()));
    return mbOutcome(s->modbusSerial(q.T.Serial, q.T.Baud, q.T.Parity, q.Unit, q.Req, q.TimeoutMs, q.Retries));
  }
  if (op == "mb_close") {
    Target t;
    (void)json::Decode(message, {json::Text("host", &t.Host), json::Int("port", &t.Port),
                                 json::Text("serial", &t.Serial)});
    if (!t.Serial.empty()) {
      s->serial->drop(t.Serial);
    } else if (auto addr = s->resolve(t.Host, defPort(t.Port))) {
      s->pool->Drop(*addr);
    }
    return outcome::ok(emptyObject());
  }
  if (op == "scan") {
    scanReq q;
    (void)json::Decode(message, {json::Text("cidr", &q.CIDR), json::Int("port", &q.Port),
                                 json::Int("unit", &q.Unit), json::Int("timeout", &q.TimeoutMs),
                                 json::Text("framing", &q.Framing)});
    auto framing = ParseFraming(q.Framing);
    if (!framing) return outcome::fail(code::scan, framing.error());
    auto r = s->scan(q.CIDR, q.Port, q.Unit, q.TimeoutMs, *framing);
    if (!r) return outcome::fail(code::scan, r.error());
    Json devices;  // null when nothing was found
    if (!r->devices.empty()) {
      devices = Json::array();
      for (const Device& dev : r->devices) devices.push_back(deviceJSON(dev));
    }
    Json out = Json::object();
    out["devices"] = std::move(devices);
    out["scanned"] = r->scanned;
    return outcome::ok(std::move(out));
  }
  if (op == "serial_list") {
    auto ports = s->serial->listSerial();
    if (!ports) return outcome::fail(code::serial, ports.error());
    Json list = Json::array();
    for (auto& p : *ports) list.push_back(std::move(p));
    return outcome::ok(Json{{"ports", std::move(list)}});
  }
  if (op == "rtu_raw") {
    rtuRawReq q;
    auto d = json::Decode(message, {json::Text("host", &q.T.Host), json::Int("port", &q.T.Port),
                                    json::Text("serial", &q.T.Serial), json::Int("baud", &q.T.Baud),
                                    json::Text("parity", &q.T.Parity), json::Text("frame", &q.Frame),
                                    json::Int("timeout", &q.TimeoutMs), json::Bool("boot", &q.Boot)});
    if (!d || q.T.Serial.empty()) {
      return outcome::fail(code::bad_request, base::Error("rtu_raw needs a serial port and a frame"));
    }
    auto frame = base::HexDecode(q.Frame);
    if (!frame) return outcome::fail(code::bad_request, base::Error("the frame must be hex"));
    int64_t ms = std::clamp<int64_t>(q.TimeoutMs, 50, 10000);
    auto r = s->serial->raw(q.T.Serial, q.T.Baud, *frame, std::chrono::milliseconds(ms), q.Boot);
    if (!r) {
      // The one rule by text: a silent device is told apart by these fixed words.
      bool silent = r.error().message().find("did not answer") != std::string::npos;
      return outcome::fail(silent ? code::timeout : code::io, r.error());
    }
    return outcome::ok(Json{{"frame", base::HexEncode(*r)}});
  }
  if (op == "unpair") {
    // A failed save leaves the pairing forgotten in memory; the reason goes to the log.
    if (auto r = s->pair->forget(origin); !r) logSaveFailure(*s, r.error());
    authed.store(false);
    return outcome::ok(emptyObject());
  }
  if (op == "openplc_upload") {
    openplcReq q;
    auto d = json::Decode(message, {json::Text("url", &q.URL), json::Text("user", &q.User),
                                    json::Text("pass", &q.Pass), json::Text("name", &q.Name),
                                    json::Text("description", &q.Description), json::Text("st", &q.ST),
                                    json::Bool("start", &q.Start), json::Int("timeout", &q.TimeoutSec)});
    if (!d) return outcome::fail(code::bad_request, base::Error("bad request"));
    auto r = s->openplcUpload(q.URL, q.User, q.Pass, q.Name, q.Description, q.ST, q.Start, q.TimeoutSec);
    if (!r) {
      // The steps done before the failure go along, so the page can say how far it got.
      outcome o = outcome::fail(code::openplc, r.error());
      if (const auto* done = r.error().As<openplcSteps>()) o.details = Json{{"steps", done->steps}};
      return o;
    }
    return outcome::ok(std::move(*r));
  }
  return outcome::fail(code::bad_request, base::Error("unknown operation " + base::Quote(op)));
}

}  // namespace server

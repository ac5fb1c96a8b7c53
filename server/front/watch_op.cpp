// `watch` and `unwatch` of a session: the request's checks (those of `mb`: the target rule, the
// unit, the counts, the time limit and retries), the session's own list of watches with its
// limit, and the messages of its watches on their way to the page under the push limit.
// Everything here runs on the session's strand, but for a host name's lookup (on a worker).

#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/text.h"
#include "modbus/pdu.h"
#include "modbus/tcp.h"
#include "net/ip.h"
#include "server/front/session.h"
#include "server/json/json.h"
#include "server/watch/pushes.h"
#include "server/watch/watch.h"
#include "ws/ws.h"

namespace server {

namespace asio = boost::asio;

namespace {

struct watchRequest {
  Target T;
  int64_t Unit = 0;
  uint8_t Fn = 0;
  uint16_t Addr = 0;
  uint16_t Count = 0;
  int64_t EveryMs = 0;
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
  int64_t Inflight = 0;
};

outcome failed(const base::Error& e) {
  if (e.Is(errNotLocal)) return outcome::fail(code::target, e);
  return outcome::fail(code::io, e);
}

net::Duration every(int64_t ms) {
  if (ms <= 0) ms = watch::kDefaultEveryMs;
  return std::chrono::milliseconds(std::clamp(ms, watch::kMinEveryMs, watch::kMaxEveryMs));
}

}  // namespace

void session::startWatch(const msg& m, const json::Doc& message) {
  auto now = [&](const outcome& o) {
    send(m.ID, o);
    slotDone();
  };
  if (!provedPairing(*this)) {
    return now(outcome::fail(code::not_paired, base::Error("pair this browser with Corvane Voza first")));
  }
  if (m.Op == "unwatch") {
    int64_t id = 0;
    if (!json::Decode(message, {json::Int("watch", &id)})) {
      return now(outcome::fail(code::bad_request, base::Error("bad request")));
    }
    auto it = watching_.find(static_cast<uint64_t>(id));
    if (id <= 0 || it == watching_.end()) {
      return now(
          outcome::fail(code::bad_request, base::Error("no watch " + std::to_string(id) + " on this connection")));
    }
    watching_.erase(it);
    srv_->watches->Remove(static_cast<uint64_t>(id));
    if (pushes_) pushes_->Drop(static_cast<uint64_t>(id));
    return now(outcome::ok(Json::object()));
  }

  watchRequest q;
  auto d = json::Decode(
      message, {json::Text("host", &q.T.Host), json::Int("port", &q.T.Port), json::Text("serial", &q.T.Serial),
                json::Int("baud", &q.T.Baud), json::Text("parity", &q.T.Parity), json::Int("unit", &q.Unit),
                json::U8("fn", &q.Fn), json::U16("addr", &q.Addr), json::U16("count", &q.Count),
                json::Int("every", &q.EveryMs), json::Int("timeout", &q.TimeoutMs), json::Int("retries", &q.Retries),
                json::Text("framing", &q.T.Framing), json::Int("inflight", &q.Inflight)});
  if (!d) return now(outcome::fail(code::bad_request, base::Error("bad request")));
  if (q.Fn < 1 || q.Fn > 4) {
    return now(outcome::fail(code::bad_request, base::Error("a watch reads: fn must be 1, 2, 3 or 4")));
  }
  if (watching_.size() + watchesPending_ >= kMaxWatches) {
    return now(
        outcome::fail(code::bad_request,
                      base::Error("this connection already watches 256 ranges, the most it may; unwatch one first")));
  }
  // The checks of the request itself, with the texts of mb.
  if (q.Unit < 0 || q.Unit > 255) return now(failed(base::Error("unit id must be 0..255")));
  if (auto pdu = modbus::EncodePDU(modbus::Request{q.Fn, q.Addr, q.Count, {}}); !pdu) return now(failed(pdu.error()));

  watch::Params params;
  params.unit = static_cast<uint8_t>(q.Unit);
  params.range = watch::Range{q.Fn, q.Addr, q.Count};
  params.every = every(q.EveryMs);
  if (!q.T.Serial.empty()) {
    params.serial = q.T.Serial;
    params.baud = q.T.Baud;
    params.parity = q.T.Parity;
    const int64_t ms = q.TimeoutMs <= 0 ? 1000 : std::clamp<int64_t>(q.TimeoutMs, 50, 10'000);
    params.timeout = std::chrono::milliseconds(ms);
    params.retries = static_cast<int>(std::clamp<int64_t>(q.Retries, 0, 5));
    addWatch(m.ID, params);
    return slotDone();
  }
  auto fill = [](watch::Params params, const tcpCall& c) {
    params.addr = c.client->Addr();
    params.framing = c.client->framing();
    params.timeout = c.timeout;
    params.retries = c.retries;
    return params;
  };
  if (net::IP::Parse(base::TrimSpace(q.T.Host))) {
    auto c = srv_->modbusTCP(q.T.Host, q.T.Port, q.Unit, q.TimeoutMs, q.Retries, &lastTarget_, q.T.Framing,
                             q.Inflight);
    if (!c) return now(failed(c.error()));
    addWatch(m.ID, fill(params, *c));
    return slotDone();
  }
  // A host name is looked up, which may take a while: on a worker, once, when the watch starts.
  watchesPending_++;
  srv_->loop->Block([self = shared_from_this(), q = std::move(q), params, fill, id = m.ID]() mutable {
    auto c = self->gone_.load() ? base::Result<tcpCall>(base::Err("the page has gone"))
                                : self->srv_->modbusTCP(q.T.Host, q.T.Port, q.Unit, q.TimeoutMs, q.Retries, nullptr,
                                                          q.T.Framing, q.Inflight);
    auto ex = self->ex_;
    asio::post(ex, [self = std::move(self), c = std::move(c), params, fill, id = std::move(id)]() {
      self->watchesPending_--;
      if (!c) {
        self->send(id, failed(c.error()));
      } else if (!self->ended_) {
        self->addWatch(id, fill(params, *c));
      }
      self->slotDone();
    });
  });
}

void session::addWatch(const std::optional<std::string>& id, const watch::Params& params) {
  std::weak_ptr<session> w = weak_from_this();
  const uint64_t wid = srv_->watches->Add(params, [w](uint64_t watchId, std::string text) {
    auto ss = w.lock();
    if (!ss) return;
    auto ex = ss->ex_;
    asio::post(ex, [ss = std::move(ss), watchId, text = std::move(text)]() mutable {
      ss->watchEvent(watchId, std::move(text));
    });
  });
  watching_.insert(wid);
  send(id, outcome::okText("{\"watch\":" + std::to_string(wid) + "}"));
}

void session::watchEvent(uint64_t id, std::string text) {
  if (gone_.load() || !watching_.contains(id)) return;  // unwatched, or the page has gone
  // A page whose pairing was forgotten (unpair, the console) sees nothing more of its devices.
  if (!provedPairing(*this)) return endWatches();
  if (!pushes_) {
    std::weak_ptr<session> w = weak_from_this();
    pushes_ = std::make_shared<watch::Pushes>(
        ex_, srv_->watchPushes,
        [w] {
          auto ss = w.lock();
          // Pushes leave room for the replies: they stop at half the write queue.
          return !ss || !ss->conn_ || ss->conn_->Queued() < ws::kMaxQueued / 2;
        },
        [w](std::string message) {
          auto ss = w.lock();
          if (!ss || ss->gone_.load()) return false;
          if (ss->conn_) {
            ss->conn_->Write(std::move(message));
          } else if (ss->sink_) {
            ss->sink_(std::move(message));
          }
          return true;
        });
  }
  pushes_->Put(id, std::move(text));
}

void session::endWatches() {
  for (uint64_t id : watching_) srv_->watches->Remove(id);
  watching_.clear();
  if (pushes_) {
    pushes_->Stop();
    pushes_.reset();
  }
}

}  // namespace server

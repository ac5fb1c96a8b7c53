// The session's state machine: read one message at a time, decode its envelope, charge the
// session's request limit, and run the operation in order, in its device's line, or on a worker.

#include "server/front/session.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/logger.h"
#include "modbus/tcp.h"
#include "server/access/pairing.h"
#include "server/json/json.h"
#include "server/watch/pushes.h"
#include "server/watch/watch.h"
#include "ws/ws.h"

namespace server {

namespace asio = boost::asio;

base::Result<msg> decodeMsg(const json::Doc& text) {
  msg m;
  auto r = json::Decode(text, {json::Raw("id", &m.ID), json::Text("op", &m.Op)});
  if (!r) return std::unexpected(r.error());
  return m;
}

std::string encodeReply(const std::optional<std::string>& id, const outcome& o) {
  std::string out;
  out.reserve(48 + (id ? id->size() : 0) + o.text.size());
  out += '{';
  if (id) {
    out += "\"id\":";
    out += *id;
    out += ',';
  }
  if (!o.err) {
    out += "\"ok\":true,\"result\":";
    if (!o.text.empty()) {
      out += o.text;
    } else {
      out += json::Dump(o.result);
    }
  } else {
    out += "\"ok\":false,\"error\":";
    out += json::Quote(o.err->message());
    out += ",\"code\":\"";
    out += o.code;
    out += '"';
    if (o.details.is_object()) {
      for (const auto& [k, v] : o.details.items()) {
        out += ',';
        out += json::Quote(k);
        out += ':';
        out += json::Dump(v);
      }
    }
  }
  out += '}';
  return out;
}

std::string modbusResultText(const modbus::Response& r) {
  std::string out;
  out.reserve(20 + (r.Bits ? r.Bits->size() * 2 : 0) + (r.Regs ? r.Regs->size() * 6 : 0));
  auto list = [&out](std::string_view key, const auto& values) {
    out += '"';
    out += key;
    out += "\":[";
    char num[8];
    for (size_t i = 0; i < values.size(); i++) {
      if (i != 0) out += ',';
      out.append(num, std::to_chars(num, num + sizeof num, static_cast<unsigned>(values[i])).ptr);
    }
    out += ']';
  };
  out += '{';
  if (r.Bits) list("bits", *r.Bits);
  if (r.Regs) {
    if (r.Bits) out += ',';
    list("regs", *r.Regs);
  }
  out += '}';
  return out;
}

bool runsInOrder(std::string_view op) {
  return op == "hello" || op == "auth" || op == "pair_begin" || op == "pair_finish" || op == "unpair";
}

// ---- the session ----

session::session(Server* srv, std::shared_ptr<ws::Conn> conn, std::string org)
    : origin(std::move(org)),
      srv_(srv),
      conn_(std::move(conn)),
      ex_(conn_->executor()),
      limit_(200, 400, srv->sessionNow),
      signIn_(ex_),
      unsigned_(true) {}  // the front door counted it among the sessions not signed in

session::session(Server* srv, Sink sink, std::string org)
    : origin(std::move(org)),
      srv_(srv),
      sink_(std::move(sink)),
      ex_(asio::make_strand(srv->loop->Context())),
      limit_(200, 400, srv->sessionNow),
      signIn_(ex_) {}

session::~session() {
  // A session let go of without ending (no connection): its watches end here.
  if (srv_->watches) {
    for (uint64_t id : watching_) srv_->watches->Remove(id);
  }
}

void session::Start() {
  if (!conn_) return readNext();
  conn_->Handshake([self = shared_from_this()](bool ok) {
    if (!ok) {
      // Never a session: no log line, only the place in the count given back.
      self->finished_ = true;
      self->gone_.store(true);
      self->srv_->sessions.fetch_sub(1);
      if (self->unsigned_) self->srv_->unsignedSessions.fetch_sub(1);
      self->unsigned_ = false;
      self->srv_->sessionEnded(self.get());
      return;
    }
    self->srv_->Log->Logf("connected: {}", self->origin);
    self->armSignIn(self->srv_->signInLimit);
    self->readNext();
  });
}

void session::Deliver(std::string message) {
  asio::post(ex_, [self = shared_from_this(), message = std::move(message)]() mutable {
    if (self->ended_) return;
    self->inbox_.push_back(std::move(message));
    self->reading_ = false;  // it was waiting for this, or nothing was waiting
    self->readNext();
  });
}

void session::Close() {
  asio::post(ex_, [self = shared_from_this()] {
    self->closing_ = true;
    self->readNext();
  });
}

void session::readNext() {
  if (ended_) return;
  noteSignIn();
  if (closing_) {
    // The replies of what still runs go out first.
    if (busy_ > 0 || inOrder_) return;
    if (conn_ && !conn_->Closed()) {
      // A pending read fails when the connection closes; without one, the close calls back.
      if (!reading_) conn_->OnDrained([self = shared_from_this()] { self->readNext(); });
      if (signInUp_) {
        conn_->CloseWhenWritten(1008, "this page did not sign in or begin pairing in time");
      } else {
        conn_->CloseWhenWritten();
      }
      return;
    }
    return end();
  }
  if (reading_ || held_ || inOrder_) return;
  if (conn_ && conn_->Queued() >= ws::kMaxQueued) {
    // A page that does not read its replies is not read from either, until they are out.
    conn_->OnDrained([self = shared_from_this()] { self->readNext(); });
    return;
  }
  reading_ = true;
  if (!conn_) {
    if (inbox_.empty()) return;  // Deliver resumes
    reading_ = false;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    onMessage(text);
    return readNext();
  }
  conn_->Read(srv_->sessionIdle, [self = shared_from_this()](bool ok, std::string_view text) {
    self->reading_ = false;
    if (!ok) return self->end();
    if (!self->closing_) self->onMessage(text);
    self->readNext();
  });
}

void session::onMessage(std::string_view text) {
  const json::Doc doc(text);  // checked once for the envelope and the request
  auto m = decodeMsg(doc);
  if (!m) {
    send(std::nullopt, outcome::fail(code::bad_request, base::Error("bad message")));
    return;
  }
  if (!limit_.take()) {
    send(m->ID, outcome::fail(code::rate_limited, base::Error("too many requests")));
    return;
  }
  if (m->Op == "hello") {
    // Reads two lists under their locks, nothing more: it runs here.
    send(m->ID, runSafe(m->Op, doc));
    return;
  }
  if (runsInOrder(m->Op)) {
    inOrder_ = true;
    block(std::move(*m), std::string(text), true);
    return;
  }
  if (busy_ >= kSessionSlots) {
    // With all slots busy, this one waits for a free one, and nothing more is read meanwhile.
    held_ = held{std::move(*m), std::string(text)};
    return;
  }
  startSideBySide(std::move(*m), text, &doc);
}

void session::startSideBySide(msg m, std::string_view text, const json::Doc* doc) {
  busy_++;
  if (m.Op == "watch" || m.Op == "unwatch") {
    std::optional<json::Doc> again;
    if (doc == nullptr) doc = &again.emplace(text);
    return startWatch(m, *doc);
  }
  if (m.Op == "mb") {
    std::optional<json::Doc> again;
    if (doc == nullptr) doc = &again.emplace(text);
    if (startMb(m, *doc)) return;
  }
  block(std::move(m), std::string(text), false);
}

void session::block(msg m, std::string text, bool inOrder) {
  srv_->loop->Block([self = shared_from_this(), m = std::move(m), text = std::move(text), inOrder]() mutable {
    std::optional<outcome> o;
    // A job that had not started when its page went is dropped: nobody would see its reply.
    if (!self->gone_.load()) {
      const json::Doc doc(text);
      o = self->runSafe(m.Op, doc);
    }
    const bool codeShown = m.Op == "pair_begin" && o && !o->err;
    asio::post(self->ex_, [self, id = std::move(m.ID), o = std::move(o), inOrder, codeShown]() {
      // Signed in or out before the page hears of it.
      if (!self->ended_) self->noteSignIn();
      if (o) self->send(id, *o);
      // Pairing: the code shown may be entered until it expires.
      if (codeShown && self->unsigned_ && !self->ended_) {
        self->armSignIn(std::max<std::chrono::steady_clock::duration>(self->srv_->signInLimit, pairing::kCodeLifetime));
      }
      if (inOrder) {
        self->inOrder_ = false;
        if (self->ended_) return self->maybeFinish();
        self->readNext();
      } else {
        self->slotDone();
      }
    });
  });
}

void session::slotDone() {
  busy_--;
  if (held_ && !ended_) {
    held h = std::move(*held_);
    held_.reset();
    if (!closing_) startSideBySide(std::move(h.m), h.text, nullptr);
  }
  if (ended_) return maybeFinish();
  readNext();
}

outcome session::runSafe(std::string_view op, const json::Doc& message) {
  try {
    return handle(op, message);
  } catch (const std::exception&) {
    return outcome::fail(code::io, base::Error("Corvane Voza ran out of resources for this request"));
  }
}

void session::send(const std::optional<std::string>& id, const outcome& o) {
  if (gone_.load()) return;  // the page is gone: nobody reads the reply
  std::string text;
  try {
    text = encodeReply(id, o);
  } catch (const std::exception&) {
    return;
  }
  if (conn_) {
    conn_->Write(std::move(text));
  } else if (sink_) {
    sink_(std::move(text));
  }
}

void session::end() {
  if (ended_) return;
  ended_ = true;
  // What still waits for its turn is dropped; what runs, finishes.
  gone_.store(true);
  held_.reset();
  inbox_.clear();
  endWatches();
  signIn_.cancel();
  maybeFinish();
}

void session::maybeFinish() {
  if (finished_ || busy_ > 0 || inOrder_) return;
  finished_ = true;
  if (!conn_) return;
  srv_->Log->Logf("disconnected: {}", origin);
  conn_->Close();
  signIn_.cancel();
  if (unsigned_) srv_->unsignedSessions.fetch_sub(1);
  unsigned_ = false;
  srv_->sessions.fetch_sub(1);
  srv_->sessionEnded(this);
}

void session::noteSignIn() {
  if (!conn_ || finished_) return;
  const bool in = authed.load();
  if (in && unsigned_) {
    unsigned_ = false;
    srv_->unsignedSessions.fetch_sub(1);
    signIn_.cancel();
  } else if (!in && !unsigned_) {
    // Signed out (unpair, or the pairing forgotten): the sign-in time starts again.
    unsigned_ = true;
    srv_->unsignedSessions.fetch_add(1);
    armSignIn(srv_->signInLimit);
  }
}

void session::armSignIn(std::chrono::steady_clock::duration d) {
  signIn_.expires_after(d);
  signIn_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->signInTimeUp();
  });
}

void session::signInTimeUp() {
  noteSignIn();
  // A wait that was replaced or cancelled after it had already ended does nothing.
  if (!unsigned_ || ended_ || closing_ || signIn_.expiry() > std::chrono::steady_clock::now()) return;
  srv_->Log->LogSummed("sign-in time", fmt::format("closed a session that did not sign in in time: {}", origin));
  signInUp_ = true;
  closing_ = true;
  readNext();
}

void Server::session(std::shared_ptr<ws::Conn> c, std::string origin) {
  auto ss = std::make_shared<server::session>(this, std::move(c), std::move(origin));
  sessionStarted(ss);
  ss->Start();
}

}  // namespace server

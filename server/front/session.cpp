// The session loop: read one message at a time, decode its envelope, charge the session's
// request limit, and run the operation in order, in its device's line, or on a worker.

#include "server/front/session.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <system_error>

#include "base/logger.h"
#include "server/json/json.h"
#include "ws/ws.h"

namespace server {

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

session::session(Server* srv, std::unique_ptr<ws::Conn> conn, std::string org)
    : s(srv), c(std::move(conn)), origin(std::move(org)), limit(200, 400, srv->sessionNow) {}

void session::send(const std::optional<std::string>& id, const outcome& o) {
  if (!c) return;
  std::string text;
  try {
    text = encodeReply(id, o);
  } catch (const std::exception&) {
    return;
  }
  (void)c->WriteText(text);
}

void session::run(const msg& m, const json::Doc& message) {
  outcome o;
  try {
    o = handle(m.Op, message);
  } catch (const std::exception&) {
    o = outcome::fail(code::io, base::Error("Corvane Voza ran out of resources for this request"));
  }
  send(m.ID, o);
}

namespace {

// The operations of one session that run beside its reader. Every operation holds one of the
// 8 slots from before it starts until its reply is out, so the reader stops reading while all
// are busy. Modbus TCP requests wait in their device's line and hold no thread here; the other
// operations run on up to 8 worker threads, started when first needed and kept until the
// session ends.
class sideBySide {
 public:
  explicit sideBySide(session& ss) : ss_(ss) {}
  ~sideBySide() { finish(); }

  // Runs one operation beside the reader; blocks while all slots are busy. `doc` is the checked
  // `message`; a job that runs later keeps the text and checks it again.
  void start(const msg& m, const json::Doc& doc, std::string& message) {
    {
      std::unique_lock lock(mu_);
      slotFree_.wait(lock, [this] { return busy_ < kSessionSlots; });
      busy_++;
    }
    if (m.Op == "mb" && ss_.startMb(m, doc, [this] { done(); })) return;
    // Any other operation, or a Modbus request to a serial port: on a worker.
    std::unique_lock lock(mu_);
    jobs_.push_back({m, std::move(message)});
    if (idle_ > 0) {
      lock.unlock();
      jobReady_.notify_one();
      return;
    }
    if (threads_.size() < kSessionSlots) {
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
      }
    }
    if (!threads_.empty()) return;  // one of them takes it when its operation ends
    // No thread to be had: the reader runs it.
    job j = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    ss_.run(j.m, j.message);
    done();
  }

  // Waits until every operation has sent its reply, then stops the workers.
  void finish() {
    std::vector<std::jthread> threads;
    {
      std::unique_lock lock(mu_);
      slotFree_.wait(lock, [this] { return busy_ == 0; });
      stop_ = true;
      threads.swap(threads_);
    }
    jobReady_.notify_all();
    threads.clear();  // joins
  }

 private:
  struct job {
    msg m;
    std::string message;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      jobReady_.wait(lock, [this] { return !jobs_.empty() || stop_; });
      idle_--;
      if (jobs_.empty()) return;  // stopping
      job j = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      if (!ss_.gone.load()) ss_.run(j.m, j.message);  // else nobody would see its reply
      done();
      lock.lock();
    }
  }

  // An operation has sent its reply (on whichever thread ran it): its slot is free.
  void done() {
    std::scoped_lock lock(mu_);
    busy_--;
    // Under mu_, so that finish cannot return (and this go) before the notify is made.
    slotFree_.notify_all();
  }

  session& ss_;
  std::mutex mu_;
  std::condition_variable slotFree_;   // a slot came free (the reader, and finish, wait on it)
  std::condition_variable jobReady_;   // a job came in, or the workers stop
  int busy_ = 0;                       // guarded by mu_: operations started, reply not yet out
  std::deque<job> jobs_;               // guarded by mu_
  size_t idle_ = 0;                    // guarded by mu_: workers waiting for a job
  bool stop_ = false;                  // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace

void session::loop() {
  // Runs on every way out, after every operation has finished.
  struct finalSteps {
    session& ss;
    ~finalSteps() {
      ss.s->Log->Logf("disconnected: {}", ss.origin);
      ss.c->Close();
    }
  } fin{*this};

  s->Log->Logf("connected: {}", origin);

  sideBySide ops(*this);
  for (;;) {
    c->SetReadDeadline(net::Clock::now() + s->sessionIdle);
    auto message = c->ReadMessage();
    if (!message) break;
    const json::Doc doc(*message);  // checked once for the envelope and the request
    auto m = decodeMsg(doc);
    if (!m) {
      send(std::nullopt, outcome::fail(code::bad_request, base::Error("bad message")));
      continue;
    }
    if (!limit.take()) {
      send(m->ID, outcome::fail(code::rate_limited, base::Error("too many requests")));
      continue;
    }
    if (runsInOrder(m->Op)) {
      run(*m, doc);
      continue;
    }
    ops.start(*m, doc, *message);  // with all slots busy, no further message is read
  }
  gone.store(true);  // what still waits for its turn is dropped; what runs, finishes
  ops.finish();
}

void Server::session(std::unique_ptr<ws::Conn> c, std::string origin) {
  server::session ss(this, std::move(c), std::move(origin));
  ss.loop();
}

}  // namespace server

// The session loop: read one message at a time, decode its envelope, charge the session's
// request limit, and run the operation in order or on a worker.

#include "server/session.h"

#include <semaphore>

#include "base/logger.h"
#include "server/json.h"
#include "ws/ws.h"

namespace server {

base::Result<msg> decodeMsg(std::string_view text) {
  msg m;
  auto r = json::Decode(text, {json::Raw("id", &m.ID), json::Text("op", &m.Op)});
  if (!r) return std::unexpected(r.error());
  return m;
}

std::string encodeReply(const std::optional<std::string>& id, const outcome& o) {
  std::string out;
  out.reserve(64);
  out += '{';
  if (id) {
    out += "\"id\":";
    out += *id;
    out += ',';
  }
  if (!o.err) {
    out += "\"ok\":true,\"result\":";
    out += json::Dump(o.result);
  } else {
    out += "\"ok\":false,\"error\":";
    out += json::Quote(o.err->message());
    out += ",\"code\":\"";
    out += o.code;
    out += '"';
  }
  out += '}';
  return out;
}

bool runsInOrder(std::string_view op) {
  return op == "hello" || op == "auth" || op == "pair_begin" || op == "pair_finish" || op == "unpair";
}

// ---- worker threads ----

void opWorkers::submit(std::function<void()> task) {
  {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // Each idle worker takes one queued task; start another worker when they are too few.
    if (queue_.size() <= idle_ || threads_.size() >= max_) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { loop(); });
      return;
    } catch (const std::system_error&) {
      if (!threads_.empty()) return;  // a running worker will take it
      task = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  task();  // no thread could be started at all: run it here rather than lose it
}

void opWorkers::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) return;
      idle_++;
      cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      idle_--;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void opWorkers::finish() {
  std::vector<std::jthread> threads;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins; each worker drains the queue before it stops
}

size_t opWorkers::threads() {
  std::scoped_lock lock(mu_);
  return threads_.size();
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

void session::run(const msg& m, std::string_view message) {
  outcome o;
  try {
    o = handle(m.Op, message);
  } catch (const std::exception&) {
    o = outcome::fail(code::io, base::Error("Corvane Voza ran out of resources for this request"));
  }
  send(m.ID, o);
}

void session::loop() {
  // Runs on every way out, after the workers below have finished.
  struct finalSteps {
    session& ss;
    ~finalSteps() {
      ss.s->Log->Logf("disconnected: {}", ss.origin);
      ss.c->Close();
    }
  } fin{*this};

  s->Log->Logf("connected: {}", origin);

  std::counting_semaphore<kSessionSlots> slots(kSessionSlots);
  opWorkers workers(kSessionSlots);

  while (true) {
    c->SetReadDeadline(net::Clock::now() + s->sessionIdle);
    auto message = c->ReadMessage();
    if (!message) break;

    auto m = decodeMsg(*message);
    if (!m) {
      send(std::nullopt, outcome::fail(code::bad_request, base::Error("bad message")));
      continue;
    }
    if (!limit.take()) {
      send(m->ID, outcome::fail(code::rate_limited, base::Error("too many requests")));
      continue;
    }
    if (runsInOrder(m->Op)) {
      run(*m, *message);
      continue;
    }
    slots.acquire();  // with all slots busy, no further message is read
    workers.submit([this, &slots, env = std::move(*m), text = std::move(*message)] {
      run(env, text);
      slots.release();
    });
  }
  workers.finish();
}

void Server::session(std::unique_ptr<ws::Conn> c, std::string origin) {
  server::session ss(this, std::move(c), std::move(origin));
  ss.loop();
}

}  // namespace server

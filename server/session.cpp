// The session loop: read one message at a time, decode its envelope, charge the session's
// request limit, and run the operation in order or on a worker.

#include "server/session.h"

#include <atomic>
#include <charconv>
#include <chrono>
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

void session::run(const msg& m, std::string_view message) {
  outcome o;
  try {
    o = handle(m.Op, message);
  } catch (const std::exception&) {
    o = outcome::fail(code::io, base::Error("Corvane Voza ran out of resources for this request"));
  }
  send(m.ID, o);
}

namespace {

// The threads of one session take turns at reading. The reader reads messages and runs the
// in-order ones itself; for any other operation it takes a slot, hands the reading on to an
// idle thread of the session (starting one when there is none) and runs the operation itself,
// so that the hand-over costs the operation nothing. Then it waits for its next turn.
// Hand-over: the reader sets free_, then looks for a watching thread (spinners_) and, when
// there is none, wakes a sleeping one under mu_. A watcher stops counting itself only after
// its last look at free_, and looks again under mu_ before it sleeps, so no hand-over is lost.
class takingTurns {
 public:
  takingTurns(session& ss, std::counting_semaphore<kSessionSlots>& slots) : ss_(ss), slots_(slots) {}
  ~takingTurns() { finish(); }

  // Reads (when `reading`) or waits for a turn at reading, until the connection ends.
  void follow(bool reading) {
    for (;;) {
      if (!reading && !awaitTurn()) return;
      read();
      reading = false;
      if (ended_.load()) return;
    }
  }

  // Waits for every thread of the session to finish its operation and stop, and for every
  // request that waits in a device's line to be answered.
  void finish() {
    std::vector<std::jthread> threads;
    {
      std::scoped_lock lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();  // joins
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  // Waits until this thread has the reading (true) or the connection has ended (false). A
  // thread that has just finished its operation first watches for the reading for a short
  // while, so that a hand-over soon after costs neither side a wake-up; then it sleeps.
  bool awaitTurn() {
    spinners_.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; i++) {
      if (take()) {
        spinners_.fetch_sub(1);
        return true;
      }
      if (ended_.load()) {
        spinners_.fetch_sub(1);
        return false;
      }
      if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) break;
      cpuRelax();
    }
    // Any hand-over that counted this thread as watching comes before this point, and is seen
    // by the check under mu_ below.
    spinners_.fetch_sub(1);
    std::unique_lock lock(mu_);
    idle_++;
    bool got = false;
    for (;;) {
      cv_.wait(lock, [this] { return free_.load() || ended_.load(); });
      if ((got = take()) || ended_.load()) break;
      // Another thread took the reading first: wait for the next turn.
    }
    idle_--;
    return got;
  }

  // Counts requests handed to a device's line (+1) and answered (-1).
  void countPending(int d) {
    std::scoped_lock lock(mu_);
    pending_ += d;
    if (pending_ == 0) cv_.notify_all();  // under mu_, so finish cannot return (and this go) first
  }

  // Takes the reading if it is free.
  bool take() { return free_.load(std::memory_order_relaxed) && free_.exchange(false); }

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Reads until this thread has handed the reading on and run its operation, or until the
  // connection ends (which ends every turn).
  void read() {
    for (;;) {
      ss_.c->SetReadDeadline(net::Clock::now() + ss_.s->sessionIdle);
      auto message = ss_.c->ReadMessage();
      if (!message) {
        {
          std::scoped_lock lock(mu_);
          ended_.store(true);
        }
        cv_.notify_all();
        return;
      }
      auto m = decodeMsg(*message);
      if (!m) {
        ss_.send(std::nullopt, outcome::fail(code::bad_request, base::Error("bad message")));
        continue;
      }
      if (!ss_.limit.take()) {
        ss_.send(m->ID, outcome::fail(code::rate_limited, base::Error("too many requests")));
        continue;
      }
      if (runsInOrder(m->Op)) {
        ss_.run(*m, *message);
        continue;
      }
      slots_.acquire();  // with all slots busy, no further message is read
      if (m->Op == "mb") {
        // A Modbus TCP request joins its device's line and this thread reads on; the slot is
        // freed once its reply is out.
        countPending(1);
        if (ss_.startMb(*m, *message, [this] {
              slots_.release();
              countPending(-1);
            })) {
          continue;
        }
        countPending(-1);  // a serial port: run below like the other operations
      }
      const bool handed = handOver();
      ss_.run(*m, *message);
      slots_.release();
      if (handed) return;
    }
  }

  // Gives the reading to another thread of the session. False when there is none and none
  // can be started: the caller then runs the operation and goes on reading itself.
  bool handOver() {
    free_.store(true);
    // A thread watching for the reading takes it without being woken.
    if (spinners_.load() > 0) return true;
    std::unique_lock lock(mu_);
    if (idle_ > 0) {
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    // Every other thread runs an operation; one more unless there are enough for every slot.
    if (threads_.size() < kSessionSlots) {
      try {
        threads_.emplace_back([this] { follow(false); });
        return true;
      } catch (const std::system_error&) {
      }
    }
    if (!threads_.empty()) return true;  // one of them takes over when its operation ends
    free_.store(false);  // no other thread exists that could have taken it
    return false;
  }

  session& ss_;
  std::counting_semaphore<kSessionSlots>& slots_;
  // How long a thread that has finished its operation watches for the reading before it sleeps.
  static constexpr auto kSpin = std::chrono::microseconds(50);

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> free_{false};    // the reading waits for a thread to take it
  std::atomic<bool> ended_{false};   // the connection has ended: no more turns (set under mu_)
  std::atomic<int> spinners_{0};     // threads watching free_ before they sleep
  size_t idle_ = 0;                  // guarded by mu_: threads asleep waiting for a turn
  int pending_ = 0;                  // guarded by mu_: requests in a device's line, not yet answered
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

  std::counting_semaphore<kSessionSlots> slots(kSessionSlots);
  takingTurns turns(*this, slots);
  turns.follow(true);  // this thread reads first
  turns.finish();
}

void Server::session(std::unique_ptr<ws::Conn> c, std::string origin) {
  server::session ss(this, std::move(c), std::move(origin));
  ss.loop();
}

}  // namespace server

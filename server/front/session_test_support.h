// Helpers shared by the front-door, session and dispatch tests: a logger that keeps its lines,
// a bridge serving on 127.0.0.1 for real WebSocket clients, a pairing-code catcher, a
// connection counter for the Modbus TCP pool, and a scripted serial port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "modbus/rtu.h"
#include "modbus/tcp.h"
#include "net/conn.h"
#include "server/serial/serial.h"
#include "server/server.h"
#include "server/front/session.h"
#include "tests/support/subprocess.h"
#include "tests/support/ws_client.h"

namespace server::testing {

using namespace std::chrono_literals;

inline constexpr const char* kOrigin = "http://localhost:5173";

// A logger whose lines (without the date prefix) can be read back and waited for.
class CaptureLog {
 public:
  CaptureLog()
      : logger(std::make_shared<base::Logger>(std::vector<base::Logger::Sink>{[this](std::string_view line) {
          std::string l(line);
          if (l.size() > 20) l = l.substr(20);  // "YYYY/MM/DD hh:mm:ss "
          while (!l.empty() && l.back() == '\n') l.pop_back();
          std::scoped_lock lock(mu_);
          lines_.push_back(std::move(l));
          cv_.notify_all();
        }})) {}

  std::vector<std::string> lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    std::scoped_lock lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

  std::shared_ptr<base::Logger> logger;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Remembers every code the bridge shows.
struct CodeCatcher {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;  // code, origin
  void install(Server& s) {
    s.ShowCode = [this](const std::string& code, const std::string& origin) {
      std::scoped_lock lock(mu);
      shown.emplace_back(code, origin);
    };
  }
  std::string last() {
    std::scoped_lock lock(mu);
    return shown.empty() ? "" : shown.back().first;
  }
  size_t count() {
    std::scoped_lock lock(mu);
    return shown.size();
  }
};

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A bridge listening on 127.0.0.1 at a free port and serving on a thread of its own.
class LiveBridge {
 public:
  explicit LiveBridge(const std::function<void(Server&)>& configure = nullptr) {
    s = Server::New(dir.path(), 0, {}, {}, log.logger);
    codes.install(*s);
    if (configure) configure(*s);
    for (int attempt = 0; attempt < 20; attempt++) {
      s->port = testsupport::FreePort();
      if (s->Listen()) break;
    }
    EXPECT_TRUE(s->Listening());
    serving_ = std::jthread([this] { s->Serve(); });
  }
  ~LiveBridge() {
    // Every client of the test is gone by now; let their sessions finish before the Server goes.
    EXPECT_TRUE(waitUntil([this] { return s->sessions.load() == 0; }, 20s));
    s->Close();
    serving_.join();
  }

  base::Result<std::unique_ptr<testsupport::WsClient>> connect(const std::string& origin = kOrigin) {
    return testsupport::WsClient::Connect("127.0.0.1", static_cast<int>(s->port), "/ws", {{"Origin", origin}});
  }

  // A session that has paired through the bridge's code; returns the token.
  std::string pair(testsupport::WsClient& c) {
    EXPECT_TRUE(c.SendText(R"({"id":"b","op":"pair_begin"})"));
    auto r = c.ReadText();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    EXPECT_EQ(*r, R"({"id":"b","ok":true,"result":{"shown":true}})");
    EXPECT_TRUE(c.SendText(R"({"id":"f","op":"pair_finish","code":")" + codes.last() + "\"}"));
    r = c.ReadText();
    EXPECT_TRUE(r);
    const std::string prefix = R"({"id":"f","ok":true,"result":{"token":")";
    EXPECT_EQ(r->rfind(prefix, 0), 0u) << *r;
    return r->substr(prefix.size(), 64);
  }

  testsupport::TempDir dir;
  CaptureLog log;
  CodeCatcher codes;
  std::unique_ptr<Server> s;

 private:
  std::jthread serving_;
};

// Replies of sessions without a connection, in the order they were written.
class Mailbox {
 public:
  session::Sink sink() {
    return [this](std::string reply) {
      std::scoped_lock lock(mu_);
      replies_.push_back(std::move(reply));
      cv_.notify_all();
    };
  }
  // The next reply; "no reply" when none comes in time.
  std::string take(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) return "no reply";
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;
};

// A session without a connection whose replies go to `box` (which must outlive it).
inline std::shared_ptr<session> detachedSession(Server& s, Mailbox& box, const std::string& origin = kOrigin) {
  return std::make_shared<session>(&s, box.sink(), origin);
}

// Runs one message through the session's own machinery (envelope, request limit, slots, the
// device's line or a worker) and waits for its reply.
inline std::string ask(session& ss, Mailbox& box, const std::string& message) {
  ss.Deliver(message);
  return box.take();
}

// A Dial for the Modbus TCP pool that counts its calls.
struct DialCounter {
  std::atomic<int> calls{0};
  modbus::ConnectHook func() {
    return [this](std::string_view addr, net::Duration) -> base::Result<std::string> {
      calls++;
      return std::string(addr);
    };
  }
};

// A serial port that answers each written frame with the next scripted answer (or stays
// silent), and remembers the read time-outs it was given.
class ScriptedPort : public OpenPort {
 public:
  struct Script {
    std::mutex mu;
    std::deque<modbus::Bytes> answers;  // one per written frame; none: silent
    std::vector<modbus::Bytes> written;
    std::vector<net::Duration> timeouts;
    std::string failRead;  // when set, every read fails with this text
  };
  explicit ScriptedPort(std::shared_ptr<Script> sc) : sc_(std::move(sc)) {}

  // Like a real port: a waiting read wakes, and every later call fails.
  base::Result<> Close() override {
    {
      std::scoped_lock lock(sc_->mu);
      closed_ = true;
    }
    wake_.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(sc_->mu);
    if (closed_) return base::Err("the serial port was closed");
    if (!sc_->failRead.empty()) return base::Err(sc_->failRead);
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::copy_n(pending_.begin() + pos_, n, buf.begin());
      pos_ += n;
      return n;
    }
    if (wake_.wait_for(lock, timeout_, [this] { return closed_; })) return base::Err("the serial port was closed");
    return size_t{0};
  }
  base::Result<> ResetInputBuffer() override { return {}; }
  base::Result<> SetReadTimeout(net::Duration d) override {
    std::scoped_lock lock(sc_->mu);
    timeout_ = d;
    sc_->timeouts.push_back(d);
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::scoped_lock lock(sc_->mu);
    if (closed_) return base::Err("the serial port was closed");
    sc_->written.emplace_back(data.begin(), data.end());
    pending_.clear();
    pos_ = 0;
    if (!sc_->answers.empty()) {
      pending_ = std::move(sc_->answers.front());
      sc_->answers.pop_front();
    }
    return data.size();
  }
  base::Result<> SetDTR(bool) override { return {}; }
  base::Result<> SetRTS(bool) override { return {}; }

 private:
  std::shared_ptr<Script> sc_;
  modbus::Bytes pending_;
  size_t pos_ = 0;
  net::Duration timeout_ = 10ms;
  bool closed_ = false;  // guarded by sc_->mu
  std::condition_variable wake_;
};

// Lists the given names (or fails) and opens ScriptedPorts sharing one script.
class ScriptedProvider : public PortProvider {
 public:
  ScriptedProvider(std::vector<std::string> names, std::shared_ptr<ScriptedPort::Script> sc, std::string listError = "")
      : names_(std::move(names)), sc_(std::move(sc)), listError_(std::move(listError)) {}
  base::Result<std::vector<std::string>> List() override {
    if (!listError_.empty()) return base::Err(listError_);
    return names_;
  }
  base::Result<std::unique_ptr<OpenPort>> Open(const std::string&, int, Parity) override {
    return std::unique_ptr<OpenPort>(new ScriptedPort(sc_));
  }

 private:
  std::vector<std::string> names_;
  std::shared_ptr<ScriptedPort::Script> sc_;
  std::string listError_;
};

inline std::unique_ptr<serialPool> scriptedSerial(std::vector<std::string> names,
                                                  std::shared_ptr<ScriptedPort::Script> sc,
                                                  std::string listError = "") {
  serialPool::Options o;
  o.bootWait = 0ms;
  return std::make_unique<serialPool>(
      std::make_shared<ScriptedProvider>(std::move(names), std::move(sc), std::move(listError)), o);
}

}  // namespace server::testing

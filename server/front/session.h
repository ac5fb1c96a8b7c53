// One browser session over a WebSocket: the request envelope, the reply envelope and its codes,
// the session's state machine and the operation dispatch (`handle`).
//
// Threads: each session runs on a strand of its own (its connection's). There it reads one
// message at a time, decodes the envelope, charges the request limit and starts the operation:
// `hello` on the strand itself; the other four in-order operations (pairing saves files) on a
// worker of the loop, with reading paused until their reply is out; a Modbus TCP `mb` after
// its checks on the strand straight into its device's line, whose outcome comes back to the
// strand; every other operation on a worker, its outcome posted back. Up to 8 operations run
// side by side; a ninth waits, and reading with it, until one ends. Replies are written from the
// strand only. `watch` and `unwatch` are checked on the strand too (a host name's lookup on a
// worker); the messages of the session's watches come back to the strand from their device
// groups and go out under the push limit (server/watch/). `handle` blocks and runs on workers (and `hello` on the strand); `authed` and
// `authEpoch` are atomic because it does. Close may be called from any thread; every other
// member is for the strand (the constructor for anyone, before the session starts).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "server/access/bucket.h"
#include "server/json/json.h"
#include "server/server.h"

namespace server::watch {
class Pushes;
struct Params;
}

namespace server {

// Reply codes: the complete list of what a reply's `code` can be.
namespace code {
inline constexpr std::string_view bad_request = "bad_request";
inline constexpr std::string_view rate_limited = "rate_limited";
inline constexpr std::string_view not_paired = "not_paired";
inline constexpr std::string_view bad_code = "bad_code";
inline constexpr std::string_view exception = "exception";
inline constexpr std::string_view target = "target";
inline constexpr std::string_view io = "io";
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view scan = "scan";
inline constexpr std::string_view serial = "serial";
inline constexpr std::string_view openplc = "openplc";
}  // namespace code

// Most operations of one session that run side by side.
inline constexpr int kSessionSlots = 8;

// The request envelope: `id` as its compact JSON text (absent when the message had none), and
// the operation name.
struct msg {
  std::optional<std::string> ID;
  std::string Op;
};

// Decodes a message into its envelope. Fails for text that is not JSON, is not an object (null
// counts as an empty one), or whose `op` is not a text.
base::Result<msg> decodeMsg(const json::Doc& text);

// What handle gives back: a result on success, or a reply code and an error. A result that is
// cheap to write directly (the `mb` answers, on every read) comes as its ready compact text
// instead of a JSON value.
struct outcome {
  Json result;
  std::string_view code;           // empty on success
  std::optional<base::Error> err;  // set on failure
  std::string text;                // when not empty: the result's JSON text, used instead of `result`
  Json details;                    // on failure, when an object: members added after `code`

  static outcome ok(Json r) { return outcome{std::move(r), {}, std::nullopt, {}, Json()}; }
  static outcome okText(std::string t) { return outcome{Json(), {}, std::nullopt, std::move(t), Json()}; }
  static outcome fail(std::string_view c, base::Error e) { return outcome{Json(), c, std::move(e), {}, Json()}; }
};

// The members that functions 22 and 23 of an mb request need beyond the common ones, as
// decoded (-1 when absent), put into `req`: both masks of a mask write (without one the
// register would lose bits the page meant to keep) and the first register a read/write
// writes. An error names what is missing; other functions ignore them (modbus_op.cpp).
base::Result<> mbMembers(modbus::Request& req, int64_t andMask, int64_t orMask, int64_t writeAddr);

// The result of a Modbus answer as compact JSON text: `{"bits":[...],"regs":[...]}` with the
// members it carries, `{}` for a write.
std::string modbusResultText(const modbus::Response& r);

// The reply envelope as one compact JSON text: id (when given), ok, then result or error and
// code (and the failure's details).
std::string encodeReply(const std::optional<std::string>& id, const outcome& o);

// Whether `op` is one of the five operations that run in order on the session's thread.
bool runsInOrder(std::string_view op);

// Most watches one session may hold.
inline constexpr size_t kMaxWatches = 256;

class session;
// Whether the session has proved a pairing that still stands (forgetting its origin, from any
// session, signs it out).
bool provedPairing(session& ss);

// One open browser session. Owned by a shared_ptr that every pending handler of it holds, so it
// lives until the last one has run. Owns its WebSocket connection (closed when it ends).
class session : public std::enable_shared_from_this<session> {
 public:
  // Where the replies of a session without a connection go (on the session's strand).
  using Sink = std::function<void(std::string reply)>;

  // A session over an upgraded connection; Start it on the connection's strand.
  session(Server* srv, std::shared_ptr<ws::Conn> conn, std::string org);
  // A session without a connection (tests, fuzzing): messages come through Deliver, replies go
  // to `sink`. It runs on a strand of the Server's loop.
  session(Server* srv, Sink sink, std::string org);
  ~session();  // ends the watches still held

  // Answers the upgrade, logs "connected: ..." and reads. When the session ends, "disconnected:
  // ..." is logged and its place in the Server's count of sessions is given back.
  void Start();
  // Handles `message` as if it had been read from the connection (a session without one).
  // Any thread.
  void Deliver(std::string message);
  // Ends the session from any thread: nothing more is read, the replies of the operations
  // running are still written, then the connection closes.
  void Close();

  // The operation dispatch: turns one request into its outcome. `message` is the whole message
  // text; the operation decodes its own members from it. Blocks (file saves, serial exchanges,
  // uploads); `mb` here is for a serial port only (a Modbus TCP device is reached through the
  // session's strand and its device's line).
  outcome handle(std::string_view op, const json::Doc& message);

  Server& srv() const { return *srv_; }
  // The page has gone: requests of this session still waiting are dropped, replies thrown away.
  bool Gone() const { return gone_.load(); }

  const std::string origin;  // the Origin of the upgrade request, as received
  std::atomic<bool> authed{false};
  std::atomic<uint64_t> authEpoch{0};  // the pairing store's mark of the proof behind `authed`

 private:
  struct held {
    msg m;
    std::string text;
  };

  void readNext();
  void onMessage(std::string_view text);
  // Takes a slot for a side-by-side operation and starts it; `doc`, when given, is `text` checked.
  void startSideBySide(msg m, std::string_view text, const json::Doc* doc);
  // The Modbus TCP path of `mb`: true when it took the request (replied or submitted).
  bool startMb(const msg& m, const json::Doc& message);
  void submit(const tcpCall& call, const modbus::Request& req, std::optional<std::string> id);
  // `watch` and `unwatch` (watch_op.cpp): always takes the request.
  void startWatch(const msg& m, const json::Doc& message);
  // Registers a checked watch and replies with its id.
  void addWatch(const std::optional<std::string>& id, const watch::Params& params);
  // A message of watch `id` from its device, on the strand: pushed, under the push limit.
  void watchEvent(uint64_t id, std::string text);
  void endWatches();
  // Runs handle on a worker; the reply comes back to the strand. `inOrder`: reading waits.
  void block(msg m, std::string text, bool inOrder);
  // An operation of a slot has replied.
  void slotDone();
  outcome runSafe(std::string_view op, const json::Doc& message);
  void send(const std::optional<std::string>& id, const outcome& o);
  void end();
  void maybeFinish();
  // The sign-in time: a session over a connection that is neither signed in nor pairing ends
  // when it passes. noteSignIn follows `authed` (and the Server's count of sessions not signed
  // in); pairing gives the session until its code would expire.
  void noteSignIn();
  void armSignIn(std::chrono::steady_clock::duration d);
  void signInTimeUp();

  Server* const srv_;
  const std::shared_ptr<ws::Conn> conn_;  // null for a session without a connection
  const Sink sink_;
  const boost::asio::any_io_executor ex_;  // the session's strand
  std::atomic<bool> gone_{false};

  // ---- on the strand only ----
  bucket limit_;          // 400 at once, 200 per second
  tcpTarget lastTarget_;  // the Modbus TCP device named last
  int busy_ = 0;          // side-by-side operations started, reply not yet out
  bool inOrder_ = false;  // an in-order operation runs on a worker
  bool reading_ = false;  // a read is pending (or, without a connection, waiting for Deliver)
  std::optional<held> held_;  // a side-by-side operation waiting for a free slot
  std::deque<std::string> inbox_;  // delivered messages not yet handled (no connection)
  std::set<uint64_t> watching_;   // the watches of this session
  size_t watchesPending_ = 0;      // watches being checked on a worker (a host name's lookup)
  std::shared_ptr<watch::Pushes> pushes_;  // made with the first push
  bool closing_ = false;  // Close was called
  bool ended_ = false;    // nothing more is read
  bool finished_ = false;
  boost::asio::steady_timer signIn_;  // the sign-in time, while not signed in
  bool unsigned_ = false;             // counted in the Server's unsignedSessions
  bool signInUp_ = false;             // ending because the sign-in time passed
};

}  // namespace server

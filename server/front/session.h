// One browser session over a WebSocket: the request envelope, the reply envelope and its codes,
// and the operation dispatch (`handle`).
//
// Threads: the session's own thread (Server::session) reads every message and runs the five
// pairing operations itself, in order. Every other operation takes one of 8 slots (the reader
// waits while all are busy): a Modbus TCP request joins its device's line (the client's line
// thread sends it and writes the reply; when the line is free and the browser quiet, the
// reader itself waits for the answer and writes the reply), the others run on up to 8 worker threads of the
// session, started when first needed and kept until the session ends. Replies are written from
// any of these threads; ws::Conn::WriteText writes each one whole. `authed` is atomic; `limit`
// is used by the reader only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "server/access/bucket.h"
#include "server/json/json.h"
#include "server/server.h"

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

// The result of a Modbus answer as compact JSON text: `{"bits":[...],"regs":[...]}` with the
// members it carries, `{}` for a write.
std::string modbusResultText(const modbus::Response& r);

// The reply envelope as one compact JSON text: id (when given), ok, then result or error and
// code (and the failure's details).
std::string encodeReply(const std::optional<std::string>& id, const outcome& o);

// Whether `op` is one of the five operations that run in order on the session's thread.
bool runsInOrder(std::string_view op);

// One open browser session. Owns its WebSocket connection (closed when the session ends).
class session {
 public:
  // `c` may be null for a session that only dispatches (tests of handle).
  session(Server* srv, std::unique_ptr<ws::Conn> conn, std::string org);

  // The operation dispatch: turns one request into its outcome. `message` is the whole message
  // text; the operation decodes its own members from it.
  outcome handle(std::string_view op, const json::Doc& message);

  // The `mb` operation for a Modbus TCP device, on the session's reader: its checks run on the
  // calling thread, then the exchange joins the device's line and the reply is sent from the
  // device client's delivery thread. When the line was free, the calling thread waits for the
  // answer and sends the reply itself, but only until the browser's next message arrives (then
  // the line thread takes over). `finished` runs once, after the reply (on either thread).
  // False, with nothing done, for a request that names a serial port: run() it.
  bool startMb(const msg& m, const json::Doc& message, std::function<void()> finished);

  // Encodes the reply and writes it as one text message; failures are ignored.
  void send(const std::optional<std::string>& id, const outcome& o);

  // Runs one request: handle, then send its reply.
  void run(const msg& m, const json::Doc& message);

  // The read loop, until the connection ends; then waits for running operations, logs
  // "disconnected: ..." and closes the connection.
  void loop();

  Server* const s;
  std::unique_ptr<ws::Conn> c;
  const std::string origin;  // the Origin of the upgrade request, as received
  std::atomic<bool> authed{false};
  std::atomic<uint64_t> authEpoch{0};  // the pairing store's mark of the proof behind `authed`
  // The browser's connection has ended: requests of this session still waiting for their
  // turn are dropped instead of carried out. Set by the reader.
  std::atomic<bool> gone{false};
  bucket limit;  // 400 at once, 200 per second
  tcpTarget lastTarget;  // used by the reader only (startMb)
};

}  // namespace server

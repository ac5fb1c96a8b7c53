// The HTTP/1.1 serving of the bridge's front door, on the event loop, with keep-alive: a request
// header must arrive whole within a time limit (5 s by default, counted from the connection's start
// for its first request and from the end of the previous answer for each later one, so neither a
// client that trickles bytes nor an idle keep-alive connection holds its place for longer) and be
// at most a size limit (16 KiB by default); larger headers are refused with 431 before the handler
// runs, malformed requests with 400. Request bodies are read and discarded so keep-alive stays in
// step, within a time limit of their own; each answer, too, must be written within one. A
// ConnLimit bounds how many connections are open at once.
// Responses are collected by the ResponseWriter and sent when the handler returns, with
// Content-Length. A handler may take the connection over (Hijack), with the bytes the server had
// already read past the request header. Header parsing uses Boost.Beast's request parser.
//
// Threads: ServeConn may be called from any thread; everything it does, the handler's call
// included, runs on the socket's executor (give each connection a strand of its own when the loop
// has more than one thread), so the handler must not block.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace net::http {

// "cannot hijack": returned by Hijack when the writer cannot hand over a connection.
extern const base::Error& ErrCannotHijack;

struct Request {
  std::string method;  // as sent, for example "GET", "OPTIONS"
  std::string target;  // the request target as sent, for example "/status?x=1"
  std::string path;    // the target's path part, without the query: "/status"
  std::string query;   // after "?", empty when none
  unsigned version = 11;  // HTTP version times ten: 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string remote_addr;
  std::string body;  // kept only up to ServerOptions::body_limit; otherwise empty

  // The first value of the named header (name compared without regard to case); empty when
  // absent. Host is reported like any other header.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A connection taken over from the server: its socket (on the executor it was served on) and
// the bytes already read from it behind the request header.
struct Hijacked {
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets (replaces) a response header.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string_view GetHeader(std::string_view name) const = 0;
  // Sets the status (200 when never called). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body.
  virtual void Write(std::string_view body) = 0;
  // Takes the connection over: the server sends nothing more on it and forgets it. Fails with
  // "cannot hijack" when this writer cannot hand over its connection (a recorder without a
  // socket, Server's threads), or when it was already hijacked.
  virtual base::Result<Hijacked> Hijack() = 0;
};

// An error answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the body `message` + "\n". Headers already set stay.
void Error(ResponseWriter& w, std::string_view message, int status);

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// How many connections of one listener may be open at once. Past the limit a new connection
// closes the connection that has been idle longest (waiting for a request: none begun, or the
// last one answered) and takes its place; when none is idle the new one is refused with 503
// "too many connections". A connection taken over by its handler (Hijack) leaves the count.
// Any thread; one mutex guards the entries.
class ConnLimit {
 public:
  explicit ConnLimit(size_t max) : max_(max) {}
  ConnLimit(const ConnLimit&) = delete;
  ConnLimit& operator=(const ConnLimit&) = delete;

  // Counts a new, idle connection, closing the longest idle one when the limit is reached;
  // `close` is how this one is closed in its turn (called without the lock held, from any
  // thread). Its id, or nothing when every counted connection is busy: refuse it.
  std::optional<uint64_t> Enter(std::function<void()> close);
  // The connection is waiting for a request (true), or working on one (false).
  void SetIdle(uint64_t id, bool idle);
  // The connection has closed or was handed over. Unknown ids are ignored.
  void Leave(uint64_t id);
  size_t Open() const;
  // How many of the counted connections wait for a request.
  size_t Idle() const;
  size_t Max() const { return max_; }

 private:
  struct entry {
    std::function<void()> close;
    uint64_t idleSince = 0;  // the order of becoming idle; 0 while busy
  };
  const size_t max_;
  mutable std::mutex mu_;
  std::map<uint64_t, entry> open_;  // guarded by mu_
  uint64_t next_ = 0;               // guarded by mu_: ids and idle order
};

struct ServerOptions {
  Duration header_timeout = std::chrono::seconds(5);
  size_t header_limit = 16384;
  // Request bodies up to this size are handed to the handler in Request::body; a longer one
  // is refused with 413. 0: bodies are read and thrown away, whatever their size.
  size_t body_limit = 0;
  // How long a request's body may take to arrive, counted from the end of its header, and how
  // long an answer may take to be written; past either the connection is closed.
  Duration body_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  // When set, the connections counted against this limit.
  std::shared_ptr<ConnLimit> limit;
};

// Serves HTTP/1.1 on one accepted connection until it ends or a handler takes it over. The
// connection's state lives on the heap and is kept by its pending handlers; nothing waits for it.
void ServeConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> handler, const ServerOptions& opts);

// The address of a connected socket's peer as "host:port" ("[v6]:port"); empty when unknown.
std::string PeerText(const boost::asio::ip::tcp::socket& s);

// A ResponseWriter that records the answer, for tests of handlers. Hijack fails unless a
// connection was given.
class ResponseRecorder : public ResponseWriter {
 public:
  ResponseRecorder() = default;
  explicit ResponseRecorder(Hijacked h) : hijack_(std::move(h)), can_hijack_(true) {}
  void SetHeader(std::string_view name, std::string_view value) override;
  std::string_view GetHeader(std::string_view name) const override;
  void WriteHeader(int status) override;
  void Write(std::string_view body) override;
  base::Result<Hijacked> Hijack() override;

  int status = 0;  // 0 until written; read `Status()` for the effective value
  int Status() const { return status == 0 ? 200 : status; }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hijacked = false;

 private:
  Hijacked hijack_;
  bool can_hijack_ = false;
};

}  // namespace net::http

// The HTTP/1.1 serving of the bridge's front door, on the event loop, with keep-alive: a request
// header must arrive whole within a time limit (5 s by default, counted from the connection's start
// for its first request and from the first byte of each later one, so a client that trickles bytes
// is still cut off, while an idle keep-alive connection may wait without limit) and be at most a
// size limit (16 KiB by default); larger headers are refused with 431 before the handler runs,
// malformed requests with 400. Request bodies are read and discarded so keep-alive stays in step.
// Responses are collected by the ResponseWriter and sent when the handler returns, with
// Content-Length. A handler may take the connection over (Hijack), with the bytes the server had
// already read past the request header. Header parsing uses Boost.Beast's request parser.
//
// Threads: ServeConn may be called from any thread; everything it does, the handler's call
// included, runs on the socket's executor (give each connection a strand of its own when the loop
// has more than one thread), so the handler must not block.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include <functional>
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

struct ServerOptions {
  Duration header_timeout = std::chrono::seconds(5);
  size_t header_limit = 16384;
  // Request bodies up to this size are handed to the handler in Request::body; a longer one
  // is refused with 413. 0: bodies are read and thrown away, whatever their size.
  size_t body_limit = 0;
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

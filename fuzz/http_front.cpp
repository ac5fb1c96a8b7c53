// The HTTP front door behind the real HTTP connection machinery: the input is sent as the bytes
// of one client connection served by net::http::ServeConn on the bridge's loop, whose handler is
// a Server's ServeHTTP, the sending
// side is shut down, and the answer is read until the bridge closes the connection. One
// bridge serves the whole run on a loopback port; every input is a new connection.
//
// Checks: every answer starts with an HTTP/1.1 status line, and the bridge always closes the
// connection after the client's end of stream (a request cut short, a WebSocket session whose
// frames ran out) instead of keeping it open.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/logger.h"
#include "fuzz/fuzz_input.h"
#include "net/conn.h"
#include "net/http.h"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include "server/access/pairing.h"
#include "server/server.h"

namespace {

struct Bridge {
  server::Server* srv = nullptr;  // lives for the whole process (its loop serves every input)
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<const net::http::Handler> handler;
  std::string addr;
};

void acceptNext(Bridge* b) {
  b->acceptor->async_accept(boost::asio::make_strand(b->srv->loop->Context()),
                            [b](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
                              if (!ec) net::http::ServeConn(std::move(s), b->handler, net::http::ServerOptions{});
                              acceptNext(b);
                            });
}

Bridge* start() {
  auto* b = new Bridge();
  std::string dir = fuzz::TempFolder("http");
  // The Host rule compares against the configured port (8547, what the seeds use); the
  // listener itself is on a free loopback port.
  b->srv = server::Server::New(dir, 8547, {"10.1.2.3"}, {"https://fuzz.example", "http://intranet.example:8080/"},
                               base::Logger::Discard())
               .release();
  b->srv->lookup = [](std::string_view, net::Duration) -> base::Result<std::vector<net::IP>> {
    return base::Err("no lookups while fuzzing");
  };
  // No session can ever prove a pairing: the folder holds none, and no pairing code can be
  // drawn, so however the input guesses, device operations (which would reach the network)
  // stay refused.
  b->srv->pair->random = [](std::span<uint8_t>) -> base::Result<> { return base::Err("no codes while fuzzing"); };
  namespace asio = boost::asio;
  b->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      b->srv->loop->Context(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  b->addr = "127.0.0.1:" + std::to_string(b->acceptor->local_endpoint().port());
  b->handler = std::make_shared<const net::http::Handler>(
      [s = b->srv](net::http::ResponseWriter& w, const net::http::Request& r) { s->ServeHTTP(w, r); });
  asio::post(b->acceptor->get_executor(), [b] { acceptNext(b); });
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge* b = start();
  auto c = net::Dial(b->addr, std::chrono::seconds(5));
  if (!c) fuzz::Fail("dial", c.error().message());
  auto& conn = **c;
  conn.SetDeadline(net::Clock::now() + std::chrono::seconds(8));
  if (!conn.Write(std::span<const uint8_t>(data, size))) return 0;  // the bridge closed early: fine
  shutdown(conn.fd(), SHUT_WR);

  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      FUZZ_CHECK(!n.error().Is(net::ErrTimeout), "the bridge kept the connection open after the client's end");
      break;
    }
    if (out.size() < (1 << 20)) out.append(reinterpret_cast<char*>(buf), *n);
  }
  if (!out.empty()) FUZZ_CHECK(out.rfind("HTTP/1.1 ", 0) == 0, out.substr(0, 64));
  return 0;
}

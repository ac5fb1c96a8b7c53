#include "server/server.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/files.h"
#include "base/text.h"
#include "modbus/tcp.h"
#include "net/lookup.h"
#include "server/access/bucket.h"
#include "server/access/pairing.h"
#include "server/serial/serial.h"
#include "server/front/session.h"
#include "server/watch/watch.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The front door's acceptor, and the end of serving that Serve waits for. The acceptor is used
// on its strand only; `mu`/`closed` are for the thread in Serve and whoever calls Close.
struct Server::Front {
  explicit Front(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), retry(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // a pause after the system had no room for a new connection
  std::shared_ptr<const net::http::Handler> handler;
  net::http::ServerOptions options;  // with the limit on plain HTTP connections
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
};

namespace {

// The loop threads asked for in the environment: 1 to 8; 1 when unset. An unusable value is
// reported through `bad`.
int loopThreads(std::string* bad) {
  const char* v = std::getenv(kThreadsEnv);
  if (v == nullptr || *v == '\0') return 1;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 8) {
    *bad = v;
    return 1;
  }
  return static_cast<int>(n);
}

// The loop's spin in the environment: 0 to 1000 us; kSpinDefault when unset. An unusable value
// is reported through `bad`.
int loopSpin(std::string* bad) {
  const char* v = std::getenv(kSpinEnv);
  if (v == nullptr || *v == '\0') return kSpinDefault;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0 || n > 1000) {
    *bad = v;
    return kSpinDefault;
  }
  return static_cast<int>(n);
}

}  // namespace

int64_t defPort(int64_t port) { return port == 0 ? 502 : port; }

std::unique_ptr<Server> Server::New(std::string dir, int64_t port, std::vector<std::string> allow,
                                    std::vector<std::string> origins, std::shared_ptr<base::Logger> log) {
  std::unique_ptr<Server> s(new Server());
  if (!log) log = base::Logger::ToStderr();
  std::string badThreads, badSpin;
  s->loop = std::make_unique<net::Loop>(loopThreads(&badThreads), net::Loop::kWorkers,
                                        std::chrono::microseconds(loopSpin(&badSpin)));
  s->front_ = std::make_shared<Front>(s->loop->Context());
  s->pair = loadPairing(base::JoinPath(dir, "pairings.json"));
  s->pool = modbus::NewPool(s->loop->Executor(), std::chrono::seconds(60));
  s->serial = newSerialPool();
  s->watches = std::make_unique<watch::Hub>(*s);
  s->pairLimit = newBucket(0.5, 5);
  s->cfg = Config{port, std::move(allow), std::move(origins)};
  s->dir = std::move(dir);
  s->port = port == 0 ? kDefaultPort : port;
  s->Log = std::move(log);
  s->pool->log = [l = s->Log](std::string_view line) { l->Log(line); };
  for (const std::string& name : UnusualVirtualPortNames()) {
    s->Log->Logf("{}: {} is not a COM port name (such as COM5); it is listed only while Windows knows a device by that name",
                 kSerialPortsEnv, base::Quote(name));
  }
  if (const char* v = std::getenv(kSignInLimitEnv); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) s->signInLimit = std::chrono::milliseconds(ms);
  }
  if (!badThreads.empty()) {
    s->Log->Logf("{}: {} is not a number from 1 to 8; the bridge runs on 1 thread", kThreadsEnv, base::Quote(badThreads));
  }
  if (!badSpin.empty()) {
    s->Log->Logf("{}: {} is not a number from 0 to 1000; the loop spins for {} us", kSpinEnv, base::Quote(badSpin),
                 kSpinDefault);
  }
  s->ShowCode = [](const std::string&, const std::string&) {};
  s->lookup = [](std::string_view host, net::Duration limit) { return net::LookupIP(host, limit); };
  s->now = [] { return net::Clock::now(); };
  return s;
}

Server::~Server() {
  Close();
  // Nothing runs on the loop any more once it is gone: the workers' jobs have ended, and
  // handlers not yet run are dropped with what they hold.
  loop->Stop();
  watches.reset();  // its groups' timers belong to the loop
  pool.reset();
  front_.reset();  // the acceptor goes before the loop it belongs to
  loop.reset();
}

base::Result<> Server::Listen() {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return base::Err("listen tcp " + addr + ": invalid port");
  boost::system::error_code ec;
  auto& a = front_->acceptor;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto fail = [&](const char* call) {
    boost::system::error_code ignored;
    a.close(ignored);
    return base::Err(net::MakeOpError("listen", addr, call, ec.value()));
  };
  if (a.open(ep.protocol(), ec); ec) return fail("socket");
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (a.bind(ep, ec); ec) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  port = a.local_endpoint(ec).port();
  return {};
}

bool Server::Listening() const { return front_->acceptor.is_open(); }

base::Error Server::Serve() {
  if (!Listening()) return base::Error("not listening");
  front_->handler = std::make_shared<const net::http::Handler>(
      [this](net::http::ResponseWriter& w, const net::http::Request& r) { ServeHTTP(w, r); });
  front_->options.limit = std::make_shared<net::http::ConnLimit>(static_cast<size_t>(std::max<int64_t>(httpConns, 1)));
  asio::post(front_->strand, [this] { accept(); });
  std::unique_lock lock(front_->mu);
  front_->cv.wait(lock, [this] { return front_->closed; });
  return net::ErrClosed;
}

void Server::accept() {
  auto f = front_;
  // Each connection on a strand of its own: its HTTP requests, then its session.
  f->acceptor.async_accept(asio::make_strand(loop->Context()), [this, f](boost::system::error_code ec, tcp::socket s) {
    if (!f->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or buffers, or a connection that went before it was taken: wait a
      // moment and go on accepting.
      f->retry.expires_after(std::chrono::milliseconds(100));
      f->retry.async_wait([this, f](boost::system::error_code e) {
        if (!e && f->acceptor.is_open()) accept();
      });
      return;
    }
    net::http::ServeConn(std::move(s), f->handler, f->options);
    accept();
  });
}

void Server::Close() {
  auto f = front_;
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(f->strand, [f, closed] {
    boost::system::error_code ec;
    f->acceptor.close(ec);
    f->retry.cancel();
    closed->set_value();
  });
  // Waited for (briefly), so that the acceptor is not let go of while its strand closes it.
  if (!loop->InLoop()) (void)closed->get_future().wait_for(std::chrono::seconds(5));
  watches->CloseAll();
  pool->CloseAll();
  serial->closeAll();
  std::vector<std::shared_ptr<server::session>> open;
  {
    std::scoped_lock lock(liveMu_);
    for (auto& [p, w] : live_) {
      if (auto ss = w.lock()) open.push_back(std::move(ss));
    }
  }
  for (auto& ss : open) ss->Close();
  {
    std::scoped_lock lock(f->mu);
    f->closed = true;
  }
  f->cv.notify_all();
}

void Server::sessionStarted(const std::shared_ptr<server::session>& ss) {
  std::scoped_lock lock(liveMu_);
  live_.emplace(ss.get(), ss);
}

void Server::sessionEnded(server::session* ss) {
  std::scoped_lock lock(liveMu_);
  live_.erase(ss);
}

base::Result<> Server::Forget(const std::string& site) { return pair->forget(site); }

}  // namespace server

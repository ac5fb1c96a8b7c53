#include "server/server.h"

#include "base/files.h"
#include "base/text.h"
#include "modbus/tcp.h"
#include "net/lookup.h"
#include "server/bucket.h"
#include "server/pairing.h"
#include "server/serial.h"

namespace server {

int64_t defPort(int64_t port) { return port == 0 ? 502 : port; }

std::unique_ptr<Server> Server::New(std::string dir, int64_t port, std::vector<std::string> allow,
                                    std::vector<std::string> origins, std::shared_ptr<base::Logger> log) {
  std::unique_ptr<Server> s(new Server());
  if (!log) log = base::Logger::ToStderr();
  s->loop = std::make_unique<net::Loop>();
  s->pair = loadPairing(base::JoinPath(dir, "pairings.json"));
  s->pool = modbus::NewPool(std::chrono::seconds(60));
  s->serial = newSerialPool();
  s->pairLimit = newBucket(0.5, 5);
  s->cfg = Config{port, std::move(allow), std::move(origins)};
  s->dir = std::move(dir);
  s->port = port == 0 ? kDefaultPort : port;
  s->Log = std::move(log);
  for (const std::string& name : UnusualVirtualPortNames()) {
    s->Log->Logf("{}: {} is not a COM port name (such as COM5); it is listed only while Windows knows a device by that name",
                 kSerialPortsEnv, base::Quote(name));
  }
  s->ShowCode = [](const std::string&, const std::string&) {};
  s->lookup = [](std::string_view host, net::Duration limit) { return net::LookupIP(host, limit); };
  s->now = [] { return net::Clock::now(); };
  return s;
}

Server::~Server() {
  if (ln) ln->Close();
}

base::Result<> Server::Listen() {
  auto l = net::Listener::Listen("127.0.0.1:" + std::to_string(port));
  if (!l) return std::unexpected(l.error());
  ln = std::move(*l);
  return {};
}

base::Error Server::Serve() {
  if (!ln) return base::Error("not listening");
  http_ = std::make_unique<net::http::Server>(
      [this](net::http::ResponseWriter& w, const net::http::Request& r) { ServeHTTP(w, r); });
  return http_->Serve(*ln);
}

void Server::Close() {
  if (ln) ln->Close();
  pool->CloseAll();
  serial->closeAll();
}

base::Result<> Server::Forget(const std::string& site) { return pair->forget(site); }

}  // namespace server

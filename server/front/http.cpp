// The HTTP front door: the host check, the cross-origin and local-network answers, /status, the
// greeting, and the upgrade of /ws into a session. Runs on the connection's strand.

#include "server/server.h"

#include <atomic>

#include "base/logger.h"
#include "base/text.h"
#include "server/access/pairing.h"
#include "ws/ws.h"

namespace server {

void Server::ServeHTTP(net::http::ResponseWriter& w, const net::http::Request& r) {
  if (!hostAllowed(r.Header("Host"))) {
    net::http::Error(w, "forbidden", 403);
    return;
  }
  std::string origin(r.Header("Origin"));
  bool allowed = OriginAllowed(origin);
  if (allowed) {
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Vary", "Origin");
    if (r.Header("Access-Control-Request-Private-Network") == "true" ||
        r.Header("Access-Control-Request-Local-Network") == "true") {
      w.SetHeader("Access-Control-Allow-Private-Network", "true");
      w.SetHeader("Access-Control-Allow-Local-Network", "true");
    }
  }
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("X-Content-Type-Options", "nosniff");

  if (r.method == "OPTIONS") {
    if (!allowed) {
      net::http::Error(w, "forbidden", 403);
      return;
    }
    w.SetHeader("Access-Control-Allow-Methods", "GET");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    w.SetHeader("Access-Control-Max-Age", "600");
    w.WriteHeader(204);
    return;
  }

  if (r.path == "/ws") {
    if (!allowed) {
      // A page that retries again and again is summed up once a minute, per site.
      Log->LogSummed("refused origin " + origin.substr(0, 200),
                     fmt::format("refused a connection from a site that is not allowed: {}", base::Quote(origin)));
      net::http::Error(w, "forbidden", 403);
      return;
    }
    // Reserve a session slot before the handshake, so that the limit holds however many
    // upgrades arrive together; the slot is given back if the handshake fails.
    int32_t n = sessions.load();
    do {
      if (n >= kMaxSessions) {
        net::http::Error(w, "too many connections", 503);
        return;
      }
    } while (!sessions.compare_exchange_weak(n, n + 1));
    // Every session counts as not signed in until it signs in. A site that has no pairing can
    // only pair, and such sessions may not take the room that a paired page needs: a new one
    // is let in only while fewer than kMaxUnsignedSessions have not signed in. A page of a
    // paired site signs in with its token right after the upgrade.
    if (pair->paired(origin)) {
      unsignedSessions.fetch_add(1);
    } else {
      int32_t u = unsignedSessions.load();
      do {
        if (u >= kMaxUnsignedSessions) {
          sessions.fetch_sub(1);
          net::http::Error(w, "too many connections that have not signed in; try again in a moment", 503);
          return;
        }
      } while (!unsignedSessions.compare_exchange_weak(u, u + 1));
    }
    auto conn = ws::Accept(w, r);
    if (!conn) {
      sessions.fetch_sub(1);
      unsignedSessions.fetch_sub(1);
      return;
    }
    // The session runs on the connection's strand and gives the slot back when it ends.
    session(std::move(*conn), std::move(origin));
    return;
  }

  if (r.path == "/status") {
    if (!allowed) {
      net::http::Error(w, "forbidden", 403);
      return;
    }
    w.SetHeader("Content-Type", "application/json");
    std::string body = "{\"name\":\"";
    body += kName;
    body += "\",\"paired\":";
    body += pair->paired(origin) ? "true" : "false";
    body += ",\"protocol\":1,\"version\":\"";
    body += kVersion;
    body += "\"}\n";
    w.Write(body);
    return;
  }

  if (r.path == "/") {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write(fmt::format("{} {} is running. Open Corvane in your browser and choose Connect PLC > Network.\n", kName,
                        kVersion));
    return;
  }

  net::http::Error(w, "404 page not found", 404);
}

}  // namespace server

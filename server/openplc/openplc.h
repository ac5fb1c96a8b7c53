// The OpenPLC upload: logs in to an OpenPLC runtime's web interface, uploads a Structured Text
// program, lets the runtime compile it and optionally starts the PLC. Server::openplcUpload
// (declared in server.h) runs on its operation's thread with its own HTTP client and cookies;
// uploads to one runtime address take turns (Server::openplcMu guards whose turn it is). Every
// error it returns carries the steps done (openplcSteps). The helpers here are pure and safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"
#include "server/openplc/openplc_http.h"
#include "server/openplc/openplc_page.h"
#include "server/server.h"

namespace server {

// Largest program text sent to a runtime (the most of an answer body that is kept,
// kOpenPLCMaxBody, is in openplc_http.h).
inline constexpr size_t kOpenPLCMaxProgram = 524288;

// The runtime's address as an upload uses it.
struct openplcAddr {
  std::string scheme;    // "http" or "https", lower case
  std::string hostPort;  // the host part as typed, with its port when one was typed
  std::string host;      // the host name alone: no port, no IPv6 brackets
  int64_t port = 0;      // the typed port, else 80 for http and 443 for https
  std::string base() const { return scheme + "://" + hostPort; }
};

// Reads the address the user typed: white space around it and trailing "/" go, then it must be
// an http or https URL (scheme in any letter case) with a host. Path, query and user
// information are ignored. Fails with the "type the OpenPLC address ..." text.
base::Result<openplcAddr> parseOpenPLCAddress(std::string_view url);

// The last n bytes of s, or all of s when it is not longer (the cut may split a character).
std::string tail(std::string_view s, size_t n);

// s escaped as a URL query value: unreserved characters kept, a blank as "+", the rest %XX.
std::string queryEscape(std::string_view s);

// s escaped as a field of a URL-encoded form body: unreserved characters kept, the rest %XX.
std::string formEscape(std::string_view s);

// Time limits of the upload's HTTP client.
struct openplcLimits {
  net::Duration request = std::chrono::seconds(30);  // each request as a whole, body included
  net::Duration connect = std::chrono::seconds(5);
};

// The upload with the given client time limits; Server::openplcUpload uses the defaults.
base::Result<Json> openplcUploadWith(Server& s, const openplcReq& req, const openplcLimits& limits);

}  // namespace server

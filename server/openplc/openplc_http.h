// The HTTP client of the OpenPLC upload: one small interface, built on libcurl on Linux
// (openplc_http_posix.cpp, the library loaded when the first upload starts) and on WinHTTP on
// Windows (openplc_http_windows.cpp). The upload's logic (openplc.cpp) builds the request
// bodies itself, so both carry exactly the same bytes.
//
// A client belongs to one upload and is used by that upload's thread only. It keeps the
// cookies of every answer for its own later requests, follows no redirect, uses no proxy,
// sends every connection to the address the target rule checked while the Host header (and,
// for https, the certificate check) use the name the user typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace server {

// The most of any answer body that is kept; the rest is not read.
inline constexpr size_t kOpenPLCMaxBody = 1048576;

// Where and how a client connects.
struct openplcHttpSetup {
  std::string scheme;    // "http" or "https"
  std::string hostPort;  // the host part as typed, with its port when one was typed
  std::string host;      // the typed host name alone (no port, no IPv6 brackets)
  int64_t port = 0;      // the URL's port (typed, else 80 or 443)
  std::string dialHost;  // the checked address every connection goes to (no brackets)
  std::string dialPort;
  net::Duration request = std::chrono::seconds(30);  // each request as a whole, body included
  net::Duration connect = std::chrono::seconds(5);
  std::string base() const { return scheme + "://" + hostPort; }
};

struct openplcHttpRequest {
  bool post = false;
  std::string path;  // with its query, starting with "/"
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type, X-CSRFToken, ...
  std::string body;                                          // sent with a POST
};

struct openplcHttpAnswer {
  long status = 0;
  std::string statusText;  // the number and its reason phrase, "404 Not Found"
  std::string location;    // the Location header, empty when absent
  std::string body;        // at most kOpenPLCMaxBody bytes
};

class openplcHttpClient {
 public:
  virtual ~openplcHttpClient() = default;
  // Sends one request. It fails only when no answer arrived (no connection, time limit,
  // protocol error), with a short reason; a failure while the body arrives just ends the body.
  virtual base::Result<openplcHttpAnswer> Do(const openplcHttpRequest& req) = 0;
};

// A fresh client with an empty cookie store, or why none can be made (the library is missing).
base::Result<std::unique_ptr<openplcHttpClient>> NewOpenPLCHttpClient(const openplcHttpSetup& setup);

// The standard reason phrase of an HTTP status, for answers whose status line carries none.
std::string_view openplcReasonPhrase(long code);

}  // namespace server

// The OpenPLC upload's HTTP client on libcurl. libcurl is loaded when the first upload starts
// rather than when the bridge starts: it brings a TLS stack, Kerberos and LDAP with it, and
// most users never upload, so the bridge stays small. The library is loaded and initialised
// once (any thread may be first) and stays loaded.

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/os.h"
#include "base/text.h"
#include "server/openplc/openplc_http.h"

namespace server {

namespace {

// The libcurl functions the client uses.
struct curlAPI {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, or "cannot load the HTTP client library (...)".
base::Result<const curlAPI*> loadCurl() {
  static std::once_flag once;
  static curlAPI api;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure = std::string("cannot load the HTTP client library (") + (why ? why : "libcurl.so.4") + ")";
      return;
    }
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      void* p = dlsym(lib, name);
      if (p == nullptr) ok = false;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    CURLcode (*global_init)(long) = nullptr;
    sym(global_init, "curl_global_init");
    sym(api.easy_init, "curl_easy_init");
    sym(api.easy_setopt, "curl_easy_setopt");
    sym(api.easy_perform, "curl_easy_perform");
    sym(api.easy_cleanup, "curl_easy_cleanup");
    sym(api.easy_strerror, "curl_easy_strerror");
    sym(api.slist_append, "curl_slist_append");
    sym(api.slist_free_all, "curl_slist_free_all");
    if (!ok) {
      failure = "cannot load the HTTP client library (libcurl.so.4 lacks a function this program needs)";
      return;
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "cannot start the HTTP client library";
  });
  if (!failure.empty()) return base::Err(failure);
  return &api;
}

long toMs(net::Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// One curl handle for the whole upload, so its cookie store and connections live exactly as
// long as the upload.
class curlClient final : public openplcHttpClient {
 public:
  curlClient(const curlAPI& api, const openplcHttpSetup& s) : api_(api), base_(s.base()) {
    h_ = api_.easy_init();
    if (h_ == nullptr) return;
    // The exact entry pins the typed host; the catch-all pins whatever name curl derives from
    // it (a trailing dot, an international name), so no connection ever goes elsewhere.
    const std::string urlHost = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
    const std::string to = s.dialHost.find(':') != std::string::npos ? "[" + s.dialHost + "]" : s.dialHost;
    connectTo_ = api_.slist_append(connectTo_, (urlHost + ":" + std::to_string(s.port) + ":" + to + ":" + s.dialPort).c_str());
    connectTo_ = api_.slist_append(connectTo_, ("::" + to + ":" + s.dialPort).c_str());
    errbuf_[0] = 0;
    api_.easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    api_.easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    api_.easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    api_.easy_setopt(h_, CURLOPT_TIMEOUT_MS, toMs(s.request));
    api_.easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, toMs(s.connect));
    api_.easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    api_.easy_setopt(h_, CURLOPT_NOPROXY, "*");
    api_.easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    api_.easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api_.easy_setopt(h_, CURLOPT_CONNECT_TO, connectTo_);
    api_.easy_setopt(h_, CURLOPT_WRITEFUNCTION, &curlClient::onBody);
    api_.easy_setopt(h_, CURLOPT_WRITEDATA, this);
    api_.easy_setopt(h_, CURLOPT_HEADERFUNCTION, &curlClient::onHeader);
    api_.easy_setopt(h_, CURLOPT_HEADERDATA, this);
  }
  ~curlClient() override {
    if (h_ != nullptr) api_.easy_cleanup(h_);
    api_.slist_free_all(connectTo_);
  }
  curlClient(const curlClient&) = delete;
  curlClient& operator=(const curlClient&) = delete;

  bool ok() const { return h_ != nullptr; }

  // The request counts as done once the final answer's header has arrived: a failure while
  // reading the body just ends the body, as a browser would show it.
  base::Result<openplcHttpAnswer> Do(const openplcHttpRequest& req) override {
    curl_slist* headers = api_.slist_append(nullptr, "Expect:");
    for (const auto& [k, v] : req.headers) headers = api_.slist_append(headers, (k + ": " + v).c_str());
    if (req.post) {
      api_.easy_setopt(h_, CURLOPT_POST, 1L);
      api_.easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      api_.easy_setopt(h_, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      api_.easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    api_.easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    cur_ = openplcHttpAnswer{};
    headersDone_ = false;
    errbuf_[0] = 0;
    const std::string url = base_ + req.path;
    api_.easy_setopt(h_, CURLOPT_URL, url.c_str());
    const CURLcode rc = api_.easy_perform(h_);
    // The handle keeps pointers to the header list and the body until the next request.
    api_.easy_setopt(h_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    api_.easy_setopt(h_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    api_.slist_free_all(headers);
    if (rc != CURLE_OK && !headersDone_) {
      return base::Err(base::SystemText(errbuf_[0] != 0 ? errbuf_ : api_.easy_strerror(rc)));
    }
    return std::move(cur_);
  }

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<curlClient*>(self);
    const size_t len = size * n;
    const size_t room = kOpenPLCMaxBody - c->cur_.body.size();
    if (len > room) {
      c->cur_.body.append(data, room);
      return 0;  // enough: ends the transfer; the answer keeps what was stored
    }
    c->cur_.body.append(data, len);
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<curlClient*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new answer (after a 1xx one, say).
      c->cur_ = openplcHttpAnswer{};
      c->headersDone_ = false;
      std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
      rest = base::TrimSpace(rest);
      const size_t sp = rest.find(' ');
      std::string_view code = rest.substr(0, sp);
      std::string_view reason = sp == std::string_view::npos ? std::string_view() : base::TrimSpace(rest.substr(sp));
      long v = 0;
      for (char ch : code) {
        if (ch < '0' || ch > '9') break;
        v = std::min<long>(v * 10 + (ch - '0'), 999);
      }
      c->cur_.status = v;
      if (reason.empty()) reason = openplcReasonPhrase(v);
      c->cur_.statusText = std::string(code);
      if (!reason.empty()) c->cur_.statusText += " " + std::string(reason);
    } else if (line.empty()) {
      if (c->cur_.status >= 200) c->headersDone_ = true;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (base::EqualFoldAscii(line.substr(0, colon), "location")) {
        c->cur_.location = std::string(base::TrimSpace(line.substr(colon + 1)));
      }
    }
    return len;
  }

  const curlAPI& api_;
  const std::string base_;
  CURL* h_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  openplcHttpAnswer cur_;
  bool headersDone_ = false;
};

}  // namespace

base::Result<std::unique_ptr<openplcHttpClient>> NewOpenPLCHttpClient(const openplcHttpSetup& setup) {
  auto api = loadCurl();
  if (!api) return std::unexpected(api.error());
  auto c = std::make_unique<curlClient>(**api, setup);
  if (!c->ok()) return base::Err("cannot start the HTTP client library");
  return c;
}

}  // namespace server

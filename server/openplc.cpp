// The OpenPLC upload: Server::openplcUpload, its address reading, page patterns and the small
// libcurl client that talks to the runtime like a user's browser would.

#include "server/openplc.h"

#include "server/openplc_curl.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/text.h"
#include "server/build_settings.h"

namespace server {

namespace {

const char* const kBadAddress = "type the OpenPLC address, for example http://192.168.1.20:8080";

const RE2& progFileRE() {
  static const RE2 re(
      R"re((?i)value=['"]([^'"]+\.st)['"][^>]*(?:id|name)=['"]prog_file['"]|(?:id|name)=['"]prog_file['"][^>]*value=['"]([^'"]+\.st)['"])re");
  return re;
}

const RE2& epochTimeRE() {
  static const RE2 re(
      R"re((?i)value=['"](\d+)['"][^>]*(?:id|name)=['"]epoch_time['"]|(?:id|name)=['"]epoch_time['"][^>]*value=['"](\d+)['"])re");
  return re;
}

const RE2& csrfTokenRE() {
  static const RE2 re(
      R"re((?i)value=['"]([^'"]*)['"][^>]*name=['"]csrf_token['"]|name=['"]csrf_token['"][^>]*value=['"]([^'"]*)['"])re");
  return re;
}

// The first match of a two-group pattern; its value is the group that took part.
std::optional<std::string> firstMatch(const RE2& re, std::string_view page) {
  re2::StringPiece a, b;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &a, &b)) return std::nullopt;
  const re2::StringPiece& v = a.data() != nullptr ? a : b;
  return std::string(v.data() != nullptr ? v.data() : "", v.size());
}

bool controlChar(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Characters a URL's host part may hold: letters, digits, "-._~", the sub-delimiters, "%",
// and anything outside ASCII (international names).
bool hostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if (std::isalnum(u)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Digits only (empty allowed); the value, or 65536 for anything too large to be a port.
std::optional<int64_t> portValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = std::min<int64_t>(v * 10 + (c - '0'), 65536);
  }
  return v;
}

// Standard reason phrases, for answers whose status line carries none.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The loaded libcurl. Only called once an upload has checked that LoadCurl succeeded.
const CurlAPI& curl() { return **LoadCurl(); }

std::string escapeForm(CURL* h, std::string_view s) {
  char* e = curl().easy_escape(h, s.data(), static_cast<int>(s.size()));
  if (e == nullptr) return "";
  std::string out(e);
  curl().free(e);
  return out;
}

std::string formBody(CURL* h, const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += escapeForm(h, k);
    body += '=';
    body += escapeForm(h, v);
  }
  return body;
}

// One answer as the upload looks at it.
struct answer {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string location;    // the Location header as sent, empty when absent
  std::string body;        // at most kOpenPLCMaxBody bytes
};

// The HTTP client of one upload: one curl handle, so its cookie store and connections live
// exactly as long as the upload. Every connection goes to the checked address, whatever the
// URL names; redirects are returned, never followed; no proxy.
class client {
 public:
  client(const openplcAddr& a, const std::string& dialHost, const std::string& dialPort, const openplcLimits& lim)
      : base_(a.base()) {
    h_ = curl().easy_init();
    if (h_ == nullptr) return;
    // The exact entry pins the typed host; the catch-all pins whatever name curl derives from
    // it (a trailing dot, an international name), so no connection ever goes elsewhere.
    const std::string urlHost = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    const std::string to = dialHost.find(':') != std::string::npos ? "[" + dialHost + "]" : dialHost;
    connectTo_ = curl().slist_append(connectTo_, (urlHost + ":" + std::to_string(a.port) + ":" + to + ":" + dialPort).c_str());
    connectTo_ = curl().slist_append(connectTo_, ("::" + to + ":" + dialPort).c_str());
    headers_ = curl().slist_append(headers_, "Expect:");
    errbuf_[0] = 0;
    curl().easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl().easy_setopt(h_, CURLOPT_COOKIEFILE, "");
    curl().easy_setopt(h_, CURLOPT_TIMEOUT_MS, toMs(lim.request));
    curl().easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, toMs(lim.connect));
    curl().easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h_, CURLOPT_CONNECT_TO, connectTo_);
    curl().easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl().easy_setopt(h_, CURLOPT_WRITEFUNCTION, &client::onBody);
    curl().easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(h_, CURLOPT_HEADERFUNCTION, &client::onHeader);
    curl().easy_setopt(h_, CURLOPT_HEADERDATA, this);
  }
  ~client() {
    if (h_ != nullptr) curl().easy_cleanup(h_);
    curl().slist_free_all(connectTo_);
    curl().slist_free_all(headers_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool ok() const { return h_ != nullptr; }
  const std::string& base() const { return base_; }

  base::Result<answer> get(const std::string& path) {
    curl().easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return perform("Get", path);
  }

  base::Result<answer> postForm(const std::string& path,
                                const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
    const std::string body = formBody(h_, fields);
    curl().easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl().easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform("Post", path);
  }

  base::Result<answer> postFile(const std::string& path, std::string_view content) {
    curl_mime* mime = curl().mime_init(h_);
    if (mime == nullptr) return base::Err("out of memory");
    curl_mimepart* part = curl().mime_addpart(mime);
    curl().mime_name(part, "file");
    curl().mime_filename(part, "corvane.st");
    curl().mime_type(part, "application/octet-stream");
    curl().mime_data(part, content.data(), content.size());
    curl().easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    auto r = perform("Post", path);
    curl().easy_setopt(h_, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl().mime_free(mime);
    return r;
  }

  // A GET whose answer must have a status below 400; the body as text.
  base::Result<std::string> page(const std::string& path) {
    auto r = get(path);
    if (!r) return std::unexpected(r.error());
    if (r->status >= 400) return base::Err("OpenPLC answered " + r->statusText + " for " + path);
    return std::move(r->body);
  }

 private:
  static long toMs(net::Duration d) {
    return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }

  // Sends one request. It counts as done once the final answer's header has arrived: a
  // failure while reading the body just ends the body, as a browser would show it.
  base::Result<answer> perform(std::string_view method, const std::string& path) {
    cur_ = answer{};
    headersDone_ = false;
    errbuf_[0] = 0;
    const std::string url = base_ + path;
    curl().easy_setopt(h_, CURLOPT_URL, url.c_str());
    const CURLcode rc = curl().easy_perform(h_);
    if (rc != CURLE_OK && !headersDone_) {
      std::string why = base::SystemText(errbuf_[0] != 0 ? errbuf_ : curl().easy_strerror(rc));
      return base::Err(std::string(method) + " " + base::Quote(url) + ": " + why);
    }
    return std::move(cur_);
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* c = static_cast<client*>(self);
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
    auto* c = static_cast<client*>(self);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line starts a new answer (after a 1xx one, say).
      c->cur_ = answer{};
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
      if (reason.empty()) reason = reasonPhrase(v);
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

  const std::string base_;
  CURL* h_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  answer cur_;
  bool headersDone_ = false;
};

}  // namespace

base::Result<openplcAddr> parseOpenPLCAddress(std::string_view url) {
  std::string_view s = base::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  for (char c : s) {
    if (controlChar(c)) return base::Err(kBadAddress);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  while (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) ||
                          (i > 0 && (std::isdigit(static_cast<unsigned char>(s[i])) ||
                                     std::string_view("+-.").find(s[i]) != std::string_view::npos)))) {
    i++;
  }
  if (i == 0 || i >= s.size() || s[i] != ':') return base::Err(kBadAddress);
  openplcAddr a;
  a.scheme = base::AsciiLower(s.substr(0, i));
  if (a.scheme != "http" && a.scheme != "https") return base::Err(kBadAddress);
  std::string_view rest = s.substr(i + 1);
  if (!rest.starts_with("//")) return base::Err(kBadAddress);
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view portText;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Err(kBadAddress);
    std::string_view inner = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Err(kBadAddress);
      portText = after.substr(1);
      hasPort = true;
    }
    // A zone is written "%25name" inside the brackets.
    std::string host(inner);
    if (const size_t pct = host.find("%25"); pct != std::string::npos) host.replace(pct, 3, "%");
    for (char c : inner) {
      if (!hostChar(c) && c != ':') return base::Err(kBadAddress);
    }
    a.host = std::move(host);
  } else {
    std::string_view host = authority;
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    for (char c : host) {
      if (!hostChar(c) && c != ':') return base::Err(kBadAddress);
    }
    a.host = std::string(host);
  }
  std::optional<int64_t> port = portValue(portText);
  if (!port) return base::Err(kBadAddress);
  if (a.host.empty()) return base::Err(kBadAddress);
  a.hostPort = std::string(authority);
  if (hasPort && !portText.empty()) {
    a.port = *port;
  } else {
    a.port = a.scheme == "https" ? 443 : 80;
  }
  return a;
}

std::optional<std::string> matchProgFile(std::string_view page) { return firstMatch(progFileRE(), page); }
std::optional<std::string> matchEpochTime(std::string_view page) { return firstMatch(epochTimeRE(), page); }
std::optional<std::string> matchCsrfToken(std::string_view page) { return firstMatch(csrfTokenRE(), page); }

std::string tail(std::string_view s, size_t n) { return std::string(s.size() <= n ? s : s.substr(s.size() - n)); }

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

base::Result<Json> openplcUploadWith(Server& s, const openplcReq& req, const openplcLimits& limits) {
  auto addr = parseOpenPLCAddress(req.URL);
  if (!addr) return std::unexpected(addr.error());
  auto dial = s.resolve(addr->host, addr->port);
  if (!dial) return std::unexpected(dial.error());
  if (req.ST.empty() || req.ST.size() > kOpenPLCMaxProgram) return base::Err("the program is empty or too large");
  std::string dialHost, dialPort;
  if (!net::SplitHostPort(*dial, &dialHost, &dialPort)) return base::Err("cannot reach OpenPLC at " + addr->base());

  if (auto api = LoadCurl(); !api) return std::unexpected(api.error());
  client c(*addr, dialHost, dialPort, limits);
  if (!c.ok()) return base::Err("cannot reach OpenPLC at " + c.base());
  Json steps = Json::array();

  // Login. Runtimes that protect their login form with an anti-forgery field get it back.
  const bool defaults = req.User.empty();
  const std::string_view user = defaults ? openplcDefaultUser : std::string_view(req.User);
  const std::string_view pass = defaults ? openplcDefaultPass : std::string_view(req.Pass);
  std::optional<std::string> csrf;
  if (auto form = c.get("/login"); form && form->status < 400) csrf = matchCsrfToken(form->body);
  std::vector<std::pair<std::string_view, std::string_view>> login = {{"username", user}, {"password", pass}};
  if (csrf) login.emplace_back("csrf_token", *csrf);
  auto in = c.postForm("/login", login);
  if (!in) return base::Err("cannot reach OpenPLC at " + c.base());
  if ((in->status != 302 && in->status != 303) || in->location.find("login") != std::string::npos) {
    return base::Err("OpenPLC did not accept the user name and password");
  }
  steps.push_back("logged in");

  (void)c.page("/stop_plc");

  auto up = c.postFile("/upload-program", req.ST);
  if (!up) return base::Err("the upload to OpenPLC failed");
  std::optional<std::string> file = matchProgFile(up->body);
  if (!file) return base::Err("OpenPLC did not accept the program file");
  std::optional<std::string> epoch = matchEpochTime(up->body);
  if (!epoch) {
    epoch = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  steps.push_back("uploaded");

  const std::string name = req.Name.empty() ? "Corvane program" : req.Name;
  auto saved = c.postForm("/upload-program-action", {{"prog_name", name},
                                                     {"prog_descr", req.Description},
                                                     {"prog_file", *file},
                                                     {"epoch_time", *epoch}});
  if (!saved) return base::Err("OpenPLC did not save the program");

  if (auto r = c.page("/compile-program?file=" + queryEscape(*file)); !r) return std::unexpected(r.error());
  steps.push_back("compiling");

  const int64_t secs = std::clamp<int64_t>(req.TimeoutSec, 10, 600);
  const net::TimePoint deadline = net::Clock::now() + secs * s.openplcSecond;
  std::string log;
  for (;;) {
    std::this_thread::sleep_for(s.openplcPoll);
    auto r = c.page("/compilation-logs");
    if (!r) return std::unexpected(r.error());
    log = std::move(*r);
    if (log.find("Compilation finished successfully") != std::string::npos) break;
    if (log.find("finished with errors") != std::string::npos ||
        (log.find("Error") != std::string::npos && log.find("finished") != std::string::npos)) {
      return base::Err("OpenPLC could not compile the program. Compiler log: " + tail(log, 800));
    }
    if (net::Clock::now() > deadline) return base::Err("OpenPLC took too long to compile the program");
  }
  steps.push_back("compiled");

  if (req.Start) {
    if (auto r = c.page("/start_plc"); !r) return std::unexpected(r.error());
    steps.push_back("started");
  }
  s.Log->Logf("openplc: program uploaded to {} (started {})", addr->hostPort, req.Start ? "true" : "false");

  Json out = Json::object();
  out["compiled"] = true;
  out["file"] = *file;
  out["log"] = tail(log, 4000);
  out["started"] = req.Start;
  out["steps"] = std::move(steps);
  return out;
}

base::Result<Json> Server::openplcUpload(const std::string& url, const std::string& user, const std::string& pass,
                                         const std::string& name, const std::string& description,
                                         const std::string& st, bool start, int64_t timeoutSec) {
  return openplcUploadWith(*this, openplcReq{url, user, pass, name, description, st, start, timeoutSec}, {});
}

}  // namespace server

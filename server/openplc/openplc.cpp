// The OpenPLC upload: Server::openplcUpload and its address reading. It talks to the runtime
// like a user's browser would, through the platform's HTTP client (openplc_http.h), and reads
// the answer pages with the finders of openplc_page.h.

#include "server/openplc/openplc.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/build_settings.h"

namespace server {

namespace {

const char* const kBadAddress = "type the OpenPLC address, for example http://192.168.1.20:8080";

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

using formFields = std::vector<std::pair<std::string_view, std::string_view>>;

std::string formBody(const formFields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += formEscape(k);
    body += '=';
    body += formEscape(v);
  }
  return body;
}

// A multipart boundary that the content does not contain.
std::string boundaryFor(std::string_view content) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  for (;;) {
    std::string b = "------------------------";
    for (int i = 0; i < 24; i++) b += kHex[gen() & 15];
    if (content.find(b) == std::string_view::npos) return b;
  }
}

// A token goes into a header and a form field: only visible ASCII is taken, so that no page
// can add lines to our requests.
bool usableToken(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The HTTP side of one upload: the client, the base of every address, and the anti-forgery
// token most recently seen on one of the runtime's pages (empty while none was seen; older
// runtimes have none, and then nothing is sent).
class openplcSession {
 public:
  openplcSession(std::unique_ptr<openplcHttpClient> c, std::string base) : c_(std::move(c)), base_(std::move(base)) {}

  const std::string& base() const { return base_; }
  bool hasToken() const { return !token_.empty(); }

  base::Result<openplcHttpAnswer> get(const std::string& path) {
    openplcHttpRequest r;
    r.path = path;
    return send(r);
  }

  // A URL-encoded form, with the token as one more field.
  base::Result<openplcHttpAnswer> postForm(const std::string& path, formFields fields) {
    if (hasToken()) fields.emplace_back("csrf_token", token_);
    openplcHttpRequest r;
    r.post = true;
    r.path = path;
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.body = formBody(fields);
    return send(r);
  }

  // A multipart form with one file part, and the token as a field part before it.
  base::Result<openplcHttpAnswer> postFile(const std::string& path, std::string_view field,
                                           std::string_view filename, std::string_view content) {
    const std::string b = boundaryFor(content);
    openplcHttpRequest r;
    r.post = true;
    r.path = path;
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + b);
    if (hasToken()) {
      r.body += "--" + b + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token_ + "\r\n";
    }
    r.body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" +
              std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    r.body += content;
    r.body += "\r\n--" + b + "--\r\n";
    return send(r);
  }

  // A GET whose answer must have a status below 400; the body as text.
  base::Result<std::string> page(const std::string& path) {
    auto r = get(path);
    if (!r) return std::unexpected(r.error());
    if (r->status >= 400) return base::Err("OpenPLC answered " + r->statusText + " for " + path);
    return std::move(r->body);
  }

 private:
  base::Result<openplcHttpAnswer> send(openplcHttpRequest& r) {
    if (r.post && hasToken()) r.headers.emplace_back("X-CSRFToken", token_);
    auto a = c_->Do(r);
    // The client's own words differ between platforms and name no runtime: the user learns
    // which runtime is gone, and the steps of the reply say when.
    if (!a) return base::Err("cannot reach OpenPLC at " + base_);
    if (a->status < 400) {
      std::optional<std::string> t = matchCsrfToken(a->body);
      if (!t) t = matchCsrfMeta(a->body);
      if (t && usableToken(*t)) token_ = std::move(*t);
    }
    return a;
  }

  std::unique_ptr<openplcHttpClient> c_;
  const std::string base_;
  std::string token_;
};

// A POST the runtime refused as malformed: with current runtimes, a form whose anti-forgery
// token was missing or no longer valid.
bool refused(const openplcHttpAnswer& a) { return a.status == 400; }
base::Error refusedError(const std::string& path) {
  return base::Error("OpenPLC refused the request (400 Bad Request) for " + path);
}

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

std::string tail(std::string_view s, size_t n) { return std::string(s.size() <= n ? s : s.substr(s.size() - n)); }

namespace {

// URL escaping: unreserved characters as they are, a blank as `blank` when given, the rest %XX.
std::string escape(std::string_view s, const char* blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ' && blank != nullptr) {
      out += blank;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, "+"); }
std::string formEscape(std::string_view s) { return escape(s, nullptr); }

std::string_view openplcReasonPhrase(long code) {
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

namespace {

const char* const kBusy = "OpenPLC is busy compiling another program; try again when it has finished";

// The runtime's turn, held by one upload at a time; given back when the upload ends.
class runtimeTurn {
 public:
  runtimeTurn(Server& s, std::string key) : s_(s), key_(std::move(key)) {}
  ~runtimeTurn() {
    if (!held_) return;
    {
      std::scoped_lock l(s_.openplcMu);
      s_.openplcBusy.erase(key_);
    }
    s_.openplcDone.notify_all();
  }
  runtimeTurn(const runtimeTurn&) = delete;
  runtimeTurn& operator=(const runtimeTurn&) = delete;

  // Waits until no other upload holds the runtime; false when the deadline came first.
  bool take(net::TimePoint deadline) {
    std::unique_lock l(s_.openplcMu);
    if (!s_.openplcDone.wait_until(l, deadline, [&] { return !s_.openplcBusy.contains(key_); })) return false;
    s_.openplcBusy.insert(key_);
    held_ = true;
    return true;
  }

 private:
  Server& s_;
  const std::string key_;
  bool held_ = false;
};

enum class compileEnd { none, ok, failed };

// What the compiler's log says: finished well, finished with errors, or not yet either.
compileEnd logEnd(std::string_view log) {
  if (log.find("Compilation finished successfully") != std::string_view::npos) return compileEnd::ok;
  if (log.find("finished with errors") != std::string_view::npos ||
      (log.find("Error") != std::string_view::npos && log.find("finished") != std::string_view::npos)) {
    return compileEnd::failed;
  }
  return compileEnd::none;
}

std::string compileFailure(std::string_view log) {
  return "OpenPLC could not compile the program. Compiler log: " + tail(log, 800);
}

// The upload itself; `steps` holds the steps done, also when it fails.
base::Result<Json> upload(Server& s, const openplcReq& req, const openplcLimits& limits,
                          std::vector<std::string>& steps) {
  auto addr = parseOpenPLCAddress(req.URL);
  if (!addr) return std::unexpected(addr.error());
  auto dial = s.resolve(addr->host, addr->port);
  if (!dial) return std::unexpected(dial.error());
  if (req.ST.empty() || req.ST.size() > kOpenPLCMaxProgram) return base::Err("the program is empty or too large");
  openplcHttpSetup setup;
  setup.scheme = addr->scheme;
  setup.hostPort = addr->hostPort;
  setup.host = addr->host;
  setup.port = addr->port;
  setup.request = limits.request;
  setup.connect = limits.connect;
  if (!net::SplitHostPort(*dial, &setup.dialHost, &setup.dialPort)) {
    return base::Err("cannot reach OpenPLC at " + addr->base());
  }

  // A runtime compiles one program at a time and answers a compile request made meanwhile as
  // if it had started it, so uploads to one runtime take turns. The wait counts against the
  // upload's own time limit.
  const net::Duration limit = std::clamp<int64_t>(req.TimeoutSec, 10, 600) * s.openplcSecond;
  const net::TimePoint waitFrom = net::Clock::now();
  runtimeTurn turn(s, *dial);
  if (!turn.take(waitFrom + limit)) {
    return base::Err("another upload to OpenPLC at " + addr->base() +
                     " is still running and did not finish in time; try again when it has finished");
  }

  const net::Duration waited = net::Clock::now() - waitFrom;
  auto client = NewOpenPLCHttpClient(setup);
  if (!client) return std::unexpected(client.error());
  openplcSession c(std::move(*client), addr->base());

  // Login. The login page is fetched first for the token of current runtimes; a runtime that
  // does not answer it is not asked again.
  const bool defaults = req.User.empty();
  const std::string_view user = defaults ? openplcDefaultUser : std::string_view(req.User);
  const std::string_view pass = defaults ? openplcDefaultPass : std::string_view(req.Pass);
  auto form = c.get("/login");
  if (!form) return std::unexpected(form.error());
  auto in = c.postForm("/login", {{"username", user}, {"password", pass}});
  if (!in) return std::unexpected(in.error());
  if (refused(*in)) return std::unexpected(refusedError("/login"));
  if ((in->status != 302 && in->status != 303) || in->location.find("login") != std::string::npos) {
    // A web server without a login page is some other server, not a runtime refusing the login.
    if (form->status == 404 || in->status == 404 || in->status == 405) {
      return base::Err("no OpenPLC runtime answers at " + c.base() + ": the web server there has no OpenPLC login page");
    }
    return base::Err("OpenPLC did not accept the user name and password");
  }
  steps.push_back("logged in");

  (void)c.page("/stop_plc");

  // Upload. A runtime with tokens gets the one of its upload form, in case logging in started
  // a new session.
  if (c.hasToken()) {
    if (auto form = c.get("/programs"); !form) return base::Err("the upload to OpenPLC failed");
  }
  auto up = c.postFile("/upload-program", "file", "corvane.st", req.ST);
  if (!up) return base::Err("the upload to OpenPLC failed");
  if (refused(*up)) return std::unexpected(refusedError("/upload-program"));
  // While it compiles, the runtime shows its compiling page instead of taking the file.
  if (readOpenPLCState(up->body).compiling) return base::Err(kBusy);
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
  if (refused(*saved)) return std::unexpected(refusedError("/upload-program-action"));
  if (readOpenPLCState(saved->body).compiling) return base::Err(kBusy);
  // The runtime answers a failed save with a page of its own, status 200.
  if (saved->body.find("Error connecting to the database") != std::string::npos) {
    return base::Err("OpenPLC could not save the program: it cannot open its program database");
  }

  if (auto r = c.page("/compile-program?file=" + queryEscape(*file)); !r) return std::unexpected(r.error());
  steps.push_back("compiling");

  const net::TimePoint deadline = net::Clock::now() + (limit - waited);
  std::string log;
  for (;;) {
    std::this_thread::sleep_for(s.openplcPoll);
    auto r = c.page("/compilation-logs");
    if (!r) return std::unexpected(r.error());
    log = std::move(*r);
    compileEnd end = logEnd(log);
    if (end == compileEnd::none) {
      // A compiler that ends without its last line leaves the log open for good, but the
      // runtime then stops showing its compiling page.
      auto d = c.page("/dashboard");
      if (!d) return std::unexpected(d.error());
      const openplcPageState st = readOpenPLCState(*d);
      if (!st.compiling && !st.status.empty()) {
        // The end line may have come between the two requests.
        r = c.page("/compilation-logs");
        if (!r) return std::unexpected(r.error());
        log = std::move(*r);
        end = logEnd(log);
        if (end == compileEnd::none) {
          return base::Err("OpenPLC could not compile the program: the compiler stopped before it finished. Compiler log: " +
                           tail(log, 800));
        }
      }
    }
    if (end == compileEnd::ok) break;
    if (end == compileEnd::failed) return base::Err(compileFailure(log));
    if (net::Clock::now() > deadline) return base::Err("OpenPLC took too long to compile the program");
  }

  // The log says that a program compiled; the dashboard says which one.
  auto d = c.page("/dashboard");
  if (!d) return std::unexpected(d.error());
  if (const openplcPageState st = readOpenPLCState(*d); st.compiling) {
    return base::Err(kBusy);
  } else if (!st.file.empty() && st.file != *file) {
    return base::Err("OpenPLC compiled another program (" + st.file + ") instead of this one; upload it again");
  }
  steps.push_back("compiled");

  if (req.Start) {
    const std::string_view done = "the program is uploaded and compiled, but ";
    auto a = c.get("/start_plc");
    if (!a) return std::unexpected(a.error());
    if (a->status >= 400) {
      return base::Err(std::string(done) + "OpenPLC could not start the PLC: it answered " + a->statusText +
                       " for /start_plc");
    }
    // The runtime answers the start request the same way when its PLC stops at once.
    auto after = c.page("/dashboard");
    if (!after) return std::unexpected(after.error());
    if (readOpenPLCState(*after).status != "Running") {
      return base::Err(std::string(done) + "the PLC did not start: OpenPLC's dashboard does not show it running");
    }
    steps.push_back("started");
  }
  s.Log->Logf("openplc: program uploaded to {} (started {})", addr->hostPort, req.Start ? "true" : "false");

  Json out = Json::object();
  out["compiled"] = true;
  out["file"] = *file;
  out["log"] = tail(log, 4000);
  out["started"] = req.Start;
  out["steps"] = steps;
  return out;
}

}  // namespace

base::Result<Json> openplcUploadWith(Server& s, const openplcReq& req, const openplcLimits& limits) {
  std::vector<std::string> steps;
  auto r = upload(s, req, limits, steps);
  if (r) return r;
  const base::Error& e = r.error();
  auto addr = parseOpenPLCAddress(req.URL);
  std::string done;
  for (const std::string& step : steps) done += (done.empty() ? "" : ", ") + step;
  // An address that does not parse is not logged: it may hold a password typed into it.
  s.Log->Logf("openplc: upload to {} failed: {} (steps done: {})", addr ? addr->hostPort : "an unreadable address",
              base::Quote(e.message()), done.empty() ? "none" : done);
  return std::unexpected(base::Error::WrapWithDetail(e.message(), e, openplcSteps{std::move(steps)}));
}

base::Result<Json> Server::openplcUpload(const std::string& url, const std::string& user, const std::string& pass,
                                         const std::string& name, const std::string& description,
                                         const std::string& st, bool start, int64_t timeoutSec) {
  return openplcUploadWith(*this, openplcReq{url, user, pass, name, description, st, start, timeoutSec}, {});
}

}  // namespace server

// Tests of the OpenPLC upload against a small fake runtime on a loopback address, which answers
// as the runtime's web interface does and records every request it gets.

#include "server/openplc/openplc.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "base/text.h"
#include "net/conn.h"
#include "server/build_settings.h"
#include "tests/support/refused_port.h"
#include "tests/support/subprocess.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the fake runtime ----

struct httpRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldAscii(k, name)) return v;
    }
    return "";
  }
};

struct httpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Reads one request (header, then a Content-Length body) from the connection; false when the
// connection ends or the request is malformed.
bool readRequest(net::Conn& c, std::string& buf, httpRequest* r) {
  std::array<uint8_t, 65536> chunk{};
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(chunk);
    if (!n) return false;
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  *r = httpRequest{};
  r->method = first.substr(0, sp1);
  r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (lineEnd != std::string::npos) {
    const size_t from = lineEnd + 2;
    lineEnd = head.find("\r\n", from);
    std::string line = head.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r->headers.emplace_back(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  const size_t len = r->header("Content-Length").empty() ? 0 : std::stoul(r->header("Content-Length"));
  while (buf.size() < len) {
    auto n = c.Read(chunk);
    if (!n) return false;
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  r->body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

// How the fake runtime behaves; the defaults are a runtime that takes everything.
//
// Its compiler works as the runtime's does: a compile request starts the compiler unless one
// is running, in which case it is answered with the compiling page and nothing is compiled.
// Every poll of the log shows the next of `logs`; the last one only once `compileTime` has
// passed since the compile started, and with it the compile ends (unless `endless`). While
// the compiler runs, the dashboard, the upload and the save answer the compiling page; after
// it, the dashboard shows Running or Stopped and the file compiled last.
struct behaviour {
  bool csrf = false;                 // the login form carries a csrf_token field
  std::string loginToken = "tok/abc+1";  // its value
  // A current runtime: a session cookie from the first page on, a fresh csrf_token on every
  // form page (the login page, /programs, the upload answer), and every POST refused with 400
  // unless its csrf_token field holds a token issued in the session of its cookie.
  bool tokens = false;
  bool tokenInMeta = false;          // the pages carry their token as <meta name="csrf-token">
  std::set<std::string> noTokenOn;   // form pages that come without a token all the same
  std::string newSessionAt;          // the POST after which the runtime starts a new session
  int loginFormStatus = 200;         // GET /login
  std::string loginStatus = "302";   // "302", "303", "200" (form shown again), "login" (redirect to it), "404"
  std::string uploadPage = "<input type='hidden' value='802913.st' id='prog_file' name='prog_file'/>"
                           "<input type='hidden' value='1700000123' id='epoch_time' name='epoch_time'/>";
  bool uniqueFiles = false;          // each upload stored as prog1.st, prog2.st, ... instead
  bool dbBroken = false;             // the save answers the runtime's database error page
  int compileStatus = 200;
  std::vector<std::string> logs = {"Compiling...\n", "Compiling...\nCompilation finished successfully\n"};
  net::Duration compileTime{};       // the shortest time a compile takes
  bool endless = false;              // the compiler never ends
  std::string compilingAtStart;      // a compile of this earlier program runs from the start
  std::string otherCompileAtSave;    // another user starts compiling this program right after the save
  size_t holdCompilesFor = 0;        // a compile request waits (up to 300 ms) until this many programs are saved
  std::string goneAfter;             // the runtime goes away once it has answered this path
  int startStatus = 302;
  bool coreExits = false;            // a started PLC stops at once
  bool silent = false;               // accepts and never answers
};

class runtime {
 public:
  explicit runtime(behaviour b, const std::string& addr = "127.0.0.1:0") : b_(std::move(b)) {
    if (!b_.compilingAtStart.empty()) {
      saved_.insert(b_.compilingAtStart);
      startCompile(b_.compilingAtStart);
    }
    auto l = net::Listener::Listen(addr);
    if (!l) {
      ADD_FAILURE() << "listen: " << l.error().message();
      return;
    }
    ln_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::scoped_lock l(mu_);
        conns_.push_back(std::shared_ptr<net::Conn>(std::move(*c)));
        threads_.emplace_back([this, conn = conns_.back()] { serve(*conn); });
      }
    });
  }
  ~runtime() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::scoped_lock l(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }

  uint16_t Port() const { return ln_ ? ln_->Port() : 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  std::vector<httpRequest> requests() {
    std::scoped_lock l(mu_);
    return requests_;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The first request with this method whose target starts with `pathPrefix`.
  std::optional<httpRequest> find(const std::string& method, const std::string& pathPrefix) {
    std::scoped_lock l(mu_);
    for (const auto& r : requests_) {
      if (r.method == method && r.target.starts_with(pathPrefix)) return r;
    }
    return std::nullopt;
  }

 private:
  void serve(net::Conn& c) {
    std::string buf;
    httpRequest r;
    c.SetReadDeadline(net::Clock::now() + 30s);
    while (readRequest(c, buf, &r)) {
      {
        std::scoped_lock l(mu_);
        if (gone_) {
          c.Close();
          return;
        }
      }
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/compile-program" && b_.holdCompilesFor > 0) {
        for (const auto until = net::Clock::now() + 300ms; net::Clock::now() < until;) {
          {
            std::scoped_lock l(mu_);
            if (saved_.size() >= b_.holdCompilesFor) break;
          }
          std::this_thread::sleep_for(2ms);
        }
      }
      httpAnswer a;
      {
        std::scoped_lock l(mu_);
        requests_.push_back(r);
        if (b_.silent) continue;
        a = answer(r);
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      if (!c.Write(std::string_view(out))) return;
      if (!b_.goneAfter.empty() && path == b_.goneAfter) {
        // Gone: the open connections end, and every later one ends before any answer.
        std::scoped_lock l(mu_);
        gone_ = true;
        for (auto& other : conns_) other->Close();
        return;
      }
    }
  }

  static httpAnswer status(int code) {
    static const std::map<int, std::string> reasons = {
        {200, "OK"}, {302, "FOUND"}, {303, "See Other"}, {404, "Not Found"}, {405, "METHOD NOT ALLOWED"},
        {500, "Internal Server Error"}};
    return httpAnswer{code, reasons.at(code), {}, ""};
  }

  // Requires mu_. The answer with the anti-forgery rules of a current runtime around it.
  httpAnswer answer(const httpRequest& r) {
    if (!b_.tokens) return page(r);
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::string sid = cookie(r.header("Cookie"));
    if (!sessions_.contains(sid)) {
      sid = "s" + std::to_string(sessions_.size() + 1);
      sessions_[sid];
    }
    if (r.method == "POST") {
      const std::string tok = formToken(r);
      const auto& valid = sessions_[sid];
      if (std::find(valid.begin(), valid.end(), tok) == valid.end()) {
        httpAnswer a{400, "BAD REQUEST", {}, "<p>The CSRF token is missing.</p>"};
        return a;
      }
    }
    httpAnswer a = page(r);
    if (r.method == "POST" && path == b_.newSessionAt) {
      sid = "s" + std::to_string(sessions_.size() + 1);
      sessions_[sid];
    }
    a.headers.emplace_back("Set-Cookie", "session=" + sid + "; Path=/; HttpOnly");
    const bool formPage = (r.method == "GET" && (path == "/login" || path == "/programs")) ||
                          (r.method == "POST" && path == "/upload-program");
    if (formPage && !b_.noTokenOn.contains(path)) {
      const std::string tok = "T" + std::to_string(++tokenCount_) + "." + sid;
      sessions_[sid].push_back(tok);
      issued_.emplace_back(path, tok);
      if (b_.tokenInMeta) {
        a.body = "<head><meta name=\"csrf-token\" content=\"" + tok + "\"></head>" + a.body;
      } else {
        a.body += "<form><input type='hidden' value='" + tok + "' name='csrf_token'/></form>";
      }
    }
    return a;
  }

  // The session named by a Cookie header, empty when it names none.
  static std::string cookie(const std::string& header) {
    const size_t at = header.find("session=");
    if (at == std::string::npos) return "";
    return header.substr(at + 8, header.find(';', at) - at - 8);
  }

  // The csrf_token field of a URL-encoded or multipart form body, empty when absent.
  static std::string formToken(const httpRequest& r) {
    if (r.header("Content-Type").starts_with("multipart/")) {
      const std::string mark = "name=\"csrf_token\"\r\n\r\n";
      const size_t at = r.body.find(mark);
      if (at == std::string::npos) return "";
      const size_t from = at + mark.size();
      return r.body.substr(from, r.body.find("\r\n", from) - from);
    }
    for (std::string_view rest = r.body; !rest.empty();) {
      std::string_view field = rest.substr(0, rest.find('&'));
      rest.remove_prefix(std::min(rest.size(), field.size() + 1));
      if (field.starts_with("csrf_token=")) return std::string(field.substr(11));  // tokens need no escaping
    }
    return "";
  }

  // Requires mu_. Starts the compiler on a saved program.
  void startCompile(const std::string& file) {
    compiling_ = true;
    compileStart_ = net::Clock::now();
    polls_ = 0;
    log_.clear();
    projectFile_ = file;
    running_ = false;
    compiled_.push_back(file);
  }

  static httpAnswer compilingPage() {
    httpAnswer a = status(200);
    a.body = "<div class='top'><h3><center><span style='color: Yellow'>Compiling: </span>Some program</center></h3></div>"
             "<div class='main'><h2>Compiling program</h2><textarea id='mytextarea'>loading logs...</textarea></div>";
    return a;
  }

  // A form field or query value as the runtime reads it.
  static std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  static std::string field(std::string_view body, std::string_view name) {
    for (std::string_view rest = body; !rest.empty();) {
      std::string_view f = rest.substr(0, rest.find('&'));
      rest.remove_prefix(std::min(rest.size(), f.size() + 1));
      if (f.starts_with(std::string(name) + "=")) return unescape(f.substr(name.size() + 1));
    }
    return "";
  }

  // Requires mu_. The answer of an older runtime, without tokens.
  httpAnswer page(const httpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    if (r.method == "GET" && path == "/login") {
      httpAnswer a = status(b_.loginFormStatus);
      a.body = "<form method='post'><input type='text' name='username'><input type='password' name='password'>";
      if (b_.csrf) {
        a.headers.emplace_back("Set-Cookie", "session=before-login; Path=/");
        a.body += "<input id=\"csrf_token\" name=\"csrf_token\" type=\"hidden\" value=\"" + b_.loginToken + "\">";
      }
      a.body += "</form>";
      return a;
    }
    if (r.method == "POST" && path == "/login") {
      if (b_.loginStatus == "200") {
        httpAnswer a = status(200);
        a.body = "<form>bad credentials</form>";
        return a;
      }
      if (b_.loginStatus == "404") return status(404);
      httpAnswer a = status(b_.loginStatus == "303" ? 303 : 302);
      a.headers.emplace_back("Location", b_.loginStatus == "login" ? "/login?next=%2Fdashboard" : "/dashboard");
      a.headers.emplace_back("Set-Cookie", "session=abc123; Path=/; HttpOnly");
      return a;
    }
    if (r.method == "GET" && path == "/stop_plc") {
      running_ = false;
      httpAnswer a = status(302);
      a.headers.emplace_back("Location", "/dashboard");
      return a;
    }
    if (r.method == "POST" && path == "/upload-program") {
      if (compiling_) return compilingPage();
      httpAnswer a = status(200);
      std::string form = b_.uploadPage;
      if (b_.uniqueFiles) {
        const std::string name = "prog" + std::to_string(++uploads_) + ".st";
        form = "<input type='hidden' value='" + name + "' id='prog_file' name='prog_file'/>"
               "<input type='hidden' value='1700000123' id='epoch_time' name='epoch_time'/>";
      }
      a.body = "<html><body><form>" + form + "</form></body></html>";
      return a;
    }
    if (r.method == "POST" && path == "/upload-program-action") {
      if (compiling_) return compilingPage();
      if (b_.dbBroken) {
        httpAnswer a = status(200);
        a.body = "Error connecting to the database. Make sure that your openplc.db file is not corrupt.";
        return a;
      }
      saved_.insert(field(r.body, "prog_file"));
      if (!b_.otherCompileAtSave.empty()) {
        saved_.insert(b_.otherCompileAtSave);
        startCompile(b_.otherCompileAtSave);
      }
      httpAnswer a = status(302);
      a.headers.emplace_back("Location", "/compile-program?file=x");
      return a;
    }
    if (r.method == "GET" && path == "/compile-program") {
      if (b_.compileStatus != 200) return status(b_.compileStatus);
      if (compiling_) return compilingPage();  // nothing compiled
      const std::string file = field(query, "file");
      if (!saved_.contains(file)) return status(500);  // the runtime fails on a program it has no record of
      startCompile(file);
      return compilingPage();
    }
    if (r.method == "GET" && path == "/compilation-logs") {
      if (compiling_) {
        const size_t n = b_.logs.size();
        const size_t i = std::min(polls_, n - 1);
        const bool mayEnd = !b_.endless && net::Clock::now() - compileStart_ >= b_.compileTime;
        if (i < n - 1 || mayEnd) {
          log_ = b_.logs[i];
          if (i == n - 1 && mayEnd) compiling_ = false;
        } else {
          log_ = b_.endless ? b_.logs[i] : (n >= 2 ? b_.logs[n - 2] : "");
        }
        polls_++;
      }
      httpAnswer a = status(200);
      a.body = log_;
      return a;
    }
    if (r.method == "GET" && path == "/start_plc") {
      running_ = !b_.coreExits;
      httpAnswer a = status(b_.startStatus);
      if (b_.startStatus == 302) a.headers.emplace_back("Location", "/dashboard");
      return a;
    }
    if (r.method == "GET" && path == "/dashboard") {
      if (compiling_) return compilingPage();
      httpAnswer a = status(200);
      const std::string state = running_ ? "<font color = '#02CC07'>Running</font>" : "<font color = 'Red'>Stopped</font>";
      a.body = "<div class='main'><h3>Status: <i>" + std::string(running_ ? "Running" : "Stopped") + "</i></h3>"
               "<h2>Dashboard</h2><p style='font-size:16px'><b>Status: " + state + "</b></p>"
               "<p style='font-size:16px'><b>Program:</b> Some program</p>"
               "<p style='font-size:16px'><b>File:</b> " + projectFile_ + "</p></div>";
      return a;
    }
    if (r.method == "GET" && path == "/programs") {
      httpAnswer a = status(200);
      a.body = "<form action='upload-program' method='post' enctype='multipart/form-data'>"
               "<input type='file' name='file' id='file'></form>";
      return a;
    }
    return status(404);
  }

  behaviour b_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;               // guarded by mu_
  std::vector<httpRequest> requests_;              // guarded by mu_
  // The compiler and the program store, guarded by mu_.
  std::set<std::string> saved_;    // programs saved
  bool compiling_ = false;
  net::TimePoint compileStart_{};
  size_t polls_ = 0;               // log polls since the compile started
  std::string log_;                // the log as last shown
  std::string projectFile_ = "690412.st";  // the program compiled last, on the dashboard
  bool running_ = false;
  std::vector<std::string> compiled_;  // every program the compiler was started on
  int uploads_ = 0;
  bool gone_ = false;              // the runtime went away: connections end unanswered
  std::map<std::string, std::vector<std::string>> sessions_;  // guarded by mu_: session -> its tokens
  std::vector<std::pair<std::string, std::string>> issued_;   // guarded by mu_: page -> token given
  int tokenCount_ = 0;                                        // guarded by mu_

 public:
  // The programs the compiler was started on, in order.
  std::vector<std::string> compiled() {
    std::scoped_lock l(mu_);
    return compiled_;
  }

  // The tokens handed out, with the page that carried each.
  std::vector<std::pair<std::string, std::string>> issued() {
    std::scoped_lock l(mu_);
    return issued_;
  }
};

// ---- a Server with short poll times ----

struct fixture {
  testsupport::TempDir dir;
  std::mutex logMu;
  std::vector<std::string> lines;
  std::unique_ptr<Server> s;

  fixture() {
    auto log = std::make_shared<base::Logger>(std::vector<base::Logger::Sink>{[this](std::string_view line) {
      std::scoped_lock l(logMu);
      lines.emplace_back(line);
    }});
    s = Server::New(dir.path(), 0, {}, {}, log);
    s->openplcPoll = 1ms;
    // A compile poll takes two requests, each some milliseconds under Wine.
    s->openplcSecond = 50ms;
    // "localhost" is the one name tests look up; it maps to the fake runtime's address.
    s->lookup = [](std::string_view host, net::Duration) -> base::Result<std::vector<net::IP>> {
      if (host == "localhost") return std::vector<net::IP>{net::IP::V4(127, 0, 0, 2)};
      return base::Err("no such host");
    };
  }
  base::Result<Json> upload(const openplcReq& r, openplcLimits lim = {}) { return openplcUploadWith(*s, r, lim); }
};

openplcReq request(const std::string& url, std::string st = "PROGRAM main\nEND_PROGRAM\n") {
  openplcReq r;
  r.URL = url;
  r.ST = std::move(st);
  return r;
}

// ---- address, patterns, helpers ----

TEST(OpenPLCAddress, ReadsSchemeHostAndPort) {
  struct tc {
    std::string in, base, host;
    int64_t port;
  };
  const std::vector<tc> cases = {
      {"HTTP://192.168.1.20:8080/", "http://192.168.1.20:8080", "192.168.1.20", 8080},
      {"  http://192.168.1.20:8080/login ", "http://192.168.1.20:8080", "192.168.1.20", 8080},
      {"http://192.168.1.20", "http://192.168.1.20", "192.168.1.20", 80},
      {"https://192.168.1.20", "https://192.168.1.20", "192.168.1.20", 443},
      {"http://user:secret@plc.local:8080/x?y=1#z", "http://plc.local:8080", "plc.local", 8080},
      {"http://[fe80::1]:8080///", "http://[fe80::1]:8080", "fe80::1", 8080},
      {"http://127.0.0.1:0", "http://127.0.0.1:0", "127.0.0.1", 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseOpenPLCAddress(c.in);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->base(), c.base);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(OpenPLCAddress, RefusesWhatIsNotAnHttpAddress) {
  for (std::string in : {"192.168.1.20:8080", "localhost:8080", "ftp://192.168.1.20", "http://", "http:///",
                         "http://:8080", "http:192.168.1.20", "http://192.168.1.20:80a", "http://[::1",
                         "http://plc host", "", "   "}) {
    SCOPED_TRACE(in);
    auto a = parseOpenPLCAddress(in);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "type the OpenPLC address, for example http://192.168.1.20:8080");
  }
}

TEST(OpenPLCPatterns, FindTheStoredFileAndUploadTimeInEitherAttributeOrder) {
  struct tc {
    std::string page;
    std::optional<std::string> file, epoch;
  };
  const std::vector<tc> cases = {
      {"<input type='hidden' value='802913.st' id='prog_file' name='prog_file'/>"
       "<input type='hidden' value='1700000123' id='epoch_time' name='epoch_time'/>",
       "802913.st", "1700000123"},
      {R"(<INPUT ID="prog_file" VALUE="Main Prog.ST"><input name="epoch_time" type="hidden" value="42">)",
       "Main Prog.ST", "42"},
      {"<input value='notes.txt' id='prog_file'><input value='12ab' id='epoch_time'>", std::nullopt, std::nullopt},
      {"<input value='a.st'><input id='prog_file' value='b.st'>", "b.st", std::nullopt},  // not across tags
      {"<p>upload failed</p>", std::nullopt, std::nullopt},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(matchProgFile(c.page), c.file);
    EXPECT_EQ(matchEpochTime(c.page), c.epoch);
  }
  EXPECT_EQ(matchCsrfToken(R"(<input id="csrf_token" name="csrf_token" type="hidden" value="t.1-2">)"), "t.1-2");
  EXPECT_EQ(matchCsrfToken(R"(<input value='x9' type='hidden' name='csrf_token'>)"), "x9");
  EXPECT_EQ(matchCsrfToken("<input name='username' value='u'>"), std::nullopt);
  EXPECT_EQ(matchCsrfMeta(R"(<meta name="csrf-token" content="IjQ1.Zz-9">)"), "IjQ1.Zz-9");
  EXPECT_EQ(matchCsrfMeta(R"(<META CONTENT='m1' NAME='csrf-token'>)"), "m1");
  EXPECT_EQ(matchCsrfMeta(R"(<meta name="viewport" content="width=device-width">)"), std::nullopt);
}

TEST(OpenPLCPatterns, ReadTheRuntimesStateFromItsPages) {
  struct tc {
    std::string name, page;
    bool compiling;
    std::string status, file;
  };
  const std::vector<tc> cases = {
      {"dashboard, running",
       "<h3 style='color:white'>Status: <i>Running</i></span></center></h3><h2>Dashboard</h2>"
       "<p style='font-size:16px'><b>Status: <font color = '#02CC07'>Running</font></b></p>"
       "<p style='font-size:16px'><b>Program:</b> Tank</p><p style='font-size:16px'><b>File:</b> 690412.st</p>",
       false, "Running", "690412.st"},
      {"dashboard, stopped", "<p><b>Status: <font color = 'Red'>Stopped</font></b></p>\n<p><b>File:</b>  my prog.st \n</p>",
       false, "Stopped", "my prog.st"},
      {"compiling page",
       "<span style='color: Yellow'>Compiling: </span>Tank</center></h3><h2>Compiling program</h2>"
       "<textarea id='mytextarea'>loading logs...</textarea>",
       true, "", ""},
      {"some other page", "<p>Not Found</p>", false, "", ""},
      {"label at the very end", "Status:", false, "", ""},
      {"unclosed tag after the label", "File: <b", false, "", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const openplcPageState st = readOpenPLCState(c.page);
    EXPECT_EQ(st.compiling, c.compiling);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.file, c.file);
  }
}

TEST(OpenPLCHelpers, TailAndQueryEscape) {
  EXPECT_EQ(tail("abcdef", 3), "def");
  EXPECT_EQ(tail("abc", 3), "abc");
  EXPECT_EQ(tail("", 5), "");
  EXPECT_EQ(tail("x\xC3\xA9", 1), "\xA9");  // may cut a character
  EXPECT_EQ(queryEscape("my prog.st"), "my+prog.st");
  EXPECT_EQ(queryEscape("a&b=c/d~e_f-g"), "a%26b%3Dc%2Fd~e_f-g");
  EXPECT_EQ(queryEscape("\xC3\xA9+"), "%C3%A9%2B");
}

// ---- the upload ----

TEST(OpenPLCUpload, FailsBeforeAnyConnectionOnBadInput) {
  fixture f;
  runtime rt({});
  const std::string big(kOpenPLCMaxProgram + 1, 'x');
  struct tc {
    openplcReq req;
    std::string err;
  };
  const std::vector<tc> cases = {
      {request("127.0.0.1:" + std::to_string(rt.Port())), "type the OpenPLC address, for example http://192.168.1.20:8080"},
      {request("ftp://127.0.0.1"), "type the OpenPLC address, for example http://192.168.1.20:8080"},
      {request("http://"), "type the OpenPLC address, for example http://192.168.1.20:8080"},
      {request("http://8.8.8.8:8080"), errNotLocal.message()},
      {request("http://127.0.0.1:0"), "port must be 1..65535"},
      {request("http://127.0.0.1:65536"), "port must be 1..65535"},
      {request(rt.URL(), ""), "the program is empty or too large"},
      {request(rt.URL(), big), "the program is empty or too large"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.req.URL);
    auto r = f.upload(c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(f.upload(request("http://8.8.8.8:8080")).error().Is(errNotLocal));
  EXPECT_TRUE(rt.requests().empty());
}

TEST(OpenPLCUpload, LogsInUploadsSavesCompilesAndReports) {
  fixture f;
  runtime rt({}, "127.0.0.2:0");
  const std::string url = "http://localhost:" + std::to_string(rt.Port()) + "/";
  openplcReq req = request(url);
  req.Pass = "ignored without a user";
  auto r = f.upload(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dump(), R"({"compiled":true,"file":"802913.st","log":"Compiling...\nCompilation finished successfully\n",)"
                       R"("started":false,"steps":["logged in","uploaded","compiling","compiled"]})");
  // While the log has no end line, the dashboard says whether the compiler still runs; after
  // it, which program was compiled.
  EXPECT_THAT(rt.targets(), ElementsAre("GET /login", "POST /login", "GET /stop_plc", "POST /upload-program",
                                        "POST /upload-program-action", "GET /compile-program?file=802913.st",
                                        "GET /compilation-logs", "GET /dashboard", "GET /compilation-logs",
                                        "GET /dashboard"));

  const std::string host = "localhost:" + std::to_string(rt.Port());
  const auto all = rt.requests();
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(all[i].target);
    EXPECT_EQ(all[i].header("Host"), host);  // the typed name, while the connection went to 127.0.0.2
    EXPECT_EQ(all[i].header("Cookie"), i < 2 ? "" : "session=abc123");
  }

  const std::optional<httpRequest> login = rt.find("POST", "/login");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(login->body, "username=" + std::string(openplcDefaultUser) + "&password=" + std::string(openplcDefaultPass));

  const std::optional<httpRequest> up = rt.find("POST", "/upload-program");
  ASSERT_TRUE(up.has_value());
  const std::string ct = up->header("Content-Type");
  ASSERT_THAT(ct, StartsWith("multipart/form-data; boundary="));
  const std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(up->body, "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"corvane.st\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          req.ST + "\r\n--" + boundary + "--\r\n");

  const std::optional<httpRequest> save = rt.find("POST", "/upload-program-action");
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->body, "prog_name=Corvane%20program&prog_descr=&prog_file=802913.st&epoch_time=1700000123");

  std::scoped_lock l(f.logMu);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back().substr(20), "openplc: program uploaded to " + host + " (started false)\n");
}

TEST(OpenPLCUpload, SendsTheGivenLoginAndFormFieldsEscaped) {
  struct tc {
    std::string user, pass, wantLogin, loginStatus;
  };
  const std::vector<tc> cases = {
      {"admin", "", "username=admin&password=", "302"},
      {"a b&c", "p=1%secret", "username=a%20b%26c&password=p%3D1%25secret", "303"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.user);
    fixture f;
    behaviour b;
    b.loginStatus = c.loginStatus;
    runtime rt(b);
    openplcReq req = request(rt.URL());
    req.User = c.user;
    req.Pass = c.pass;
    req.Name = "Tank & Pump";
    req.Description = "line 1\nline 2";
    auto r = f.upload(req);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(rt.find("POST", "/login")->body, c.wantLogin);
    if (!c.pass.empty()) {  // the password is neither logged nor returned
      EXPECT_THAT(r->dump(), ::testing::Not(HasSubstr(c.pass)));
      std::scoped_lock l(f.logMu);
      for (const auto& line : f.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(c.pass)));
    }
    EXPECT_EQ(rt.find("POST", "/upload-program-action")->body,
              "prog_name=Tank%20%26%20Pump&prog_descr=line%201%0Aline%202&prog_file=802913.st&epoch_time=1700000123");
  }
}

TEST(OpenPLCUpload, SendsTheLoginFormsCsrfTokenBack) {
  fixture f;
  behaviour b;
  b.csrf = true;
  runtime rt(b);
  ASSERT_TRUE(f.upload(request(rt.URL())).has_value());
  const std::optional<httpRequest> login = rt.find("POST", "/login");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->body, "username=openplc&password=openplc&csrf_token=tok%2Fabc%2B1");
  EXPECT_EQ(login->header("Cookie"), "session=before-login");  // the form's session goes along
}

TEST(OpenPLCUpload, SendsTheTokenOfTheSessionWithEveryForm) {
  struct tc {
    std::string name;
    bool tokens;
    std::string newSessionAt;
  };
  const std::vector<tc> cases = {
      {"older runtime without tokens", false, ""},
      {"current runtime", true, ""},
      {"current runtime starting a new session at login", true, "/login"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    behaviour b;
    b.tokens = c.tokens;
    b.newSessionAt = c.newSessionAt;
    runtime rt(b);
    auto r = f.upload(request(rt.URL()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)["steps"], Json({"logged in", "uploaded", "compiling", "compiled"}));

    std::vector<std::string> want = {"GET /login", "POST /login", "GET /stop_plc", "POST /upload-program",
                                     "POST /upload-program-action", "GET /compile-program?file=802913.st",
                                     "GET /compilation-logs", "GET /dashboard", "GET /compilation-logs",
                                     "GET /dashboard"};
    if (c.tokens) want.insert(want.begin() + 3, "GET /programs");  // the upload form's page
    EXPECT_EQ(rt.targets(), want);

    // Each form goes with the token most recently handed out: the login page's, the upload
    // form's, the upload answer's.
    const auto issued = rt.issued();
    std::map<std::string, std::string> wantToken;
    if (c.tokens) {
      ASSERT_EQ(issued.size(), 3u);
      EXPECT_EQ(issued[0].first, "/login");
      EXPECT_EQ(issued[1].first, "/programs");
      EXPECT_EQ(issued[2].first, "/upload-program");
      wantToken = {{"/login", issued[0].second},
                   {"/upload-program", issued[1].second},
                   {"/upload-program-action", issued[2].second}};
    } else {
      EXPECT_TRUE(issued.empty());
    }
    for (const std::string path : {"/login", "/upload-program", "/upload-program-action"}) {
      SCOPED_TRACE(path);
      const std::optional<httpRequest> post = rt.find("POST", path);
      ASSERT_TRUE(post.has_value());
      const bool multipart = post->header("Content-Type").starts_with("multipart/");
      EXPECT_EQ(post->header("X-CSRFToken"), wantToken[path]);
      if (!c.tokens) {
        EXPECT_THAT(post->body, ::testing::Not(HasSubstr("csrf_token")));
      } else if (multipart) {
        const std::string ct = post->header("Content-Type");
        const std::string boundary = ct.substr(ct.find('=') + 1);
        EXPECT_THAT(post->body, StartsWith("--" + boundary + "\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" +
                                           wantToken[path] + "\r\n--" + boundary + "\r\n"));
        EXPECT_THAT(post->body, HasSubstr("filename=\"corvane.st\""));
      } else {
        EXPECT_THAT(post->body, ::testing::EndsWith("&csrf_token=" + wantToken[path]));
      }
    }
  }
}

TEST(OpenPLCUpload, SaysWhichFormTheRuntimeRefused) {
  struct tc {
    std::string name;
    std::set<std::string> noTokenOn;
    std::string newSessionAt, err, lastTarget;
  };
  const std::vector<tc> cases = {
      {"login page without a token", {"/login"}, "",
       "OpenPLC refused the request (400 Bad Request) for /login", "POST /login"},
      {"new session at login, upload form without a token", {"/programs"}, "/login",
       "OpenPLC refused the request (400 Bad Request) for /upload-program", "POST /upload-program"},
      {"new session at the upload, its answer without a token", {"/upload-program"}, "/upload-program",
       "OpenPLC refused the request (400 Bad Request) for /upload-program-action", "POST /upload-program-action"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    behaviour b;
    b.tokens = true;
    b.noTokenOn = c.noTokenOn;
    b.newSessionAt = c.newSessionAt;
    runtime rt(b);
    auto r = f.upload(request(rt.URL()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(rt.targets().back(), c.lastTarget);
  }
}

TEST(OpenPLCUpload, SendsOnlyTokensThatFitIntoAHeader) {
  struct tc {
    std::string token, wantField, wantHeader;
  };
  const std::vector<tc> cases = {
      {"tok/abc+1", "&csrf_token=tok%2Fabc%2B1", "tok/abc+1"},
      {"a\r\nX-Injected: 1", "", ""},  // a page cannot add lines to the request
      {"two words", "", ""},
      {"", "", ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.token);
    fixture f;
    behaviour b;
    b.csrf = true;
    b.loginToken = c.token;
    runtime rt(b);
    ASSERT_TRUE(f.upload(request(rt.URL())).has_value());
    const std::optional<httpRequest> login = rt.find("POST", "/login");
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->body, "username=openplc&password=openplc" + c.wantField);
    EXPECT_EQ(login->header("X-CSRFToken"), c.wantHeader);
    EXPECT_EQ(login->header("X-Injected"), "");
  }
}

TEST(OpenPLCUpload, LoginFormThatCannotBeFetchedIsNoError) {
  fixture f;
  behaviour b;
  b.loginFormStatus = 404;
  runtime rt(b);
  ASSERT_TRUE(f.upload(request(rt.URL())).has_value());
  EXPECT_EQ(rt.find("POST", "/login")->body, "username=openplc&password=openplc");
}

TEST(OpenPLCUpload, AcceptsA512KiBProgram) {
  fixture f;
  runtime rt({});
  const std::string st(kOpenPLCMaxProgram, 'a');
  ASSERT_TRUE(f.upload(request(rt.URL(), st)).has_value());
  EXPECT_THAT(rt.find("POST", "/upload-program")->body, HasSubstr("\r\n\r\n" + st + "\r\n--"));
}

TEST(OpenPLCUpload, StartsThePlcWhenAsked) {
  fixture f;
  runtime rt({});
  openplcReq req = request(rt.URL());
  req.Start = true;
  auto r = f.upload(req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["started"], true);
  EXPECT_EQ((*r)["steps"], Json({"logged in", "uploaded", "compiling", "compiled", "started"}));
  const auto t = rt.targets();
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()), (std::vector<std::string>{"GET /start_plc", "GET /dashboard"}));
  std::scoped_lock l(f.logMu);
  EXPECT_THAT(f.lines.back(), HasSubstr("(started true)"));
}

TEST(OpenPLCUpload, ReadsOtherUploadPages) {
  struct tc {
    std::string name, page, wantCompile;
    bool ownEpoch;
  };
  const std::vector<tc> cases = {
      {"id before value, blank in the name",
       R"(<input id="prog_file" value="my prog.st"><input name="epoch_time" value="99">)",
       "GET /compile-program?file=my+prog.st", false},
      {"no upload time", "<input type='hidden' value='5.st' id='prog_file'/>", "GET /compile-program?file=5.st", true},
      {"a page far larger than what is read",
       "<input value='7.st' id='prog_file'><input value='1' id='epoch_time'>" + std::string(3 * kOpenPLCMaxBody, ' '),
       "GET /compile-program?file=7.st", false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    behaviour b;
    b.uploadPage = c.page;
    runtime rt(b);
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = f.upload(request(rt.URL()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(rt.targets()[5], c.wantCompile);
    const std::string save = rt.find("POST", "/upload-program-action")->body;
    const int64_t epoch = std::stoll(save.substr(save.rfind('=') + 1));
    if (c.ownEpoch) {
      EXPECT_GE(epoch, before);
      EXPECT_LE(epoch, after);
    } else {
      EXPECT_EQ(epoch, c.page.find("'1'") != std::string::npos ? 1 : 99);
    }
  }
}

TEST(OpenPLCUpload, ReportsEachFailureWithItsText) {
  const std::string longErrors = std::string(1500, 'e') + "\nError: 1 error\nCompilation finished with errors\n";
  struct tc {
    std::string name;
    std::function<void(behaviour&)> setup;
    std::string err;
    std::vector<std::string> lastTargets;  // the last requests made, in order
    std::vector<std::string> steps;        // the steps done, as the error carries them
  };
  const std::vector<std::string> upTo[] = {{}, {"logged in"}, {"logged in", "uploaded"},
                                           {"logged in", "uploaded", "compiling"},
                                           {"logged in", "uploaded", "compiling", "compiled"}};
  const std::vector<tc> cases = {
      {"login page shown again", [](behaviour& b) { b.loginStatus = "200"; },
       "OpenPLC did not accept the user name and password", {"POST /login"}, upTo[0]},
      {"redirect back to the login", [](behaviour& b) { b.loginStatus = "login"; },
       "OpenPLC did not accept the user name and password", {"POST /login"}, upTo[0]},
      {"upload page without the file", [](behaviour& b) { b.uploadPage = "<p>no file</p>"; },
       "OpenPLC did not accept the program file", {"POST /upload-program"}, upTo[1]},
      {"file named only past the first MiB",
       [](behaviour& b) { b.uploadPage = std::string(kOpenPLCMaxBody, ' ') + "<input value='7.st' id='prog_file'>"; },
       "OpenPLC did not accept the program file", {"POST /upload-program"}, upTo[1]},
      {"compile request refused", [](behaviour& b) { b.compileStatus = 404; },
       "OpenPLC answered 404 Not Found for /compile-program?file=802913.st", {"GET /compile-program?file=802913.st"},
       upTo[2]},
      {"compiler errors", [&](behaviour& b) { b.logs = {longErrors}; },
       "OpenPLC could not compile the program. Compiler log: " + tail(longErrors, 800), {"GET /compilation-logs"},
       upTo[3]},
      {"Error, then finished", [](behaviour& b) { b.logs = {"Error: x\n", "Error: x\nfinished\n"}; },
       "OpenPLC could not compile the program. Compiler log: Error: x\nfinished\n",
       {"GET /compilation-logs", "GET /dashboard", "GET /compilation-logs"}, upTo[3]},
      {"compiler never finishes", [](behaviour& b) { b.logs = {"Compiling...\n"}; b.endless = true; },
       "OpenPLC took too long to compile the program", {"GET /compilation-logs", "GET /dashboard"}, upTo[3]},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    behaviour b;
    c.setup(b);
    runtime rt(b);
    openplcReq req = request(rt.URL());
    req.Start = true;
    auto r = f.upload(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
    auto t = rt.targets();
    ASSERT_GE(t.size(), c.lastTargets.size());
    EXPECT_EQ(std::vector<std::string>(t.end() - c.lastTargets.size(), t.end()), c.lastTargets);
    const openplcSteps* done = r.error().As<openplcSteps>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->steps, c.steps);
  }
}

TEST(OpenPLCUpload, SaysWhatWentWrongAndHowFarItGot) {
  struct tc {
    std::string name;
    std::function<void(behaviour&)> setup;
    std::function<std::string(const runtime&)> err;
    std::vector<std::string> steps;
  };
  const std::vector<std::string> upTo[] = {{}, {"logged in"}, {"logged in", "uploaded"},
                                           {"logged in", "uploaded", "compiling"},
                                           {"logged in", "uploaded", "compiling", "compiled"}};
  auto text = [](std::string t) { return [t](const runtime&) { return t; }; };
  const std::vector<tc> cases = {
      {"another web server at the address", [](behaviour& b) { b.loginFormStatus = 404; b.loginStatus = "404"; },
       [](const runtime& rt) {
         return "no OpenPLC runtime answers at " + rt.URL() + ": the web server there has no OpenPLC login page";
       },
       upTo[0]},
      {"still compiling an earlier program", [](behaviour& b) { b.compilingAtStart = "earlier.st"; b.endless = true; },
       text("OpenPLC is busy compiling another program; try again when it has finished"), upTo[1]},
      {"program database that does not open", [](behaviour& b) { b.dbBroken = true; },
       text("OpenPLC could not save the program: it cannot open its program database"), upTo[2]},
      {"compiler that ends without its last line",
       [](behaviour& b) { b.logs = {"Compiling...\n", "Compiling...\nGenerating C code\n"}; },
       text("OpenPLC could not compile the program: the compiler stopped before it finished. "
            "Compiler log: Compiling...\nGenerating C code\n"),
       upTo[3]},
      {"runtime gone while compiling", [](behaviour& b) { b.goneAfter = "/compile-program"; },
       [](const runtime& rt) { return "cannot reach OpenPLC at " + rt.URL(); }, upTo[3]},
      {"start refused", [](behaviour& b) { b.startStatus = 500; },
       text("the program is uploaded and compiled, but OpenPLC could not start the PLC: it answered "
            "500 Internal Server Error for /start_plc"),
       upTo[4]},
      {"PLC that stops at once", [](behaviour& b) { b.coreExits = true; },
       text("the program is uploaded and compiled, but the PLC did not start: OpenPLC's dashboard does not show it "
            "running"),
       upTo[4]},
  };
  for (const tc& c : cases) [&] {  // a failed assertion ends only its own case
    SCOPED_TRACE(c.name);
    fixture f;
    behaviour b;
    c.setup(b);
    runtime rt(b);
    openplcReq req = request(rt.URL());
    req.Start = true;
    req.TimeoutSec = 600;  // 30 s here: none of these waits for it
    const auto start = net::Clock::now();
    auto r = f.upload(req);
    EXPECT_LT(net::Clock::now() - start, 1500ms);
    ASSERT_FALSE(r.has_value());
    const std::string want = c.err(rt);
    EXPECT_EQ(r.error().message(), want);
    const openplcSteps* done = r.error().As<openplcSteps>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->steps, c.steps);
    // The console says so too, on one line.
    std::string stepsText = "none";
    for (size_t i = 0; i < c.steps.size(); i++) stepsText = (i == 0 ? "" : stepsText + ", ") + c.steps[i];
    std::scoped_lock l(f.logMu);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back().substr(20), "openplc: upload to 127.0.0.1:" + std::to_string(rt.Port()) + " failed: " +
                                             base::Quote(want) + " (steps done: " + stepsText + ")\n");
  }();
}

TEST(OpenPLCUpload, FailuresBeforeAnyStepCarryNoSteps) {
  fixture f;
  auto r = f.upload(request("http://8.8.8.8:8080"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errNotLocal));  // still recognised through the steps it carries
  ASSERT_NE(r.error().As<openplcSteps>(), nullptr);
  EXPECT_TRUE(r.error().As<openplcSteps>()->steps.empty());
  r = f.upload(request("user:secret@192.168.1.20"));
  ASSERT_FALSE(r.has_value());
  std::scoped_lock l(f.logMu);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back().substr(20), "openplc: upload to an unreadable address failed: " +
                                           base::Quote(r.error().message()) + " (steps done: none)\n");
}

TEST(OpenPLCUpload, FindsATokenCarriedInTheHead) {
  fixture f;
  behaviour b;
  b.tokens = true;
  b.tokenInMeta = true;
  runtime rt(b);
  auto r = f.upload(request(rt.URL()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto issued = rt.issued();
  ASSERT_FALSE(issued.empty());
  EXPECT_EQ(rt.find("POST", "/login")->header("X-CSRFToken"), issued[0].second);
}

TEST(OpenPLCUpload, UploadsToOneRuntimeTakeTurns) {
  fixture f;
  f.s->openplcSecond = 100ms;
  behaviour b;
  b.uniqueFiles = true;
  b.compileTime = 100ms;
  b.holdCompilesFor = 2;  // a compile waits until both programs are in, when both come at once
  runtime rt(b);
  openplcReq req = request(rt.URL());
  req.TimeoutSec = 60;
  std::optional<base::Result<Json>> first, second;
  std::thread t([&] { first = f.upload(req); });
  second = f.upload(req);
  t.join();
  ASSERT_TRUE(first->has_value()) << first->error().message();
  ASSERT_TRUE(second->has_value()) << second->error().message();
  // Each program was compiled, and each reply names its own.
  std::vector<std::string> files = {(**first)["file"], (**second)["file"]};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"prog1.st", "prog2.st"}));
  std::vector<std::string> compiled = rt.compiled();
  std::sort(compiled.begin(), compiled.end());
  EXPECT_EQ(compiled, files);
  // One after the other: the second logged in only after the first had read its dashboard.
  const auto t2 = rt.targets();
  const auto secondLogin = std::find(t2.begin() + 1, t2.end(), "GET /login");
  ASSERT_NE(secondLogin, t2.end());
  EXPECT_EQ(*(secondLogin - 1), "GET /dashboard");
}

TEST(OpenPLCUpload, WaitsForItsTurnOnlyWithinItsTimeLimit) {
  fixture f;
  f.s->openplcSecond = 5ms;
  behaviour b;
  b.logs = {"Compiling...\n"};
  b.endless = true;
  runtime rt(b);
  openplcReq slow = request(rt.URL());
  slow.TimeoutSec = 200;  // 1 s
  std::optional<base::Result<Json>> first;
  std::thread t([&] { first = f.upload(slow); });
  while (!rt.find("GET", "/compile-program")) std::this_thread::sleep_for(1ms);
  const auto start = net::Clock::now();
  auto second = f.upload(request(rt.URL()));  // 10 "seconds" of 5 ms
  const auto took = net::Clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another upload to OpenPLC at " + rt.URL() +
                                          " is still running and did not finish in time; try again when it has finished");
  EXPECT_TRUE(second.error().As<openplcSteps>()->steps.empty());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);
  t.join();
  EXPECT_EQ(first->error().message(), "OpenPLC took too long to compile the program");
  const auto targets = rt.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /login"), 1);  // the second never started
}

TEST(OpenPLCUpload, SaysWhenTheRuntimeCompiledAnotherProgram) {
  fixture f;
  behaviour b;
  b.otherCompileAtSave = "other.st";  // someone else's compile starts just before ours is asked for
  runtime rt(b);
  auto r = f.upload(request(rt.URL()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "OpenPLC compiled another program (other.st) instead of this one; upload it again");
  EXPECT_EQ(r.error().As<openplcSteps>()->steps, (std::vector<std::string>{"logged in", "uploaded", "compiling"}));
  EXPECT_EQ(rt.compiled(), std::vector<std::string>{"other.st"});
}

TEST(OpenPLCUpload, CutsTheReturnedLogTo4000Bytes) {
  fixture f;
  behaviour b;
  const std::string log = std::string(5000, 'l') + "\nCompilation finished successfully\n";
  b.logs = {log};
  runtime rt(b);
  auto r = f.upload(request(rt.URL()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["log"], tail(log, 4000));
  EXPECT_EQ((*r)["log"].get<std::string>().size(), 4000u);
}

TEST(OpenPLCUpload, WaitsForTheCompilerWithinTheBoundedTimeLimit) {
  struct tc {
    int64_t timeout, seconds;
  };
  for (const tc& c : std::vector<tc>{{0, 10}, {-3, 10}, {25, 25}, {3600, 600}}) {
    SCOPED_TRACE(c.timeout);
    fixture f;
    f.s->openplcSecond = 1ms;
    behaviour b;
    b.logs = {"Compiling...\n"};
    b.endless = true;
    runtime rt(b);
    openplcReq req = request(rt.URL());
    req.TimeoutSec = c.timeout;
    const auto start = net::Clock::now();
    auto r = f.upload(req);
    const auto took = net::Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "OpenPLC took too long to compile the program");
    EXPECT_GE(took, c.seconds * 1ms);
    EXPECT_LT(took, c.seconds * 1ms + 3s);
  }
}

TEST(OpenPLCUpload, UnreachableRuntime) {
  fixture f;
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::kRefusedPort);
  auto r = f.upload(request(url));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot reach OpenPLC at " + url);

  behaviour b;
  b.silent = true;
  runtime rt(b);
  const auto start = net::Clock::now();
  r = f.upload(request(rt.URL()), openplcLimits{300ms, 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot reach OpenPLC at " + rt.URL());
  EXPECT_LT(net::Clock::now() - start, 5s);
  // A runtime that never answers costs one time limit: its login page is not asked for again,
  // nor is the login sent.
  EXPECT_EQ(rt.targets(), std::vector<std::string>{"GET /login"});
}

}  // namespace
}  // namespace server

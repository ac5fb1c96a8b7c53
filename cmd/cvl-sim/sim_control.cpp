/*
 * Serves a small HTTP interface on the device's own event loop. Listen checks the address, opens
 * the acceptor and posts the first accept; each accepted socket becomes a controlConn that reads
 * one request at a time, turns it into a ControlRequest, passes it to Control::Handle and writes
 * back the ControlAnswer. Connections stay alive through the shared_ptr held by their pending
 * handlers, so nothing else owns them. Handle checks a table request completely before it takes
 * the device lock, so a refused request changes nothing.
 */
#include "cmd/cvl-sim/sim_control.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/cvl-sim/sim_map.h"
#include "net/conn.h"
#include "net/ip.h"

namespace sim {

namespace {

using Json = nlohmann::json;

enum class Table { Coils, Discrete, Input, Holding };

struct Refusal {
  int status;
  std::string message;
};

// Dumps compact JSON with a final newline. Text that is not valid UTF-8, such as a path echoed in
// an error, is replaced instead of making dump throw.
ControlAnswer answer(int status, const Json& body) {
  return ControlAnswer{status, "", body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"};
}

ControlAnswer refuse(const Refusal& r) { return answer(r.status, Json{{"error", r.message}}); }

// Takes the whole text or nothing: "12x" fails because parsing stops before the end, and "-5"
// fails the sign test. The limit of 9 characters keeps results at 999999999 or less, so later sums
// and casts have room.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The value of `name` in a query ("count=4&x=1"), or nullopt.
std::optional<std::string> queryValue(const std::string& query, std::string_view name) {
  // No percent-decoding, and the first match wins. For "count=4&x=1" the first part is "count=4",
  // its '=' is at 5 and the value is "4". A name without '=' gives an empty string, which is not
  // the same as nullopt.
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + at, amp - at);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    at = amp + 1;
  }
  return std::nullopt;
}

// Starts after the leading slash, so "/units/1/holding/0" gives four parts. A trailing slash adds
// an empty part, which changes the count that Handle tests. The parts are views into `path`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Whether the Host header names this computer's loopback (any port).
bool loopbackHost(std::string_view host) {
  // "[::1]:5021" is cut to "::1" and "localhost:5021" to "localhost". An IPv6 address needs its
  // brackets: a bare "::1" is cut at its last colon to ":" and does not match. An empty host does
  // not match either.
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    h = h.substr(1, close - 1);
  } else if (const size_t colon = h.rfind(':'); colon != std::string::npos) {
    h = h.substr(0, colon);
  }
  return base::EqualFoldAscii(h, "localhost") || h == "127.0.0.1" || h == "::1";
}

// Handle compares the path with these names and also puts them in its messages, so changing one
// changes the accepted URL.
const char* tableName(Table t) {
  switch (t) {
    case Table::Coils: return "coils";
    case Table::Discrete: return "discrete";
    case Table::Input: return "input";
    case Table::Holding: return "holding";
  }
  return "";
}

const std::vector<modbus::Tables::Range>& holesOf(const modbus::Tables& t, Table table) {
  switch (table) {
    case Table::Coils: return t.MissingCoils;
    case Table::Discrete: return t.MissingDiscrete;
    case Table::Input: return t.MissingInput;
    case Table::Holding: return t.MissingHolding;
  }
  return t.MissingCoils;
}

}  // namespace

const char* ControlUsage() {
  return
    "\nThe control interface (-control 127.0.0.1:5021) takes and gives JSON:\n"
    "  GET /units/UNIT/TABLE/ADDR?count=N   N values from ADDR (TABLE: coils, discrete, input, holding)\n"
    "  PUT /units/UNIT/TABLE/ADDR           {\"values\":[...]} written from ADDR on\n"
    "  GET /counters                        requests by function, exceptions sent, faults applied\n"
    "  GET /log?last=N                      the last N exchanges, as -log prints them\n"
    "  PUT /faults                          new faults, as in a map ({\"delay\":200}; {} clears them)\n";
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kHeaderTime = std::chrono::seconds(5);  // a request must arrive whole within this
// A longer header ends the read with header_limit, which onRead answers with 431.
constexpr uint32_t kHeaderLimit = 16384;
// 1 MiB (1048576 bytes); a larger body is answered with 413.
constexpr uint64_t kBodyLimit = 1 << 20;

// One client connection: read a request (header and body within kHeaderTime), answer it,
// and go on while the client keeps the connection alive. A request the parser refuses gets
// a plain-text status line and the connection is closed.
class controlConn : public std::enable_shared_from_this<controlConn> {
 public:
  controlConn(tcp::socket sock, std::function<ControlAnswer(const ControlRequest&)> handle)
      : stream_(std::move(sock)), handle_(std::move(handle)) {}

  // Needs an object already owned by a shared_ptr, since readNext calls shared_from_this; the
  // constructor could not do this itself.
  void Start() { readNext(); }

 private:
  // A kept connection may sit idle as long as the client likes: the time limit of a later
  // request starts with its first byte.
  void waitNext() {
    // The last read may have taken the start of a pipelined request into buf_. Waiting on the
    // socket could then stall, because those bytes will not arrive again.
    if (buf_.size() > 0) return readNext();
    stream_.expires_never();
    // Waiting for readability takes no bytes from the socket, so readNext still sees the whole
    // request and starts its clock only now.
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->readNext();
    });
  }

  void readNext() {
    // A parser serves one message, so each request gets a new one. buf_ is kept, since it may
    // already hold the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Set once for header and body together: readBody does not renew it, so a client sending
    // slowly cannot stretch the limit.
    stream_.expires_after(kHeaderTime);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      // Errors and requests without a body go straight to onRead; only a body still to come takes
      // the way through readBody.
      if (ec || self->parser_->is_done()) return self->onRead(ec);
      self->readBody();
    });
  }

  // A client that waits for permission before sending its body gets it.
  void readBody() {
    // The common last step, called at once or after the interim answer. The caller has already
    // dealt with its own error code.
    auto rest = [self = shared_from_this()](error_code ec, size_t) {
      http::async_read(self->stream_, self->buf_, *self->parser_,
                       [self](error_code ec, size_t) { self->onRead(ec); });
      (void)ec;
    };
    const auto expect = parser_->get()[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) return rest(error_code{}, 0);
    // Static, because asio::buffer only points at the bytes and they must last until the write
    // ends.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), rest](error_code ec, size_t n) {
                        if (ec) return self->close();
                        rest(ec, n);
                      });
  }

  void onRead(error_code ec) {
    // The client has gone or ran out of time, so the connection closes without an answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec == http::error::header_limit) return plain(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return plain(http::status::payload_too_large);
    if (ec) return plain(http::status::bad_request);
    // The deadline was for the request's arrival; left in place it could cut off the answer.
    stream_.expires_never();
    const auto& msg = parser_->get();
    ControlRequest r;
    // The text form also keeps verbs that Beast does not know, so Handle can refuse them by name.
    r.method = std::string(msg.method_string());
    const std::string target(msg.target());
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // A missing Host header gives an empty string, which Handle refuses with 403.
    r.host = std::string(msg[http::field::host]);
    r.body = msg.body();
    ControlAnswer a;
    try {
      a = handle_(r);
    } catch (...) {
      // A handler that throws loses its connection, not the process.
      return close();
    }
    // The write refers to the response until it completes, so its handler shares ownership of it.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    if (!a.allow.empty()) res->set(http::field::allow, a.allow);
    res->keep_alive(msg.keep_alive());
    // An answer to HEAD carries no body; a client on a kept connection would take the extra bytes
    // for the start of the next answer.
    res->body() = msg.method() == http::verb::head ? std::string() : std::move(a.body);
    // Sets Content-Length from the body, so it must come after the body is filled in. A client on
    // a kept connection finds the end of the answer by it.
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->waitNext();
    });
  }

  // Answers a request that could not be parsed, for example with "400 Bad Request". Where the next
  // request would begin is unknown then, so the connection cannot be kept.
  void plain(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status)));
    res->prepare_payload();
    stream_.expires_after(kHeaderTime);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec) return self->close();
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Set once for the whole drain: when the half second is over, the pending read fails and its
      // handler closes.
      self->stream_.expires_after(std::chrono::milliseconds(500));
      self->drain(0);
    });
  }

  // After a refusal: what the client still sends is read and dropped for a moment (at most
  // 256 KiB), so that closing does not reset the connection before it has read the answer.
  void drain(size_t drained) {
    if (drained >= 256 * 1024) return close();
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), drained](error_code ec, size_t n) {
      if (ec) return self->close();
      self->drain(drained + n);
    });
  }

  // Errors are ignored because the peer may already have closed. The object itself goes when the
  // last handler holding it is done.
  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  // May hold bytes beyond the current request, so it must live as long as the connection.
  beast::flat_buffer buf_;
  std::array<uint8_t, 4096> scratch_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::function<ControlAnswer(const ControlRequest&)> handle_;
};

}  // namespace

struct Control::serving {
  // Declared before the acceptor, whose initializer uses it: members are initialized in
  // declaration order.
  asio::io_context& io;  // the device's loop
  tcp::acceptor acceptor{io};
};

Control::Control(modbus::Server& dev, TrafficRing& traffic, SetFaults setFaults)
    : dev_(dev), traffic_(traffic), setFaults_(std::move(setFaults)) {}

// Defined here, where `serving` is complete, as the unique_ptr needs to delete it.
Control::~Control() = default;

// srv_ is set only once the socket is listening, so a failed call leaves nothing behind and may be
// tried again.
base::Result<std::string> Control::Listen(const std::string& addr) {
  std::string host, port;
  if (!net::SplitHostPort(addr, &host, &port)) {
    return base::Err(fmt::format("-control {}: give a loopback address and port, like 127.0.0.1:5021", addr));
  }
  auto ip = net::IP::Parse(host);
  if (!ip || !ip->IsLoopback()) {
    return base::Err(fmt::format(
        "-control {}: the control interface listens on a loopback address only (127.0.0.1 or [::1]), since it has no "
        "password",
        addr));
  }
  // The length and digit tests come first so that stoul cannot throw: it sees at most 99999, and
  // the last test then refuses anything above 65535.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return base::Err(fmt::format("listen tcp address {}: invalid port", addr));
  }
  if (srv_) return base::Err("the control interface is already listening");
  error_code ec;
  const tcp::endpoint ep(asio::ip::make_address(ip->String(), ec), static_cast<uint16_t>(std::stoul(port)));
  if (ec) return base::Err(fmt::format("listen tcp address {}: not a numeric address and port", addr));
  std::unique_ptr<serving> s(new serving{dev_.Context()});
  // Reads the shared `ec`, so it must be called right after the step that failed.
  auto fail = [&](const char* call) {
    if (ec == asio::error::address_in_use) return base::Err(net::MakeOpError("listen", addr, call, EADDRINUSE));
    if (ec == asio::error::access_denied) return base::Err(net::MakeOpError("listen", addr, call, EACCES));
    return base::Err(fmt::format("listen tcp {}: {}: {}", addr, call, ec.message()));
  };
  if (s->acceptor.open(ep.protocol(), ec); ec) return fail("socket");
  if (s->acceptor.bind(ep, ec); ec) return fail("bind");
  if (s->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  const auto local = s->acceptor.local_endpoint(ec);
  // Read back from the socket because with port 0 the system picks the port, and the caller needs
  // the real one.
  std::string where = ec ? addr : net::JoinHostPort(local.address().to_string(), local.port());
  // Must come before the post below, since accept() works through srv_.
  srv_ = std::move(s);
  // The first accept starts on the loop: from then on the acceptor is the loop's alone.
  asio::post(srv_->io, [this] { accept(); });
  return where;
}

// Keeps one accept pending and starts the next from its handler. The handlers hold a plain `this`,
// so the Control must outlive the loop's work.
void Control::accept() {
  // The strand keeps the handlers of one connection from running at the same time.
  srv_->acceptor.async_accept(asio::make_strand(srv_->io), [this](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // The read begun by Start holds the only lasting reference to the new connection.
      std::make_shared<controlConn>(std::move(sock), [this](const ControlRequest& r) { return Handle(r); })->Start();
      return accept();
    }
    // Out of descriptors or a connection that gave up: try again in a moment.
    auto t = std::make_shared<asio::steady_timer>(srv_->io, std::chrono::milliseconds(10));
    // The handler holds the timer, which would otherwise be destroyed at once and cancel the wait.
    // The pause keeps a lasting error from spinning the loop.
    t->async_wait([this, t](error_code e) {
      if (!e) accept();
    });
  });
}

// Checks the host first, then the fixed paths, then the parts of a table path from left to right.
// The first failure returns, so the order decides which error a client sees.
ControlAnswer Control::Handle(const ControlRequest& r) {
  if (!loopbackHost(r.host)) {
    return refuse({403, "the control interface answers requests for 127.0.0.1 or localhost only"});
  }
  const auto parts = split(r.path);
  // nullopt when the method is one of `allowed`, else the refusal.
  auto methods = [&](std::string_view allowed) -> std::optional<ControlAnswer> {
    // Compares whole names: "GET, PUT" gives "GET" from 0 to 3, then "PUT" from 5 to 8. A method
    // such as "ET" therefore does not match.
    for (size_t at = 0; at < allowed.size();) {
      size_t end = allowed.find(", ", at);
      if (end == std::string_view::npos) end = allowed.size();
      if (allowed.substr(at, end - at) == r.method) return std::nullopt;
      at = end + 2;
    }
    ControlAnswer a = refuse({405, fmt::format("{} takes {} only", r.path, allowed)});
    a.allow = std::string(allowed);
    return a;
  };

  if (r.path == "/counters") {
    if (auto no = methods("GET")) return *no;
    Json byFn = Json::object();
    int64_t total = 0;
    // The index is the function code; codes without requests are left out. The total adds up the
    // same loaded values, so it equals the sum of the listed counts even while requests arrive.
    for (size_t fn = 0; fn < dev_.RequestsByFunction.size(); fn++) {
      const int64_t n = dev_.RequestsByFunction[fn].load(std::memory_order_relaxed);
      if (n == 0) continue;
      byFn[std::to_string(fn)] = n;
      total += n;
    }
    return answer(200,
                  Json{{"requests", total},
                       {"requests_by_function", byFn},
                       {"exceptions", dev_.ExceptionsSent.load()},
                       {"faults", dev_.FaultsApplied.load()}});
  }
  if (r.path == "/log") {
    if (auto no = methods("GET")) return *no;
    size_t last = 100;
    if (auto v = queryValue(r.query, "last")) {
      auto n = number(*v);
      if (!n || *n < 1) return refuse({400, fmt::format("last={} is not a whole number of 1 or more", *v)});
      last = static_cast<size_t>(*n);
    }
    return answer(200, Json{{"lines", traffic_.Last(last)}});
  }
  if (r.path == "/faults") {
    if (auto no = methods("PUT")) return *no;
    auto f = ParseFaults(r.body);
    if (!f) return refuse({400, f.error().message()});
    // Well-formed faults can still be refused here, when the callback says they do not apply to
    // this device.
    auto summary = setFaults_(*f);
    if (!summary) return refuse({400, summary.error().message()});
    return answer(200, Json{{"faults", *summary}});
  }
  if (parts.size() != 4 || parts[0] != "units") {
    return refuse({404, fmt::format("no such path {}: use /units/UNIT/TABLE/ADDR, /counters, /log or /faults",
                                       base::Quote(r.path))});
  }
  // Tested after the shape of the path, so an unknown path gets 404 rather than 405.
  if (auto no = methods("GET, PUT")) return *no;

  // /units/UNIT/TABLE/ADDR
  auto unitNo = number(parts[1]);
  if (!unitNo || *unitNo > 255) return refuse({404, fmt::format("unit {}: a unit id is 0..255", base::Quote(parts[1]))});
  const uint8_t unit = static_cast<uint8_t>(*unitNo);
  modbus::Tables* dev = dev_.TablesFor(unit);
  if (dev == nullptr) {
    // Lists the units that do answer, like "1, 5", or the device's own unit id when that list is
    // empty.
    std::string ids;
    for (const auto& [id, _] : dev_.Units) {
      if (dev_.TablesFor(id) != nullptr) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    if (ids.empty()) ids = std::to_string(dev_.Unit);
    return refuse({404, fmt::format("unit {} does not answer here (units that answer: {})", unit, ids)});
  }
  std::optional<Table> table;
  for (Table t : {Table::Coils, Table::Discrete, Table::Input, Table::Holding}) {
    if (parts[2] == tableName(t)) table = t;
  }
  if (!table) {
    return refuse({404, fmt::format("no table {}: use coils, discrete, input or holding", base::Quote(parts[2]))});
  }
  auto addr = number(parts[3]);
  if (!addr || *addr > 65535) {
    return refuse({404, fmt::format("address {}: an address is 0..65535", base::Quote(parts[3]))});
  }
  const bool bits = *table == Table::Coils || *table == Table::Discrete;
  const uint32_t a = static_cast<uint32_t>(*addr);
  const char* name = tableName(*table);

  // The values to write, checked whole before anything changes.
  std::vector<uint16_t> values;
  size_t count = 1;
  if (r.method == "PUT") {
    // With exceptions off, bad JSON comes back as a discarded value.
    Json doc = Json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return refuse({400, "the body must be a JSON object like {\"values\":[1,2]}"});
    }
    const Json* list = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      // Matches in any letter case; with several spellings present, the last in key order is used.
      if (base::EqualFoldAscii(it.key(), "values")) list = &*it;
    }
    if (list == nullptr || !list->is_array() || list->empty()) {
      return refuse({400, "the body must carry \"values\", a list of at least one value"});
    }
    for (const Json& v : *list) {
      if (bits) {
        if (v.is_boolean()) {
          values.push_back(v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) {
          values.push_back(static_cast<uint16_t>(v.get<int64_t>()));
        } else {
          return refuse({400, fmt::format("{}: a bit is 0, 1, true or false, not {}", name, v.dump())});
        }
      } else if (v.is_number_integer() && v.get<int64_t>() >= -32768 && v.get<int64_t>() <= 65535) {
        // A negative number is stored as its 16-bit two's complement: -1 becomes 65535 and -32768
        // becomes 32768.
        values.push_back(static_cast<uint16_t>(v.get<int64_t>()));
      } else {
        return refuse({400, fmt::format("{}: a register is a whole number -32768..65535, not {}", name, v.dump())});
      }
    }
    count = values.size();
  } else if (auto c = queryValue(r.query, "count")) {
    auto n = number(*c);
    if (!n || *n < 1) return refuse({400, fmt::format("count={} is not a whole number of 1 or more", *c)});
    count = static_cast<size_t>(*n);
  }
  // The sum is wider than 16 bits and cannot wrap: address 65535 with 2 values gives 65537 and is
  // refused. This also bounds a huge count before the loop below.
  if (a + count > modbus::kTableSize) {
    return refuse({400, fmt::format("{} {}: {} values do not fit below address 65536", name, a, count)});
  }
  for (const auto& h : holesOf(*dev, *table)) {
    // Both ranges include their ends, and one shared address refuses the whole request. With a
    // hole at 100..199, address 98 with count 2 ends at 99 and passes; count 3 ends at 100 and is
    // refused.
    if (a <= h.last && a + count - 1 >= h.first) {
      return refuse({404, fmt::format("{} {}..{} of unit {} are missing from the map", name, h.first, h.last, unit)});
    }
  }

  Json out = Json::array();
  // Held over the whole run, so others that take the lock see all of a write or none of it.
  dev_.Lock();
  for (size_t i = 0; i < count; i++) {
    const size_t at = a + i;
    switch (*table) {
      case Table::Coils:
        // `values` is empty exactly for a GET, since a PUT with an empty list was refused. What is
        // reported is read back from the table, so a PUT of true answers 1, and in a register
        // table -1 answers 65535.
        if (!values.empty()) dev->Coils[at] = static_cast<uint8_t>(values[i]);
        out.push_back(dev->Coils[at]);
        break;
      case Table::Discrete:
        if (!values.empty()) dev->Discrete[at] = static_cast<uint8_t>(values[i]);
        out.push_back(dev->Discrete[at]);
        break;
      case Table::Input:
        if (!values.empty()) dev->Input[at] = values[i];
        out.push_back(dev->Input[at]);
        break;
      case Table::Holding:
        if (!values.empty()) dev->Holding[at] = values[i];
        out.push_back(dev->Holding[at]);
        break;
    }
  }
  dev_.Unlock();
  return answer(200, Json{{"values", out}});
}

}  // namespace sim

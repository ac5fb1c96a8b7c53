#include "cmd/cvl-sim/sim_control.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/cvl-sim/sim_map.h"
#include "net/ip.h"

namespace sim {

namespace {

using Json = nlohmann::json;

enum class Table { Coils, Discrete, Input, Holding };

struct Refusal {
  int status;
  std::string message;
};

void answer(net::http::ResponseWriter& w, int status, const Json& body) {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void refuse(net::http::ResponseWriter& w, const Refusal& r) { answer(w, r.status, Json{{"error", r.message}}); }

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The value of `name` in a query ("count=4&x=1"), or nullopt.
std::optional<std::string> queryValue(const std::string& query, std::string_view name) {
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

Control::Control(modbus::Server& dev, TrafficRing& traffic, SetFaults setFaults)
    : dev_(dev), traffic_(traffic), setFaults_(std::move(setFaults)) {}

Control::~Control() {
  if (ln_) ln_->Close();
}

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
  auto l = net::Listener::Listen(addr);
  if (!l) return std::unexpected(l.error());
  ln_ = std::move(*l);
  net::http::ServerOptions opts;
  opts.body_limit = 1 << 20;
  http_ = std::make_unique<net::http::Server>(
      [this](net::http::ResponseWriter& w, const net::http::Request& r) { Handle(w, r); }, opts);
  std::string where = ln_->Addr();
  th_ = std::jthread([this] { (void)http_->Serve(*ln_); });
  return where;
}

void Control::Handle(net::http::ResponseWriter& w, const net::http::Request& r) {
  if (!loopbackHost(r.Header("Host"))) {
    return refuse(w, {403, "the control interface answers requests for 127.0.0.1 or localhost only"});
  }
  const auto parts = split(r.path);
  auto methods = [&](std::string_view allowed) -> bool {
    for (size_t at = 0; at < allowed.size();) {
      size_t end = allowed.find(", ", at);
      if (end == std::string_view::npos) end = allowed.size();
      if (allowed.substr(at, end - at) == r.method) return true;
      at = end + 2;
    }
    w.SetHeader("Allow", allowed);
    refuse(w, {405, fmt::format("{} takes {} only", r.path, allowed)});
    return false;
  };

  if (r.path == "/counters") {
    if (!methods("GET")) return;
    Json byFn = Json::object();
    int64_t total = 0;
    for (size_t fn = 0; fn < dev_.RequestsByFunction.size(); fn++) {
      const int64_t n = dev_.RequestsByFunction[fn].load(std::memory_order_relaxed);
      if (n == 0) continue;
      byFn[std::to_string(fn)] = n;
      total += n;
    }
    return answer(w, 200,
                  Json{{"requests", total},
                       {"requests_by_function", byFn},
                       {"exceptions", dev_.ExceptionsSent.load()},
                       {"faults", dev_.FaultsApplied.load()}});
  }
  if (r.path == "/log") {
    if (!methods("GET")) return;
    size_t last = 100;
    if (auto v = queryValue(r.query, "last")) {
      auto n = number(*v);
      if (!n || *n < 1) return refuse(w, {400, fmt::format("last={} is not a whole number of 1 or more", *v)});
      last = static_cast<size_t>(*n);
    }
    return answer(w, 200, Json{{"lines", traffic_.Last(last)}});
  }
  if (r.path == "/faults") {
    if (!methods("PUT")) return;
    auto f = ParseFaults(r.body);
    if (!f) return refuse(w, {400, f.error().message()});
    auto summary = setFaults_(*f);
    if (!summary) return refuse(w, {400, summary.error().message()});
    return answer(w, 200, Json{{"faults", *summary}});
  }
  if (parts.size() != 4 || parts[0] != "units") {
    return refuse(w, {404, fmt::format("no such path {}: use /units/UNIT/TABLE/ADDR, /counters, /log or /faults",
                                       base::Quote(r.path))});
  }
  if (!methods("GET, PUT")) return;

  // /units/UNIT/TABLE/ADDR
  auto unitNo = number(parts[1]);
  if (!unitNo || *unitNo > 255) return refuse(w, {404, fmt::format("unit {}: a unit id is 0..255", base::Quote(parts[1]))});
  const uint8_t unit = static_cast<uint8_t>(*unitNo);
  modbus::Tables* dev = dev_.TablesFor(unit);
  if (dev == nullptr) {
    std::string ids;
    for (const auto& [id, _] : dev_.Units) {
      if (dev_.TablesFor(id) != nullptr) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    if (ids.empty()) ids = std::to_string(dev_.Unit);
    return refuse(w, {404, fmt::format("unit {} does not answer here (units that answer: {})", unit, ids)});
  }
  std::optional<Table> table;
  for (Table t : {Table::Coils, Table::Discrete, Table::Input, Table::Holding}) {
    if (parts[2] == tableName(t)) table = t;
  }
  if (!table) {
    return refuse(w, {404, fmt::format("no table {}: use coils, discrete, input or holding", base::Quote(parts[2]))});
  }
  auto addr = number(parts[3]);
  if (!addr || *addr > 65535) {
    return refuse(w, {404, fmt::format("address {}: an address is 0..65535", base::Quote(parts[3]))});
  }
  const bool bits = *table == Table::Coils || *table == Table::Discrete;
  const uint32_t a = static_cast<uint32_t>(*addr);
  const char* name = tableName(*table);

  // The values to write, checked whole before anything changes.
  std::vector<uint16_t> values;
  size_t count = 1;
  if (r.method == "PUT") {
    Json doc = Json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return refuse(w, {400, "the body must be a JSON object like {\"values\":[1,2]}"});
    }
    const Json* list = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (base::EqualFoldAscii(it.key(), "values")) list = &*it;
    }
    if (list == nullptr || !list->is_array() || list->empty()) {
      return refuse(w, {400, "the body must carry \"values\", a list of at least one value"});
    }
    for (const Json& v : *list) {
      if (bits) {
        if (v.is_boolean()) {
          values.push_back(v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) {
          values.push_back(static_cast<uint16_t>(v.get<int64_t>()));
        } else {
          return refuse(w, {400, fmt::format("{}: a bit is 0, 1, true or false, not {}", name, v.dump())});
        }
      } else if (v.is_number_integer() && v.get<int64_t>() >= -32768 && v.get<int64_t>() <= 65535) {
        values.push_back(static_cast<uint16_t>(v.get<int64_t>()));
      } else {
        return refuse(w, {400, fmt::format("{}: a register is a whole number -32768..65535, not {}", name, v.dump())});
      }
    }
    count = values.size();
  } else if (auto c = queryValue(r.query, "count")) {
    auto n = number(*c);
    if (!n || *n < 1) return refuse(w, {400, fmt::format("count={} is not a whole number of 1 or more", *c)});
    count = static_cast<size_t>(*n);
  }
  if (a + count > modbus::kTableSize) {
    return refuse(w, {400, fmt::format("{} {}: {} values do not fit below address 65536", name, a, count)});
  }
  for (const auto& h : holesOf(*dev, *table)) {
    if (a <= h.last && a + count - 1 >= h.first) {
      return refuse(w, {404, fmt::format("{} {}..{} of unit {} are missing from the map", name, h.first, h.last, unit)});
    }
  }

  Json out = Json::array();
  dev_.Lock();
  for (size_t i = 0; i < count; i++) {
    const size_t at = a + i;
    switch (*table) {
      case Table::Coils:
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
  answer(w, 200, Json{{"values", out}});
}

}  // namespace sim

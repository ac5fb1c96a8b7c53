// The device groups of watched values: when watches are due, plan, read block by block, split
// what the device refuses, and hand each watch its part.

#include "server/watch/watch.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "modbus/pdu.h"
#include "modbus/tcp.h"
#include "server/json/json.h"
#include "server/server.h"

namespace server::watch {

namespace asio = boost::asio;

namespace {

// Where a watch reads, as the key of its device group.
std::string deviceKey(const Params& s) {
  if (s.serial.empty()) {
    return (s.framing == modbus::Framing::RTU ? "rtu-over-tcp " : "tcp ") + s.addr + " " + std::to_string(s.unit);
  }
  return "rtu " + s.serial + " " + std::to_string(s.baud) + " " + s.parity + " " + std::to_string(s.unit);
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string valuesText(uint64_t id, uint8_t fn, std::span<const uint16_t> values, int64_t at) {
  std::string out;
  out.reserve(64 + values.size() * 6);
  out += "{\"event\":\"values\",\"watch\":";
  out += std::to_string(id);
  out += (fn == 1 || fn == 2) ? ",\"bits\":[" : ",\"regs\":[";
  char num[8];
  for (size_t i = 0; i < values.size(); i++) {
    if (i != 0) out += ',';
    out.append(num, std::to_chars(num, num + sizeof num, static_cast<unsigned>(values[i])).ptr);
  }
  out += "],\"at\":";
  out += std::to_string(at);
  out += '}';
  return out;
}

std::string staleText(uint64_t id, const base::Error& e) {
  const bool refused = e.As<modbus::Exception>() != nullptr;
  std::string out = "{\"event\":\"stale\",\"watch\":";
  out += std::to_string(id);
  out += refused ? ",\"code\":\"exception\",\"error\":" : ",\"code\":\"io\",\"error\":";
  out += json::Quote(e.message());
  out += '}';
  return out;
}

}  // namespace

struct Hub::group : std::enable_shared_from_this<group> {
  struct entry {
    Range range;
    net::Duration every{};
    net::Duration timeout{};
    int retries = 0;
    Sink sink;
    net::TimePoint next{};
    bool have = false;   // values have been handed on since the start or the last stale
    bool stale = false;  // the last reading failed and that was told
    std::vector<uint16_t> last;
  };
  // One read of the cycle; `split` >= 0 when it is part `part` of a refused block.
  struct job {
    Block block;
    int split = -1;
    size_t part = 0;
  };
  struct splitState {
    Block failed;
    std::vector<Block> parts;
    std::vector<bool> ok;
    size_t left = 0;
    bool learn = true;  // false once a part failed for another reason than an exception
  };

  group(Server& s, const Params& where, Gaps g, net::Duration t)
      : srv(s), at(where), strand(asio::make_strand(s.loop->Executor())), timer(strand), gaps(g), together(t) {}

  Server& srv;
  const Params at;  // the device: addr or serial (with baud and parity), and unit
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> closed{false};
  const Gaps gaps;
  const net::Duration together;

  // ---- on the strand only ----
  std::map<uint64_t, entry> watches;
  Memory mem;
  bool busy = false;  // a cycle of reads is under way
  std::vector<Range> due;
  std::vector<uint64_t> dueIds;
  std::deque<job> jobs;
  std::vector<splitState> splits;
  // The next beat of each interval: watches of one interval are read on the same beat, so that
  // a watch started later joins the reads of those already there after its first reading.
  std::map<net::Duration, net::TimePoint> beats;

  void add(uint64_t id, entry e) {
    if (closed.load()) return;
    e.next = net::Clock::now();
    watches.emplace(id, std::move(e));
    schedule();
  }
  void remove(uint64_t id) {
    watches.erase(id);
    // Intervals nobody watches any more are forgotten.
    std::erase_if(beats, [&](const auto& b) {
      return std::none_of(watches.begin(), watches.end(), [&](const auto& w) { return w.second.every == b.first; });
    });
  }
  void close() {
    closed.store(true);
    timer.cancel();
    watches.clear();
    jobs.clear();
  }

  // Runs a cycle when a watch is due, or sets the timer for the first that will be.
  void schedule() {
    if (busy || closed.load() || watches.empty()) return;
    net::TimePoint first = net::TimePoint::max();
    for (const auto& [id, e] : watches) first = std::min(first, e.next);
    if (first <= net::Clock::now()) return cycle();
    timer.expires_at(first);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->schedule();
    });
  }

  void cycle() {
    const net::TimePoint now = net::Clock::now();
    due.clear();
    dueIds.clear();
    splits.clear();
    for (auto& [id, e] : watches) {
      if (e.next > now + together) continue;
      due.push_back(e.range);
      dueIds.push_back(id);
      net::TimePoint& beat = beats[e.every];
      if (beat <= now) {
        beat = e.next + e.every;
        if (beat <= now) beat = now + e.every;  // fell behind: no burst to catch up
      }
      e.next = beat;
    }
    for (Block& b : Plan(due, mem, gaps)) jobs.push_back(job{std::move(b)});
    busy = true;
    runNext();
  }

  // One read at a time: a page's own request to the device waits behind one read at most.
  void runNext() {
    if (closed.load()) return;
    if (jobs.empty()) {
      busy = false;
      return schedule();
    }
    job j = std::move(jobs.front());
    jobs.pop_front();
    net::Duration timeout{};
    int retries = 0;
    for (size_t i : j.block.wants) {
      const entry* e = find(dueIds[i]);
      if (e == nullptr) continue;
      timeout = std::max(timeout, e->timeout);
      retries = std::max(retries, e->retries);
    }
    if (timeout == net::Duration{}) return runNext();  // every watch of this read has gone
    const modbus::Request req{j.block.read.fn, j.block.read.addr, j.block.read.count, {}};
    auto back = [self = shared_from_this(), j = std::move(j)](base::Result<modbus::Response> r) mutable {
      auto& s = self->strand;
      asio::post(s, [self = std::move(self), j = std::move(j), r = std::move(r)]() mutable { self->done(j, r); });
    };
    if (at.serial.empty()) {
      srv.pool->Get(at.addr, at.framing)->Submit(at.unit, req, timeout, retries, std::move(back), &closed);
      return;
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    srv.loop->Block([self = shared_from_this(), req, ms, retries, back = std::move(back)]() mutable {
      if (self->closed.load()) return back(base::Err("the watch has ended"));
      back(self->srv.modbusSerial(self->at.serial, self->at.baud, self->at.parity, self->at.unit, req, ms, retries));
    });
  }

  entry* find(uint64_t id) {
    auto it = watches.find(id);
    return it == watches.end() ? nullptr : &it->second;
  }

  void done(const job& j, const base::Result<modbus::Response>& r) {
    if (closed.load()) return;
    const Block& b = j.block;
    if (r) {
      std::vector<uint16_t> values;
      if (r->Regs) values = *r->Regs;
      if (r->Bits) values.assign(r->Bits->begin(), r->Bits->end());
      const int64_t now = wallMs();
      for (size_t i : b.wants) {
        const Range& w = due[i];
        const size_t from = w.addr - b.read.addr;
        if (from + w.count > values.size()) continue;  // cannot happen: the answer has the block's count
        feed(dueIds[i], w.fn, std::span<const uint16_t>(values).subspan(from, w.count), now);
      }
      if (mem.alone.contains(b.read)) Recovered(mem, b.read);
      if (j.split >= 0) splits[j.split].ok[j.part] = true;
    } else {
      const bool refused = r.error().As<modbus::Exception>() != nullptr;
      std::vector<Block> parts;
      if (refused && j.split < 0) parts = Split(b, due);
      if (parts.size() > 1) {
        // A refused merged block: each range again on its own, so that only the one the device
        // really refuses goes stale; what the parts show is remembered.
        const int k = static_cast<int>(splits.size());
        splits.push_back(splitState{b, parts, std::vector<bool>(parts.size(), false), parts.size(), true});
        for (size_t p = parts.size(); p-- > 0;) jobs.push_front(job{parts[p], k, p});
        return runNext();
      }
      for (size_t i : b.wants) staleFor(dueIds[i], r.error());
      if (j.split >= 0 && !refused) splits[j.split].learn = false;
    }
    if (j.split >= 0) {
      splitState& s = splits[j.split];
      if (--s.left == 0 && s.learn) Learn(mem, s.failed, s.parts, s.ok);
    }
    runNext();
  }

  void feed(uint64_t id, uint8_t fn, std::span<const uint16_t> values, int64_t now) {
    entry* e = find(id);
    if (e == nullptr) return;
    if (e->have && !e->stale && std::equal(values.begin(), values.end(), e->last.begin(), e->last.end())) return;
    e->have = true;
    e->stale = false;
    e->last.assign(values.begin(), values.end());
    e->sink(id, valuesText(id, fn, values, now));
  }

  void staleFor(uint64_t id, const base::Error& err) {
    entry* e = find(id);
    if (e == nullptr || e->stale) return;
    e->stale = true;
    e->sink(id, staleText(id, err));
  }
};

Hub::Hub(Server& srv) : srv_(srv) {}

Hub::~Hub() { CloseAll(); }

uint64_t Hub::Add(const Params& params, Sink sink) {
  std::shared_ptr<group> g;
  uint64_t id = 0;
  {
    std::scoped_lock lock(mu_);
    auto& slot = groups_[deviceKey(params)];
    if (!slot) slot = std::make_shared<group>(srv_, params, gaps, together);
    g = slot;
    id = ++nextId_;
    byWatch_[id] = g;
    counts_[g.get()]++;
  }
  group::entry e;
  e.range = params.range;
  e.every = params.every;
  e.timeout = params.timeout;
  e.retries = params.retries;
  e.sink = std::move(sink);
  asio::post(g->strand, [g, id, e = std::move(e)]() mutable { g->add(id, std::move(e)); });
  return id;
}

void Hub::Remove(uint64_t id) {
  std::shared_ptr<group> g;
  bool last = false;
  {
    std::scoped_lock lock(mu_);
    auto it = byWatch_.find(id);
    if (it == byWatch_.end()) return;
    g = it->second;
    byWatch_.erase(it);
    if (--counts_[g.get()] == 0) {
      counts_.erase(g.get());
      groups_.erase(deviceKey(g->at));
      last = true;
    }
  }
  asio::post(g->strand, [g, id, last] {
    g->remove(id);
    if (last) g->close();
  });
}

void Hub::CloseAll() {
  std::map<std::string, std::shared_ptr<group>> all;
  {
    std::scoped_lock lock(mu_);
    all.swap(groups_);
    byWatch_.clear();
    counts_.clear();
  }
  for (auto& [key, g] : all) {
    g->closed.store(true);
    asio::post(g->strand, [g] { g->close(); });
  }
}

size_t Hub::Devices() {
  std::scoped_lock lock(mu_);
  return groups_.size();
}

}  // namespace server::watch

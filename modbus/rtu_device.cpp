#include "modbus/rtu_device.h"

#include <array>
#include <thread>

namespace modbus {

namespace {

constexpr size_t kMaxFrame = 256;

// The whole request's length from its first bytes, 0 while that cannot be told (yet).
size_t requestLength(const Bytes& held) {
  if (held.size() < 2) return 0;
  switch (held[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
      return 8;  // address, function, two 16-bit fields, CRC
    case 15: case 16:
      return held.size() >= 7 ? 9u + held[6] : 0;  // ... byte count, data, CRC
    case 22:
      return 10;  // address, function, address, AND mask, OR mask, CRC
    case 23:
      return held.size() >= 11 ? 13u + held[10] : 0;  // ... read and write ranges, byte count, data, CRC
    case 43:
      return 7;  // address, 0x2B, MEI type, read code, object id, CRC
    case 7: case 11: case 12: case 17:
      return 4;  // address, function, CRC
    default:
      return 0;  // unknown: the quiet line ends it
  }
}

bool crcOK(std::span<const uint8_t> f) {
  if (f.size() < 4) return false;
  const uint16_t crc = CRC16(f.first(f.size() - 2));
  return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

// The functions a broadcast may carry: writes that answer nothing but the echo.
bool isWrite(uint8_t fn) { return fn == 5 || fn == 6 || fn == 15 || fn == 16 || fn == 22; }

// Waits `d` unless a stop comes first; false then.
bool sleepUnlessStopped(std::stop_token stop, net::Duration d) {
  const auto until = net::Clock::now() + d;
  while (!stop.stop_requested()) {
    const auto left = until - net::Clock::now();
    if (left <= net::Duration::zero()) return true;
    std::this_thread::sleep_for(std::min<net::Duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

}  // namespace

net::Duration FrameGap(int baud) {
  if (baud <= 0 || baud > 19200) return std::chrono::microseconds(1750);
  return std::chrono::microseconds(38'500'000 / baud);
}

base::Result<> ServeRTU(Server& dev, SerialPort& line, int baud, std::stop_token stop, std::string_view port) {
  // A pty delivers bytes in bursts whatever the speed: never end a frame sooner than 2 ms.
  const net::Duration gap = std::max<net::Duration>(FrameGap(baud), std::chrono::milliseconds(2));
  std::array<uint8_t, 300> buf;
  uint8_t ans[Server::kMaxAnswer + 3];
  Bytes held;

  auto answer = [&](std::span<const uint8_t> frame) -> base::Result<> {
    if (!crcOK(frame)) return {};
    const uint8_t unit = frame[0];
    const std::span<const uint8_t> pdu = frame.subspan(1, frame.size() - 3);
    const auto started = net::Clock::now();
    auto note = [&](size_t sent) {
      if (dev.Traffic) {
        dev.Traffic(Server::Exchange{"rtu", port, unit, pdu[0], frame, std::span<const uint8_t>(ans, sent),
                                     net::Clock::now() - started});
      }
    };
    if (unit == 0) {
      if (!isWrite(pdu[0])) return {};
      dev.CountRequest(pdu[0]);
      if (dev.Units.empty()) {
        // One device, whatever unit id it answers to: a broadcast is for it too.
        dev.HandleInto(dev, pdu, ans + 1);
      } else {
        for (auto& [id, t] : dev.Units) {
          if (dev.Unit == 0 || dev.Unit == id) dev.HandleInto(*t, pdu, ans + 1);
        }
      }
      note(0);
      return {};
    }
    Tables* t = dev.TablesFor(unit);
    if (t == nullptr) return {};
    dev.CountRequest(pdu[0]);
    size_t alen;
    bool garble = false;
    if (const std::shared_ptr<FaultInjector> faults = dev.Faults.load()) {
      const FaultPlan plan = faults->Plan(unit, pdu);
      dev.CountPlan(plan);
      if (plan.drop) {
        note(0);
        return {};
      }
      if (plan.delay > net::Duration::zero() && !sleepUnlessStopped(stop, plan.delay)) return {};
      if (plan.exception) {
        ans[1] = static_cast<uint8_t>(pdu[0] | 0x80);
        ans[2] = *plan.exception;
        alen = 2;
      } else {
        alen = dev.HandleInto(*t, pdu, ans + 1);
      }
      garble = plan.garble;
    } else {
      alen = dev.HandleInto(*t, pdu, ans + 1);
    }
    if (ans[1] & 0x80) dev.ExceptionsSent.fetch_add(1, std::memory_order_relaxed);
    ans[0] = unit;
    uint16_t crc = CRC16(std::span<const uint8_t>(ans, alen + 1));
    if (garble) crc = static_cast<uint16_t>(crc ^ 0xFFFF);
    ans[alen + 1] = static_cast<uint8_t>(crc & 0xFF);
    ans[alen + 2] = static_cast<uint8_t>(crc >> 8);
    auto w = line.Write(std::span<const uint8_t>(ans, alen + 3));
    if (!w) return std::unexpected(w.error());
    note(alen + 3);
    return {};
  };

  while (!stop.stop_requested()) {
    (void)line.SetReadTimeout(held.empty() ? net::Duration(std::chrono::milliseconds(100)) : gap);
    auto n = line.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // The line went quiet: whatever is held is one frame.
      if (!held.empty()) {
        if (auto r = answer(held); !r) return r;
        held.clear();
      }
      continue;
    }
    held.insert(held.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Whole requests as soon as their length is there (a client that waits for nothing
    // after its request gets its answer without the gap).
    for (size_t len = requestLength(held); len != 0 && held.size() >= len; len = requestLength(held)) {
      const Bytes frame(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(len));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(len));
      if (!crcOK(frame)) {
        held.clear();  // out of step with the line: start afresh at the next quiet spell
        break;
      }
      if (auto r = answer(frame); !r) return r;
    }
    if (held.size() > kMaxFrame) held.clear();  // noise, not a frame
  }
  return {};
}

// ---- RTU over TCP ----

namespace {

// A TCP connection seen as a serial line: reads wait until their time-out, and what the
// client sends before a request is simply part of the line's traffic.
class connLine : public SerialPort {
 public:
  explicit connLine(net::Conn& c) : c_(c) {}
  base::Result<> Close() override {
    c_.Close();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    c_.SetReadDeadline(net::Clock::now() + timeout_);
    auto n = c_.Read(buf);
    if (!n && n.error().Is(net::ErrTimeout)) return size_t{0};
    return n;
  }
  base::Result<> ResetInputBuffer() override { return {}; }
  base::Result<> SetReadTimeout(net::Duration d) override {
    timeout_ = d;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    c_.SetWriteDeadline(net::Clock::now() + std::chrono::seconds(10));
    auto w = c_.Write(data);
    if (!w) return std::unexpected(w.error());
    return data.size();
  }

 private:
  net::Conn& c_;
  net::Duration timeout_ = std::chrono::milliseconds(100);
};

}  // namespace

struct RTUOverTCPServer::conn {
  std::unique_ptr<net::Conn> c;
  std::jthread th;
  std::atomic<bool> ended{false};
};

RTUOverTCPServer::RTUOverTCPServer(Server& dev) : dev_(dev) {}

RTUOverTCPServer::~RTUOverTCPServer() { Close(); }

base::Result<std::string> RTUOverTCPServer::Listen(std::string_view addr) {
  if (ln_) return base::Err("the server is already listening");
  auto ln = net::Listener::Listen(addr);
  if (!ln) return std::unexpected(ln.error());
  ln_ = std::move(*ln);
  std::string where = ln_->Addr();
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  return where;
}

void RTUOverTCPServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto c = ln_->Accept();
    if (!c) return;  // closed
    std::scoped_lock lock(mu_);
    // Connections that have ended give their place back.
    conns_.remove_if([](const std::shared_ptr<conn>& k) { return k->ended.load(); });
    if (conns_.size() >= kMaxConns) continue;  // closed as it goes
    auto k = std::make_shared<conn>();
    k->c = std::move(*c);
    (void)k->c->SetNoDelay(true);
    conn* raw = k.get();
    k->th = std::jthread([this, raw](std::stop_token st) {
      connLine line(*raw->c);
      (void)ServeRTU(dev_, line, 115200, st, raw->c->RemoteAddr());
      raw->c->Close();
      raw->ended = true;
    });
    conns_.push_back(std::move(k));
  }
}

void RTUOverTCPServer::Close() {
  if (ln_) ln_->Close();
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  std::list<std::shared_ptr<conn>> conns;
  {
    std::scoped_lock lock(mu_);
    conns.swap(conns_);
  }
  for (auto& k : conns) {
    k->th.request_stop();
    k->c->Close();
  }
  for (auto& k : conns) {
    if (k->th.joinable()) k->th.join();
  }
}

}  // namespace modbus

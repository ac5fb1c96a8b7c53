// The network scan: Server::scan, the probe of one address and this computer's own networks.

#include "server/scan/scan.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "modbus/pdu.h"
#include "modbus/rtu.h"
#include "net/interfaces.h"
#include "net/loop.h"
#include "server/access/security.h"

namespace server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr net::Duration kDefaultProbeLimit = std::chrono::milliseconds(300);
constexpr net::Duration kMaxProbeLimit = std::chrono::seconds(2);
constexpr net::Duration kMinExchangeDeadline = std::chrono::milliseconds(500);

constexpr std::array<uint8_t, 4> kIdentify = {0x2B, 0x0E, 0x01, 0x00};
constexpr std::array<uint8_t, 5> kReadOne = {0x03, 0x00, 0x00, 0x00, 0x01};

// The probe of one address as a state machine on the scan's strand: connect (bounded by
// `limit`), ask for the basic device identification (bounded by the exchange deadline) and,
// when that goes unanswered, connect again and read one holding register. Every step runs
// under one timer that closes the socket when it fires, so the step's own handler then ends
// it with an error. The socket is closed before `done` is called.
class prober : public std::enable_shared_from_this<prober> {
 public:
  using Done = std::function<void(std::optional<Device>)>;

  prober(asio::strand<asio::any_io_executor> strand, tcp::endpoint ep, uint8_t unit, net::Duration limit,
         modbus::Framing framing, Done done)
      : strand_(strand), sock_(strand), timer_(strand), ep_(ep), unit_(unit), limit_(limit), framing_(framing),
        done_(std::move(done)) {}

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->connect(false); });
  }

 private:
  // The second connection follows an identification that went unanswered.
  void connect(bool second) {
    second_ = second;
    error_code ec;
    sock_.open(ep_.protocol(), ec);
    if (ec) return connected(ec);
    arm(limit_);
    sock_.async_connect(ep_, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
      self->connected(ec);
    }));
  }

  void connected(error_code ec) {
    disarm();
    if (ec) {
      closeSocket();
      // Not listed when the first connection cannot be opened; listed without Modbus when
      // only the second cannot.
      if (!second_) return finish(std::nullopt);
      return finish(std::move(dev_));
    }
    dev_.emplace();  // answered a connect: the address is listed
    if (!second_) return exchange(1, kIdentify);
    exchange(2, kReadOne);
  }

  // One request on the open connection: the MBAP frame out, the answer's PDU back. The
  // answer's transaction id, unit and function are not looked at, so an exception answer
  // counts as an answer.
  void exchange(uint16_t tid, std::span<const uint8_t> pdu) {
    if (framing_ == modbus::Framing::RTU) return exchangeRTU(pdu);
    const size_t n = 7 + pdu.size();
    const uint16_t len = static_cast<uint16_t>(pdu.size() + 1);
    frame_[0] = static_cast<uint8_t>(tid >> 8);
    frame_[1] = static_cast<uint8_t>(tid);
    frame_[2] = 0;
    frame_[3] = 0;
    frame_[4] = static_cast<uint8_t>(len >> 8);
    frame_[5] = static_cast<uint8_t>(len);
    frame_[6] = unit_;
    std::copy(pdu.begin(), pdu.end(), frame_.begin() + 7);
    arm(std::max<net::Duration>(2 * limit_, kMinExchangeDeadline));
    asio::async_write(sock_, asio::buffer(frame_.data(), n),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->answered(false);
                        self->readHeader();
                      }));
  }

  // The same as an RTU frame (unit, PDU, CRC); the answer counts when its length, told by its
  // function code, has arrived with a good checksum.
  void exchangeRTU(std::span<const uint8_t> pdu) {
    frame_[0] = unit_;
    std::copy(pdu.begin(), pdu.end(), frame_.begin() + 1);
    const uint16_t crc = modbus::CRC16(std::span<const uint8_t>(frame_.data(), pdu.size() + 1));
    frame_[pdu.size() + 1] = static_cast<uint8_t>(crc & 0xFF);
    frame_[pdu.size() + 2] = static_cast<uint8_t>(crc >> 8);
    arm(std::max<net::Duration>(2 * limit_, kMinExchangeDeadline));
    rlen_ = 0;
    asio::async_write(sock_, asio::buffer(frame_.data(), pdu.size() + 3),
                      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->answered(false);
                        self->readRTU();
                      }));
  }

  void readRTU() {
    sock_.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t n) {
                            if (ec) return self->answered(false);
                            self->rlen_ += n;
                            const size_t want = modbus::RTUAnswerLen(self->rbuf_.data(), self->rlen_);
                            if (want > 256 || self->rlen_ >= self->rbuf_.size()) return self->answered(false);
                            if (want == 0 || self->rlen_ < want) return self->readRTU();
                            if (!modbus::RTUCheckOK(self->rbuf_.data(), want)) return self->answered(false);
                            self->answer_.assign(self->rbuf_.begin() + 1, self->rbuf_.begin() + want - 2);
                            self->answered(true);
                          }));
  }

  void readHeader() {
    asio::async_read(sock_, asio::buffer(hdr_),
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->answered(false);
                       const unsigned proto = (unsigned{self->hdr_[2]} << 8) | self->hdr_[3];
                       const unsigned alen = (unsigned{self->hdr_[4]} << 8) | self->hdr_[5];
                       if (proto != 0 || alen < 2 || alen > 260) return self->answered(false);
                       self->answer_.resize(alen - 1);
                       self->readBody();
                     }));
  }

  void readBody() {
    asio::async_read(sock_, asio::buffer(answer_),
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t) {
                       self->answered(!ec);
                     }));
  }

  void answered(bool ok) {
    disarm();
    closeSocket();
    if (second_) {
      dev_->Modbus = ok;
      return finish(std::move(dev_));
    }
    if (!ok) return connect(true);
    dev_->Modbus = true;
    if (auto id = modbus::DecodeDeviceID(answer_)) {
      dev_->Vendor = std::move(id->Vendor);
      dev_->Product = std::move(id->Product);
      dev_->Revision = std::move(id->Revision);
    }
    finish(std::move(dev_));
  }

  // Bounds the current step: when `d` passes first, the socket is closed under it.
  void arm(net::Duration d) {
    const uint64_t step = ++step_;
    timer_.expires_after(d);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), step](error_code ec) {
      if (ec || step != self->step_) return;
      self->closeSocket();
    }));
  }
  void disarm() {
    ++step_;
    timer_.cancel();
  }

  void closeSocket() {
    error_code ignored;
    sock_.close(ignored);
  }

  void finish(std::optional<Device> d) {
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(d));
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  const tcp::endpoint ep_;
  const uint8_t unit_;
  const net::Duration limit_;
  const modbus::Framing framing_;
  Done done_;
  // The rest is the strand's.
  bool second_ = false;
  uint64_t step_ = 0;
  std::optional<Device> dev_;
  std::array<uint8_t, 7 + 8> frame_{};
  std::array<uint8_t, 7> hdr_{};
  std::array<uint8_t, 300> rbuf_{};  // an RTU answer as it arrives
  size_t rlen_ = 0;
  modbus::Bytes answer_;
};

// The probes of one scan: takes the addresses in collection order, at most kScanMaxProbes in
// flight at once, and hands every device found (with its address) to `done` once the last
// probe has ended. Everything runs on its strand.
class scanRun : public std::enable_shared_from_this<scanRun> {
 public:
  using Found = std::vector<std::pair<uint32_t, Device>>;

  scanRun(asio::any_io_executor ex, std::vector<uint32_t> addrs, uint16_t port, uint8_t unit, net::Duration limit,
          modbus::Framing framing, std::function<void(Found)> done)
      : strand_(asio::make_strand(ex)), addrs_(std::move(addrs)), port_(port), unit_(unit), limit_(limit),
        framing_(framing), done_(std::move(done)) {}

  void Start() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->addrs_.empty()) return self->finish();
      while (self->inFlight_ < kScanMaxProbes && self->next_ < self->addrs_.size()) self->launch();
    });
  }

 private:
  void launch() {
    const uint32_t a = addrs_[next_++];
    inFlight_++;
    const tcp::endpoint ep(asio::ip::address_v4(a), port_);
    auto p = std::make_shared<prober>(strand_, ep, unit_, limit_, framing_, [self = shared_from_this(), a](std::optional<Device> d) {
      self->probed(a, std::move(d));
    });
    p->Start();
  }

  void probed(uint32_t a, std::optional<Device> d) {
    inFlight_--;
    if (d) {
      d->IP = net::IP::V4(a).String();
      d->Port = port_;
      found_.emplace_back(a, std::move(*d));
    }
    if (next_ < addrs_.size()) return launch();
    if (inFlight_ == 0) finish();
  }

  void finish() {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(found_));
  }

  asio::strand<asio::any_io_executor> strand_;
  const std::vector<uint32_t> addrs_;
  const uint16_t port_;
  const uint8_t unit_;
  const net::Duration limit_;
  const modbus::Framing framing_;
  std::function<void(Found)> done_;
  // The strand's.
  size_t next_ = 0;
  int inFlight_ = 0;
  Found found_;
};

// The longest a scan of `n` addresses can take when every probe takes its full time: the
// connect, the identification, the second connect and the register read.
net::Duration scanBound(size_t n, net::Duration limit) {
  const net::Duration exchange = std::max<net::Duration>(2 * limit, kMinExchangeDeadline);
  const size_t rounds = (n + kScanMaxProbes - 1) / kScanMaxProbes;
  return static_cast<int64_t>(rounds) * 2 * (limit + exchange) + std::chrono::seconds(5);
}

}  // namespace

std::optional<Device> probe(const std::string& addr, uint8_t unit, net::Duration limit, modbus::Framing framing) {
  std::string host, port;
  if (!net::SplitHostPort(addr, &host, &port)) return std::nullopt;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return std::nullopt;
  }
  asio::io_context io;
  std::optional<Device> out;
  auto p = std::make_shared<prober>(asio::make_strand(io.get_executor()),
                                    tcp::endpoint(ip, static_cast<uint16_t>(std::stoul(port))), unit, limit, framing,
                                    [&out](std::optional<Device> d) { out = std::move(d); });
  p->Start();
  p.reset();
  io.run();
  return out;
}

std::vector<InterfaceAddr> osInterfaces() {
  std::vector<InterfaceAddr> out;
  for (net::InterfaceAddr& a : net::InterfaceAddrs()) {
    out.push_back(InterfaceAddr{std::move(a.name), a.up, a.loopback, std::move(a.ip), a.hasMask});
  }
  return out;
}

std::vector<net::Prefix> localPrefixes(const std::vector<InterfaceAddr>& addrs) {
  static const net::Prefix kLinkLocal(net::IP::V4(169, 254, 0, 0), 16);
  std::vector<net::Prefix> out;
  for (const InterfaceAddr& a : addrs) {
    if (!a.up || a.loopback || !a.hasMask) continue;
    net::IP ip = a.ip.Unmap();
    if (!ip.is4() || !IsPrivate(ip) || kLinkLocal.Contains(ip)) continue;
    net::Prefix p(net::IP::V4(ip.v4() & 0xFFFFFF00u), 24);
    if (std::none_of(out.begin(), out.end(), [&](const net::Prefix& q) { return q.addr() == p.addr(); })) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<net::Prefix> localPrefixes() { return localPrefixes(osInterfaces()); }

base::Result<ScanResult> Server::scan(const std::string& cidr, int64_t port, int64_t unit, int64_t timeoutMs,
                                      modbus::Framing framing) {
  std::unique_lock lock(scanMu, std::try_to_lock);
  if (!lock.owns_lock()) return base::Err("a scan is already running");
  const auto clock = [this] { return now ? now() : net::Clock::now(); };
  // A lastScan of zero means no scan has ended yet.
  if (lastScan != net::TimePoint{} && clock() - lastScan < kScanCooldown) {
    return base::Err("wait a few seconds before scanning again");
  }
  // From here on every way out stamps the end of this scan before the lock is released.
  struct stamp {
    Server* s;
    std::function<net::TimePoint()> clock;
    ~stamp() { s->lastScan = clock(); }
  } stampOnExit{this, clock};

  const uint8_t u = (unit < 1 || unit > 255) ? 1 : static_cast<uint8_t>(unit);
  net::Duration limit = kDefaultProbeLimit;
  if (timeoutMs > 2000) {
    limit = kMaxProbeLimit;
  } else if (timeoutMs > 0) {
    limit = std::chrono::milliseconds(timeoutMs);
  }
  const int64_t p = defPort(port);
  if (p < 0 || p > 65535) return base::Err("port must be 1..65535");

  std::vector<net::Prefix> nets;
  if (!cidr.empty()) {
    std::optional<net::Prefix> pfx = net::Prefix::Parse(cidr);
    if (!pfx) {
      std::optional<net::IP> ip = net::IP::Parse(cidr);
      if (!ip) return base::Err("type a network like 192.168.1.0/24");
      pfx = net::Prefix(*ip, ip->is4() ? 32 : 128);
    }
    if (!pfx->addr().is4() || pfx->bits() < 22) {
      return base::Err("scan an IPv4 network of at most 1024 addresses (/22 or smaller)");
    }
    nets.push_back(pfx->Masked());
  } else {
    nets = interfaces ? localPrefixes(interfaces()) : localPrefixes();
    if (nets.empty()) return base::Err("this computer is not on a local network");
  }

  std::vector<uint32_t> addrs;
  for (const net::Prefix& n : nets) {
    const uint32_t first = n.addr().v4();
    const uint64_t size = uint64_t{1} << (32 - n.bits());
    const bool skipEnds = n.bits() <= 30;
    for (uint64_t i = 0; i < size && addrs.size() < kScanMaxAddresses; i++) {
      const uint32_t a = first + static_cast<uint32_t>(i);
      const uint8_t last = static_cast<uint8_t>(a);
      if (skipEnds && (last == 0 || last == 255)) continue;
      if (!TargetAllowed(net::IP::V4(a))) continue;
      addrs.push_back(a);
    }
    if (addrs.size() >= kScanMaxAddresses) break;
  }
  Log->Logf("scan: {} addresses, port {}", addrs.size(), p);
  ScanResult r;

  // The probes run on the bridge's loop, at most kScanMaxProbes at once; this thread (a
  // worker's) waits for them. Where there is no loop to use (or this is its thread), they run
  // on a loop of their own on this thread.
  scanRun::Found found;
  const auto port16 = static_cast<uint16_t>(p);
  if (loop && !loop->InLoop()) {
    auto result = std::make_shared<std::promise<scanRun::Found>>();
    auto ready = result->get_future();
    const size_t n = addrs.size();
    std::make_shared<scanRun>(loop->Executor(), std::move(addrs), port16, u, limit, framing,
                              [result](scanRun::Found f) { result->set_value(std::move(f)); })
        ->Start();
    // Bounded: a loop stopped under the scan (the bridge shutting down) must not keep this
    // thread forever.
    if (ready.wait_for(scanBound(n, limit)) != std::future_status::ready) {
      return base::Err("the scan did not finish in time");
    }
    found = ready.get();
    r.scanned = static_cast<int64_t>(n);
  } else {
    asio::io_context io;
    const size_t n = addrs.size();
    std::make_shared<scanRun>(io.get_executor(), std::move(addrs), port16, u, limit, framing,
                              [&found](scanRun::Found f) { found = std::move(f); })
        ->Start();
    io.run();
    r.scanned = static_cast<int64_t>(n);
  }

  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  r.devices.reserve(found.size());
  for (auto& f : found) r.devices.push_back(std::move(f.second));
  return r;
}

}  // namespace server

// The network scan: Server::scan, the probe of one address and this computer's own networks.

#include "server/scan/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "modbus/pdu.h"
#include "net/interfaces.h"
#include "server/access/security.h"

namespace server {

namespace {

constexpr net::Duration kDefaultProbeLimit = std::chrono::milliseconds(300);
constexpr net::Duration kMaxProbeLimit = std::chrono::seconds(2);
constexpr net::Duration kMinExchangeDeadline = std::chrono::milliseconds(500);

// One request on an open connection: the MBAP frame out, the answer's PDU back. nullopt when
// the request went unanswered in any way (write error, short read, deadline, bad header).
// The answer's transaction id, unit and function are not looked at, so an exception answer
// counts as an answer.
std::optional<modbus::Bytes> exchange(net::Conn& c, uint16_t tid, uint8_t unit, std::span<const uint8_t> pdu,
                                      net::Duration limit) {
  std::array<uint8_t, 7 + 8> frame{};
  const size_t n = 7 + pdu.size();
  const uint16_t len = static_cast<uint16_t>(pdu.size() + 1);
  frame[0] = static_cast<uint8_t>(tid >> 8);
  frame[1] = static_cast<uint8_t>(tid);
  frame[2] = 0;
  frame[3] = 0;
  frame[4] = static_cast<uint8_t>(len >> 8);
  frame[5] = static_cast<uint8_t>(len);
  frame[6] = unit;
  std::copy(pdu.begin(), pdu.end(), frame.begin() + 7);

  c.SetDeadline(net::Clock::now() + std::max<net::Duration>(2 * limit, kMinExchangeDeadline));
  if (!c.Write(std::span<const uint8_t>(frame.data(), n))) return std::nullopt;
  std::array<uint8_t, 7> hdr{};
  if (!c.ReadFull(hdr)) return std::nullopt;
  const unsigned proto = (unsigned{hdr[2]} << 8) | hdr[3];
  const unsigned alen = (unsigned{hdr[4]} << 8) | hdr[5];
  if (proto != 0 || alen < 2 || alen > 260) return std::nullopt;
  modbus::Bytes answer(alen - 1);
  if (!c.ReadFull(answer)) return std::nullopt;
  return answer;
}

}  // namespace

std::optional<Device> probe(const std::string& addr, uint8_t unit, net::Duration limit) {
  static constexpr std::array<uint8_t, 4> kIdentify = {0x2B, 0x0E, 0x01, 0x00};
  static constexpr std::array<uint8_t, 5> kReadOne = {0x03, 0x00, 0x00, 0x00, 0x01};

  auto first = net::Dial(addr, limit);
  if (!first) return std::nullopt;
  Device d;
  std::optional<modbus::Bytes> answer = exchange(**first, 1, unit, kIdentify, limit);
  (*first)->Close();
  if (answer) {
    d.Modbus = true;
    if (auto id = modbus::DecodeDeviceID(*answer)) {
      d.Vendor = std::move(id->Vendor);
      d.Product = std::move(id->Product);
      d.Revision = std::move(id->Revision);
    }
    return d;
  }
  auto second = net::Dial(addr, limit);
  if (!second) return d;
  d.Modbus = exchange(**second, 2, unit, kReadOne, limit).has_value();
  (*second)->Close();
  return d;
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

base::Result<ScanResult> Server::scan(const std::string& cidr, int64_t port, int64_t unit, int64_t timeoutMs) {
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

  // A fixed set of probe threads takes the addresses in collection order, so at most
  // kScanMaxProbes probes run at once and no thread is started per address.
  std::vector<std::pair<uint32_t, Device>> found;
  std::mutex foundMu;
  std::atomic<size_t> next{0};
  const std::string portText = std::to_string(p);
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < addrs.size(); i = next.fetch_add(1)) {
      const std::string ip = net::IP::V4(addrs[i]).String();
      std::optional<Device> d = probe(ip + ":" + portText, u, limit);
      if (!d) continue;
      d->IP = ip;
      d->Port = p;
      std::scoped_lock fl(foundMu);
      found.emplace_back(addrs[i], std::move(*d));
    }
  };
  {
    const size_t want = std::min<size_t>(addrs.size(), kScanMaxProbes);
    std::vector<std::jthread> threads;
    threads.reserve(want);
    try {
      while (threads.size() < want) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than wanted: the ones we have share the work; with none, this one works.
    }
    if (threads.empty()) work();
  }  // joins every probe thread

  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ScanResult r;
  r.devices.reserve(found.size());
  for (auto& f : found) r.devices.push_back(std::move(f.second));
  r.scanned = static_cast<int64_t>(addrs.size());
  return r;
}

}  // namespace server

#include "server/serial/serial.h"

#include <algorithm>
#include <array>
#include <optional>

namespace server {

namespace {

constexpr std::array<int, 9> kSpeeds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

const char* const kNotConnected = "this serial port is not connected. Check the cable and choose the port again";
const char* const kCannotOpen = "cannot open the serial port (is another program using it?)";

// The stored form of a parity request value, or nullopt for a value we do not know.
std::optional<std::pair<Parity, const char*>> parseParity(const std::string& p) {
  if (p.empty() || p == "none") return std::pair{Parity::None, "none"};
  if (p == "even") return std::pair{Parity::Even, "even"};
  if (p == "odd") return std::pair{Parity::Odd, "odd"};
  return std::nullopt;
}

}  // namespace

serialPool::serialPool(std::shared_ptr<PortProvider> provider) : serialPool(std::move(provider), Options{}) {}

serialPool::serialPool(std::shared_ptr<PortProvider> provider, Options opts)
    : provider_(std::move(provider)), opts_(std::move(opts)) {
  reaper_ = std::thread([this] { reaperLoop(); });
}

serialPool::~serialPool() {
  {
    std::scoped_lock lock(reaperMu_);
    reaperStop_ = true;
  }
  reaperWake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  closeAll();
}

// A plain condition variable and flag rather than a stop token: a stop token's wait hands
// over through std::counting_semaphore, which in the C++ library we build with can miss a
// wake-up where the platform has no futex, as on Windows.
void serialPool::reaperLoop() {
  std::unique_lock lock(reaperMu_);
  while (!reaperStop_) {
    // Wakes early only when the pool is being destroyed.
    if (reaperWake_.wait_for(lock, opts_.reapEvery, [this] { return reaperStop_; })) break;
    lock.unlock();
    reapIdle();
    lock.lock();
  }
}

base::Error serialPool::watchedPort::watch(const base::Error& e) {
  if (gone_.load()) return base::Error(kNotConnected);
  if (!modbus::IsPortGone(e)) return e;
  gone_.store(true);
  return base::Error::Wrap(kNotConnected, e);
}

base::Result<size_t> serialPool::watchedPort::Read(std::span<uint8_t> buf) {
  if (gone_.load()) return base::Err(kNotConnected);
  auto r = port_->Read(buf);
  if (!r) return std::unexpected(watch(r.error()));
  return r;
}

base::Result<> serialPool::watchedPort::ResetInputBuffer() {
  if (gone_.load()) return base::Err(kNotConnected);
  return port_->ResetInputBuffer();
}

base::Result<size_t> serialPool::watchedPort::Write(std::span<const uint8_t> data) {
  if (gone_.load()) return base::Err(kNotConnected);
  auto r = port_->Write(data);
  if (!r) return std::unexpected(watch(r.error()));
  return r;
}

void serialPool::reapIdle() {
  std::scoped_lock lock(mu_);
  const auto now = opts_.now();
  for (auto it = ports_.begin(); it != ports_.end();) {
    auto next = std::next(it);
    if (now - it->second->lastUse > opts_.idleLimit || it->second->line.gone()) dropLocked(it);
    it = next;
  }
}

base::Result<std::vector<std::string>> serialPool::listSerial() { return provider_->List(); }

void serialPool::dropLocked(std::map<std::string, std::shared_ptr<serialConn>>::iterator it) {
  (void)it->second->port->Close();
  ports_.erase(it);
}

base::Result<std::shared_ptr<serialPool::serialConn>> serialPool::conn(const std::string& name, int64_t baud,
                                                                       const std::string& parity) {
  // Checked before the lock: a refused request opens, closes and changes nothing.
  if (baud == 0) baud = 115200;
  if (std::find(kSpeeds.begin(), kSpeeds.end(), baud) == kSpeeds.end()) return base::Err("unsupported speed");
  auto par = parseParity(parity);
  if (!par) return base::Err("parity must be none, even or odd");
  const int speed = static_cast<int>(baud);
  const std::string stored = par->second;

  std::scoped_lock lock(mu_);
  if (auto it = ports_.find(name); it != ports_.end()) {
    // An opening whose device has gone is of no more use: the port is opened again, as it is
    // now (a USB adapter plugged back in, a pty pair made anew under the same name).
    if (it->second->baud == speed && it->second->parity == stored && !it->second->line.gone()) {
      it->second->lastUse = opts_.now();
      return it->second;
    }
    dropLocked(it);
  }

  // Only a name the listing shows may be opened, exactly as listed.
  auto names = listSerial();
  if (!names || std::find(names->begin(), names->end(), name) == names->end()) return base::Err(kNotConnected);

  auto port = provider_->Open(name, speed, par->first);
  // Listed, but gone by the time it was opened.
  if (!port && modbus::IsPortGone(port.error())) return base::Err(kNotConnected);
  if (!port || *port == nullptr) return base::Err(kCannotOpen);

  auto entry = std::make_shared<serialConn>(std::move(*port), speed, stored, opts_.now());
  ports_.emplace(name, entry);
  return entry;
}

base::Result<std::shared_ptr<modbus::RTUClient>> serialPool::get(const std::string& name, int64_t baud,
                                                                 const std::string& parity) {
  auto c = conn(name, baud, parity);
  if (!c) return std::unexpected(c.error());
  // Shares ownership of the whole entry, so the port lives as long as the client is used.
  return std::shared_ptr<modbus::RTUClient>(*c, &(*c)->client);
}

base::Result<modbus::Bytes> serialPool::raw(const std::string& name, int64_t baud, std::span<const uint8_t> frame,
                                            net::Duration timeout, bool boot) {
  auto c = conn(name, baud, "none");
  if (!c) return std::unexpected(c.error());
  std::shared_ptr<serialConn> entry = *c;

  std::function<void()> bootWait;
  const bool wasBooted = entry->booted.exchange(true);
  if (boot || !wasBooted) {
    // Many devices reset or enter their boot loader on these lines; give them time to settle.
    bootWait = [port = entry->port.get(), wait = opts_.bootWait] {
      (void)port->SetDTR(false);
      (void)port->SetRTS(false);
      std::this_thread::sleep_for(wait);
    };
  }
  auto r = entry->client.Raw(frame, timeout, bootWait);
  if (!r) dropGone(name, &entry->client);
  return r;
}

void serialPool::dropGone(const std::string& name, const modbus::RTUClient* client) {
  std::scoped_lock lock(mu_);
  auto it = ports_.find(name);
  if (it != ports_.end() && &it->second->client == client && it->second->line.gone()) dropLocked(it);
}

void serialPool::drop(const std::string& name) {
  std::scoped_lock lock(mu_);
  if (auto it = ports_.find(name); it != ports_.end()) dropLocked(it);
}

void serialPool::closeAll() {
  std::scoped_lock lock(mu_);
  while (!ports_.empty()) dropLocked(ports_.begin());
}

std::vector<std::string> serialPool::openPorts() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [n, _] : ports_) names.push_back(n);
  return names;
}

std::unique_ptr<serialPool> newSerialPool() { return std::make_unique<serialPool>(SystemPortProvider()); }

}  // namespace server

/*
 * Formats an exchange without shared state, then keeps lines in a queue whose writer and reader
 * each hold one mutex throughout, so a reader copies a consistent tail.
 */
#include "cmd/cvl-sim/sim_traffic.h"

#include <chrono>

#include <fmt/format.h>

namespace sim {

namespace {

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  // Two digits and a separator per byte; the first byte has no separator, so one character stays
  // spare.
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

}  // namespace

std::string FormatExchange(const modbus::Server::Exchange& e) {
  const double ms = std::chrono::duration<double, std::milli>(e.took).count();
  std::string out = fmt::format("{} {} unit {} function {}: {} -> ", e.transport, e.peer.empty() ? "-" : e.peer, e.unit,
                                e.fn, hex(e.request));
  if (e.answer.empty()) return out + "no answer";
  return out + fmt::format("{} ({:.1f} ms)", hex(e.answer), ms);
}

void TrafficRing::Add(std::string line) {
  std::scoped_lock lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kKeep) lines_.pop_front();
}

std::vector<std::string> TrafficRing::Last(size_t n) {
  std::scoped_lock lock(mu_);
  // Without this cap, asking for 5 of 3 lines would start before the deque's beginning.
  n = std::min(n, lines_.size());
  return std::vector<std::string>(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
}

}  // namespace sim

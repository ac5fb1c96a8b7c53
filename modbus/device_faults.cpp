/*
 * Turns fault settings into a decision for each Modbus request, and parses the text form of
 * exception faults. A plan is only a description: the caller has to carry out the drop, delay,
 * exception or garbling it names. A drop excludes the other faults, while an exception, a delay
 * and garbling can all land on the same answer. Random draws and the log lines of a plan happen
 * under one mutex, so the log callback must not call back into Plan on the same injector.
 */
#include "modbus/device_faults.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace modbus {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Whether the request's addresses include `addr`: the range for reads and multiple writes
// (either range of a read/write), the one address for single and mask writes, any request for
// functions without an address.
bool covers(std::span<const uint8_t> pdu, uint16_t addr) {
  // Too short a request matches no address, so the reads below stay inside the PDU. The sums are
  // 32-bit so that a range ending at 65535 does not wrap: start 65535 with quantity 1 gives the
  // bound 65536.
  if (pdu.empty()) return false;
  const uint8_t fn = pdu[0];
  const bool ranged = fn == 1 || fn == 2 || fn == 3 || fn == 4 || fn == 15 || fn == 16 || fn == 23;
  const bool single = fn == 5 || fn == 6 || fn == 22;
  if (!ranged && !single) return true;
  if (pdu.size() < 5) return false;
  const uint32_t a = get16(pdu.data() + 1);
  if (single) return a == addr;
  const uint32_t q = get16(pdu.data() + 3);
  if (addr >= a && addr < a + q) return true;
  if (fn != 23 || pdu.size() < 9) return false;
  const uint32_t wa = get16(pdu.data() + 5);
  const uint32_t wq = get16(pdu.data() + 7);
  return addr >= wa && addr < wa + wq;
}

// Succeeds only if the whole text is an unsigned decimal number up to `max`; signs, spaces and
// overflow fail. `*out` may be changed even on failure.
bool parseNumber(std::string_view s, uint32_t max, uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out <= max;
}

}  // namespace

// Collects into a local list and appends to `out` only at the end, so a bad item leaves `out` as
// it was.
bool ParseExceptionFaults(std::string_view text, std::vector<FaultSettings::Exception>* out, std::string* why) {
  std::vector<FaultSettings::Exception> list;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t c1 = item.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string_view::npos || item.find(':', c2 + 1) != std::string_view::npos) {
      *why = base::Quote(item) + " is not FN:ADDR:CODE";
      return false;
    }
    uint32_t fn, addr, code;
    if (!parseNumber(item.substr(0, c1), 127, &fn) || fn == 0) {
      *why = base::Quote(item) + ": the function must be 1..127";
      return false;
    }
    // For "3:100:2", c1 is 1 and c2 is 5, so this takes 3 characters from index 2: "100".
    if (!parseNumber(item.substr(c1 + 1, c2 - c1 - 1), 65535, &addr)) {
      *why = base::Quote(item) + ": the address must be 0..65535";
      return false;
    }
    if (!parseNumber(item.substr(c2 + 1), 255, &code) || code == 0) {
      *why = base::Quote(item) + ": the exception code must be 1..255";
      return false;
    }
    list.push_back({static_cast<uint8_t>(fn), static_cast<uint16_t>(addr), static_cast<uint8_t>(code)});
  }
  if (list.empty()) {
    *why = "no FN:ADDR:CODE given";
    return false;
  }
  out->insert(out->end(), list.begin(), list.end());
  return true;
}

FaultInjector::FaultInjector(FaultSettings s, LogFn log, std::string garbleText, uint64_t seed)
    : s_(std::move(s)), log_(std::move(log)), garbleText_(std::move(garbleText)), rng_(seed) {}

bool FaultInjector::chance(int percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  // A draw from 0..99 is below 30 in 30 of 100 cases. The 0 and 100 cases above use up no random
  // number.
  return std::uniform_int_distribution<int>(0, 99)(rng_) < percent;
}

FaultPlan FaultInjector::Plan(uint8_t unit, std::span<const uint8_t> pdu) {
  FaultPlan plan;
  const int fn = pdu.empty() ? 0 : pdu[0];
  const std::string what = pdu.size() >= 3 && fn != 43 ? fmt::format("unit {} function {} at {}", unit, fn, get16(pdu.data() + 1))
                                                       : fmt::format("unit {} function {}", unit, fn);
  std::scoped_lock lock(mu_);
  if (chance(s_.dropPercent)) {
    plan.drop = true;
    if (log_) log_(fmt::format("fault: no answer to {} (drop {}%)", what, s_.dropPercent));
    return plan;
  }
  // The first matching entry wins, so order matters when entries overlap.
  for (const auto& e : s_.exceptions) {
    if (e.fn == fn && covers(pdu, e.addr)) {
      plan.exception = e.code;
      if (log_) log_(fmt::format("fault: exception {} for {}", e.code, what));
      break;
    }
  }
  if (s_.delayMs > 0 || s_.jitterMs > 0) {
    int ms = s_.delayMs;
    if (s_.jitterMs > 0) ms += std::uniform_int_distribution<int>(-s_.jitterMs, s_.jitterMs)(rng_);
    // Jitter larger than the delay can go negative: 50 ms with jitter 80 spans -30..130, and the
    // negative part becomes 0.
    ms = std::max(ms, 0);
    plan.delay = std::chrono::milliseconds(ms);
    if (log_) log_(fmt::format("fault: answer to {} delayed {} ms", what, ms));
  }
  if (chance(s_.garblePercent)) {
    plan.garble = true;
    if (log_) log_(fmt::format("fault: answer to {} garbled ({})", what, garbleText_));
  }
  return plan;
}

void FaultInjector::LogClose(const std::string& peer, int answers) {
  if (log_) log_(fmt::format("fault: connection from {} closed after {} answers", peer, answers));
}

}  // namespace modbus

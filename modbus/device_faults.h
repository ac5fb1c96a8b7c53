// Faults a simulated device can inject so that a page's error handling can be tried: slow
// answers (with jitter), requests left unanswered, exception answers for one function and
// address, connections closed after a number of answers, and garbled answers. Every fault
// that is injected is logged on one line. Any thread may call Plan.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace modbus {

struct FaultSettings {
  // Answer FN with exception CODE when the request's addresses include ADDR (for functions
  // without an address, any request of FN).
  struct Exception {
    uint8_t fn = 0;
    uint16_t addr = 0;
    uint8_t code = 0;
    bool operator==(const Exception&) const = default;
  };
  int delayMs = 0;        // every answer waits this long...
  int jitterMs = 0;       // ...plus or minus up to this much, at random
  int dropPercent = 0;    // share of requests left without an answer
  int garblePercent = 0;  // share of answers garbled (RTU: a wrong checksum)
  int closeAfter = 0;     // Modbus TCP: close a connection after this many answers (0: never)
  std::vector<Exception> exceptions;

  bool operator==(const FaultSettings&) const = default;
};

// "3:100:2" or "3:100:2,6:5:4" (FN:ADDR:CODE, several separated by commas) into `out`;
// false with the reason in `why` when the text does not parse.
bool ParseExceptionFaults(std::string_view text, std::vector<FaultSettings::Exception>* out, std::string* why);

// What to do with one request, decided before it is answered.
struct FaultPlan {
  bool drop = false;                 // no answer at all
  net::Duration delay{};             // wait this long before answering
  std::optional<uint8_t> exception;  // answer this exception code instead
  bool garble = false;               // spoil the answer on the way out
};

// Decides and logs the faults of each request. The random choices come from one generator
// under mu_; `seed` makes them repeatable in tests.
class FaultInjector {
 public:
  using LogFn = std::function<void(std::string_view line)>;
  // `garbleText` says what a garbled answer looks like on this transport, for the log.
  FaultInjector(FaultSettings s, LogFn log, std::string garbleText, uint64_t seed = std::random_device{}());

  FaultPlan Plan(uint8_t unit, std::span<const uint8_t> pdu);
  // Logs that a connection (to `peer`) is being closed after `answers` answers.
  void LogClose(const std::string& peer, int answers);

  const FaultSettings& settings() const { return s_; }

 private:
  bool chance(int percent);  // requires mu_

  const FaultSettings s_;
  const LogFn log_;
  const std::string garbleText_;
  std::mutex mu_;
  std::mt19937_64 rng_;  // guarded by mu_
};

}  // namespace modbus

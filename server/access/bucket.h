// Token-bucket rate limiter: the bridge-wide limit on pairing-code requests and the
// per-session message limit. Any thread may call take(); each bucket has its own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "net/conn.h"

namespace server {

using ClockFunc = std::function<net::TimePoint()>;

class bucket {
 public:
  // Starts full (tokens == burst), last refill now. `now` is the monotonic clock; tests pass
  // their own.
  bucket(double rate, double burst, ClockFunc now = nullptr);

  // Takes one token if one is available: the tokens held at `last_` plus what the time since
  // has added, capped at burst. Allocates nothing.
  bool take();

  // The tokens available now.
  double tokensForTest();

 private:
  // Requires mu_. The tokens available at `now`.
  double availableLocked(net::TimePoint now) const;

  const ClockFunc now_;
  std::mutex mu_;
  // Guarded by mu_: the tokens exactly as they were at `last_`, the last time a token was taken
  // (or the clock was seen going backwards). Refused calls leave both alone, so the refill is
  // always computed from one starting point and many refused calls in a row cannot wear it
  // down by rounding.
  double tokens_;
  const double rate_;
  const double burst_;
  net::TimePoint last_;
};

inline std::unique_ptr<bucket> newBucket(double rate, double burst, ClockFunc now = nullptr) {
  return std::make_unique<bucket>(rate, burst, std::move(now));
}

}  // namespace server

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

  // Takes one token if one is available. Refills first from the time elapsed since the last
  // call (refused calls included), capped at burst. Allocates nothing.
  bool take();

  double tokensForTest();

 private:
  const ClockFunc now_;
  std::mutex mu_;
  double tokens_;  // guarded by mu_
  const double rate_;
  const double burst_;
  net::TimePoint last_;  // guarded by mu_
};

inline std::unique_ptr<bucket> newBucket(double rate, double burst, ClockFunc now = nullptr) {
  return std::make_unique<bucket>(rate, burst, std::move(now));
}

}  // namespace server
